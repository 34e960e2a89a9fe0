// Batches: many writes of one handle, one commit.
//
// While a batch is open, each write runs as always (header lock, header
// read, allocation, segments, header last) but its end_transaction hands
// the segments here instead of writing them: their bytes, OBJECTs encoded
// at once, are laid into the batch's extents, a map of non-overlapping
// byte ranges in which a later write replaces what an earlier one left.
// Every read of the handle's descriptor (ds_read) sees the extents laid
// over the file, so the next write of the batch, and the caller's reads,
// build on the batch's state. end_dataset_batch commits the extents as one
// transaction: one journal write, the records and index blocks in offset
// order, the header last, one set of syncs.
//
// The batch holds the header lock throughout, so that no other process
// commits under it; space the allocator hands out at the end lies in the
// extents until the commit grows the file (as for single writes, after
// the journal), and a batch that does not commit leaves the file as it was.
//
// Since nothing but the batch changes the file while it is open, the file's
// size is taken once at its beginning, and a read that the extents cover
// is answered from them without a system call. Extents that follow each
// other in the new space are joined up to a chunk's size, so that the
// commit writes the records in large pieces rather than one per segment.
// Small reads of the file itself are served from pages read once.
#include <dset/dataset.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dataset/dataset_int.h"
#include "dataset/format.h"

namespace {

constexpr size_t kLargestFile = size_t{1} << 31;
// The largest extent joined from several writes in the new space.
constexpr size_t kChunk = size_t{1} << 20;
// Small reads of the file as it was at the batch's beginning (the free
// list's head at every allocation) are served from pages read once, up to
// this many bytes of them.
constexpr int64_t kPage = 4096;
constexpr size_t kMostPageBytes = size_t{1} << 20;

struct Batch {
  DATASET *dataset = nullptr;              // the handle; null while none is open
  std::map<int32_t, std::string> extents;  // offset -> bytes, non-overlapping
  size_t bytes = 0;                        // the extents' bytes together
  int64_t size_at_begin = 0;               // the file's size when the batch began
  int64_t end = 0;                         // the end of the file as the batch leaves it
  int failure = 0;                         // the code that doomed the batch, 0 if none
  pid_t owner = 0;                         // the process that began it
  std::map<int64_t, std::string> pages;    // file pages read, by number
  size_t page_bytes = 0;                   //   their bytes together
};

Batch m_batch;
size_t m_limit = 0;  // 0: the default

size_t ComputeDefaultLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kLargestFile;
  const size_t half = static_cast<size_t>(pages) / 2 * static_cast<size_t>(page_size);
  return half < kLargestFile ? half : kLargestFile;
}

// The machine's memory does not change under the process: asked once
// (sysconf asks the kernel at every call).
size_t DefaultLimit() {
  static const size_t limit = ComputeDefaultLimit();
  return limit;
}

// Whether `extent` may take n more bytes at its end: both in the new
// space, which the journal keeps nothing of, and within a chunk. An extent
// about to take a second piece is given a chunk's room at once, so that
// appends never copy it again; one closed well short of a chunk gives the
// rest back.
bool Joins(int32_t at, std::string &extent, int32_t n) {
  if (at < m_batch.size_at_begin || extent.size() + static_cast<size_t>(n) > kChunk) {
    if (at >= m_batch.size_at_begin && extent.capacity() - extent.size() > kChunk / 8)
      extent.shrink_to_fit();
    return false;
  }
  if (extent.capacity() < kChunk) extent.reserve(kChunk);
  return true;
}

// Lays `n` bytes at `offset` into the extents, over whatever earlier writes
// left there. Bytes of an extent outside the range stay.
void Put(int32_t offset, const char *data, int32_t n) {
  if (n <= 0) return;
  auto &extents = m_batch.extents;
  const int64_t end = int64_t{offset} + n;
  auto it = extents.upper_bound(offset);
  if (it != extents.begin()) {
    auto before = std::prev(it);
    const int64_t before_end = int64_t{before->first} + static_cast<int64_t>(before->second.size());
    if (before_end >= end) {
      // Inside one extent (the header rewritten, a block updated): in place.
      std::memcpy(&before->second[static_cast<size_t>(offset - before->first)], data,
                  static_cast<size_t>(n));
      return;
    }
    if (before_end > offset) {
      m_batch.bytes -= static_cast<size_t>(before_end - offset);
      before->second.resize(static_cast<size_t>(offset - before->first));
      if (before->second.empty()) extents.erase(before);
    }
  }
  while (it != extents.end() && it->first < end) {
    const int64_t it_end = int64_t{it->first} + static_cast<int64_t>(it->second.size());
    if (it_end > end) {
      std::string rest = it->second.substr(static_cast<size_t>(end - it->first));
      m_batch.bytes -= static_cast<size_t>(end - it->first);
      extents.erase(it);
      extents.emplace(static_cast<int32_t>(end), std::move(rest));
      break;
    }
    m_batch.bytes -= it->second.size();
    it = extents.erase(it);
  }
  m_batch.bytes += static_cast<size_t>(n);
  if (end > m_batch.end) m_batch.end = end;
  // Nothing starts inside the range now: the extent before it, if it ends
  // right where the range starts, takes the bytes.
  it = extents.lower_bound(offset);
  if (it != extents.begin()) {
    auto before = std::prev(it);
    if (int64_t{before->first} + static_cast<int64_t>(before->second.size()) == offset &&
        Joins(before->first, before->second, n)) {
      before->second.append(data, static_cast<size_t>(n));
      return;
    }
  }
  extents.emplace_hint(it, offset, std::string(data, static_cast<size_t>(n)));
}

