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
#include <dset/dataset.h>
#include <unistd.h>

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

struct Batch {
  DATASET *dataset = nullptr;              // the handle; null while none is open
  std::map<int32_t, std::string> extents;  // offset -> bytes, non-overlapping
  size_t bytes = 0;                        // the extents' bytes together
  int64_t size_at_begin = 0;               // the file's size when the batch began
  int64_t end = 0;                         // the end of the file as the batch leaves it
  int failure = 0;                         // the code that doomed the batch, 0 if none
  pid_t owner = 0;                         // the process that began it
};

Batch m_batch;
size_t m_limit = 0;  // 0: the default

size_t DefaultLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kLargestFile;
  const size_t half = static_cast<size_t>(pages) / 2 * static_cast<size_t>(page_size);
  return half < kLargestFile ? half : kLargestFile;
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
  extents.emplace(offset, std::string(data, static_cast<size_t>(n)));
  m_batch.bytes += static_cast<size_t>(n);
  if (end > m_batch.end) m_batch.end = end;
}

// The segment's bytes: a byte segment's own, an OBJECT segment's encoding.
bool SegmentBytes(const SEGMENT &seg, std::string *out) {
  if (seg.seg_obj == nullptr) {
    out->assign(seg.seg_data, static_cast<size_t>(seg.seg_len));
    return true;
  }
  out->assign(static_cast<size_t>(seg.seg_len), '\0');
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
  std::vector<std::string> bytes(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!SegmentBytes(segments[i], &bytes[i])) {
      errno = EIO;
      return -1;
    }
  }
  for (size_t i = 0; i < segments.size(); ++i)
    Put(segments[i].seg_offset, bytes[i].data(), segments[i].seg_len);
  return 0;
}

void batch_close(DATASET *dataset) {
  if (m_batch.dataset != dataset || dataset == nullptr) return;
  // A child process closing the handles it inherited drops the batch and
  // leaves the file, and the lock it never held, to the parent.
  if (m_batch.owner != getpid()) {
    m_batch = Batch{};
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