// The segment's bytes: a byte segment's own, an OBJECT segment's encoding.
bool SegmentBytes(const SEGMENT &seg, std::string *out) {
  if (seg.seg_obj == nullptr) {
    out->assign(seg.seg_data, static_cast<size_t>(seg.seg_len));
    return true;
  }
  out->resize(static_cast<size_t>(seg.seg_len));  // every byte is encoded over
  XDR stream;
  xdrmem_create(&stream, out->data(), static_cast<u_int>(seg.seg_len), XDR_ENCODE);
  OBJECT *object = seg.seg_obj;
  const bool ok =
      xdr_OBJECT(&stream, &object) && static_cast<int32_t>(xdr_getpos(&stream)) == seg.seg_len;
  xdr_destroy(&stream);
  return ok;
}

// Gives back what a batch that ends without committing leaves: the cached
// index (it holds the batch's blocks) and the file's growth.
void Unwind(DATASET *dataset, int64_t size_at_begin) {
  index_cache_forget(dataset);
  const int64_t size = dataset_file_size(dataset->fd);
  if (size > size_at_begin) dset::sys::calls.ftruncate(dataset->fd, size_at_begin);
}

}  // namespace

bool batch_on_fd(int fd) { return m_batch.dataset != nullptr && m_batch.dataset->fd == fd; }

int64_t batch_file_end(int fd) { return batch_on_fd(fd) ? m_batch.end : -1; }

int64_t batch_file_size(int fd) { return batch_on_fd(fd) ? m_batch.size_at_begin : -1; }

bool batch_covers(int fd, int32_t offset, int32_t size) {
  if (!batch_on_fd(fd) || size <= 0) return false;
  const auto &extents = m_batch.extents;
  auto it = extents.upper_bound(offset);
  if (it == extents.begin()) return false;
  --it;
  int64_t at = offset;
  const int64_t end = int64_t{offset} + size;
  for (; at < end; ++it) {
    if (it == extents.end() || it->first > at) return false;
    const int64_t it_end = int64_t{it->first} + static_cast<int64_t>(it->second.size());
    if (it_end <= at) return false;
    at = it_end;
  }
  return true;
}

bool batch_read_file(int fd, int32_t offset, char *buffer, int32_t size) {
  if (!batch_on_fd(fd) || size <= 0 || size > kPage || offset < 0 ||
      int64_t{offset} + size > m_batch.size_at_begin)
    return false;
  const int64_t end = int64_t{offset} + size;
  for (int64_t number = offset / kPage; number * kPage < end; ++number) {
    auto it = m_batch.pages.find(number);
    if (it == m_batch.pages.end()) {
      if (m_batch.page_bytes + kPage > kMostPageBytes) return false;
      const int64_t from = number * kPage;
      const int64_t to = std::min(from + kPage, m_batch.size_at_begin);
      std::string page(static_cast<size_t>(to - from), '\0');
      if (!dset::sys::PreadFully(fd, page.data(), page.size(), from)) return false;
      m_batch.page_bytes += page.size();
      it = m_batch.pages.emplace(number, std::move(page)).first;
    }
    const int64_t from = std::max<int64_t>(offset, number * kPage);
    const int64_t to = std::min<int64_t>(end, number * kPage + static_cast<int64_t>(it->second.size()));
    std::memcpy(buffer + (from - offset), it->second.data() + (from - number * kPage),
                static_cast<size_t>(to - from));
  }
  return true;
}

void batch_overlay(int fd, int32_t offset, char *buffer, int32_t size) {
  if (!batch_on_fd(fd) || m_batch.extents.empty() || size <= 0) return;
  const int64_t end = int64_t{offset} + size;
  auto it = m_batch.extents.upper_bound(offset);
  if (it != m_batch.extents.begin()) --it;
  for (; it != m_batch.extents.end() && it->first < end; ++it) {
    const int64_t from = std::max<int64_t>(offset, it->first);
    const int64_t to =
        std::min<int64_t>(end, int64_t{it->first} + static_cast<int64_t>(it->second.size()));
    if (from >= to) continue;
    std::memcpy(buffer + (from - offset), it->second.data() + (from - it->first),
                static_cast<size_t>(to - from));
  }
}

int batch_absorb(std::span<const SEGMENT> segments) {
  if (m_batch.failure != 0) {
    dataset_errno = m_batch.failure;
    return -1;
  }
  size_t adding = 0;
  for (const SEGMENT &seg : segments) adding += static_cast<size_t>(seg.seg_len);
  if (m_batch.bytes + adding > get_dataset_batch_limit()) {
    // Refused whole: nothing of the batch may reach the file now.
    m_batch.failure = DS_BATCH_TOO_LARGE;
    dataset_errno = DS_BATCH_TOO_LARGE;
    return -1;
  }
  // Encoded first, laid in after: a failed encoding leaves the batch as
  // it was before this write.
  // The encodings' buffers are kept from write to write.
  static std::vector<std::string> bytes;
  if (bytes.size() < segments.size()) bytes.resize(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!SegmentBytes(segments[i], &bytes[i])) {
      errno = EIO;
      return -1;
    }
  }
  for (size_t i = 0; i < segments.size(); ++i)
    Put(segments[i].seg_offset, bytes[i].data(), segments[i].seg_len);
  // A record far larger than the others leaves no large buffer behind.
  for (std::string &b : bytes)
    if (b.capacity() > kChunk) std::string().swap(b);
  return 0;
}

void batch_close(DATASET *dataset) {
  if (m_batch.dataset != dataset || dataset == nullptr) return;
  // A child process closing the handles it inherited drops the batch and
  // leaves the file, and the lock it never held, to the parent.
  if (m_batch.owner != getpid()) {
    m_batch = Batch{};
    used_space_end();
    return;
  }
  end_dataset_batch(dataset, 0);
}

extern "C" {

int begin_dataset_batch(DATASET *handle) {
  if (handle == nullptr) {
    dataset_errno = EINVAL;
    return -1;
  }
  if (handle->mode != DS_MODE_WRITE && handle->mode != DS_MODE_CREATE) {
    dataset_errno = EACCES;
    return -1;
  }
  if (m_batch.dataset != nullptr) {
    dataset_errno = EBUSY;
    return -1;
  }
  if (take_header_lock(handle) != 0) return -1;
  const int64_t size = dataset_file_size(handle->fd);
  if (size < 0) {
    dataset_errno = errno;
    give_header_lock(handle);
    return -1;
  }
  m_batch = Batch{};
  m_batch.dataset = handle;
  m_batch.size_at_begin = size;
  m_batch.end = size;
  m_batch.owner = getpid();
  used_space_begin(handle);
  return 0;
}

int end_dataset_batch(DATASET *handle, int commit) {
  if (handle == nullptr || m_batch.dataset != handle || m_batch.owner != getpid()) {
    dataset_errno = EINVAL;
    return -1;
  }
  // Closed before the commit, which then runs as any other.
  Batch batch = std::move(m_batch);
  m_batch = Batch{};
  used_space_end();
  // A doomed batch fails its commit; discarding it is what was asked.
  int failure = commit ? batch.failure : 0;
  if (failure == 0 && commit && !batch.extents.empty()) {
    // Records and index blocks in offset order, the header last: without
    // the journal, as in a single write, nothing is referred to before it
    // is in the file.
    std::vector<SEGMENT> segments;
    segments.reserve(batch.extents.size());
    for (auto &[offset, bytes] : batch.extents) {
      if (offset < DSETHDR_ALLOC) continue;
      segments.push_back(
          SEGMENT{offset, static_cast<int32_t>(bytes.size()), bytes.data(), nullptr});
    }
    for (auto &[offset, bytes] : batch.extents) {
      if (offset >= DSETHDR_ALLOC) break;
      segments.push_back(
          SEGMENT{offset, static_cast<int32_t>(bytes.size()), bytes.data(), nullptr});
    }
    if (commit_segments(handle->fd, segments, batch.size_at_begin, batch.end) != 0)
      failure = errno != 0 ? errno : EIO;
  }
  if (failure != 0 || !commit) Unwind(handle, batch.size_at_begin);
  give_header_lock(handle);
  if (failure != 0) {
    dataset_errno = failure;
    return -1;
  }
  return 0;
}

void set_dataset_batch_limit(size_t bytes) { m_limit = bytes; }

size_t get_dataset_batch_limit(void) { return m_limit != 0 ? m_limit : DefaultLimit(); }

}  // extern "C"
