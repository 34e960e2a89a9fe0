// The storage map: every region of the file that the store knows of, the
// index rows, the free list, the cache and the findings that make the file
// inconsistent, gathered under one hold of the header lock; and, on
// request, the records that nothing refers to, found by carving.
//
// The map only reads. Where a header or length word cannot be read (a
// damaged file), it keeps zeros in its place and a finding; so do an index
// chain that cannot be read to its end or holds too few blocks for the
// record count (the records it cannot reach have no row), and a length
// word that is negative or larger than the file (taken unsigned, its
// region overlaps the end of the file).
//
// Everything the map holds comes from something read: a row per entry of a
// block read, a region per row version, per free block walked and per
// block; a record count the chain cannot back costs nothing.
#include <dset/fields.h>
#include <dset/storage_map.h>
#include <dset/vital.h>
#include <dset/xdr_file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dataset/dataset_int.h"
#include "dataset/format.h"
#include "dataset/storage_map_int.h"
#include "objects/codec_int.h"
#include "util/message.h"

namespace {

using dset::format::kEntriesPerBlock;
using dset::format::kFreeCacheEntries;
using dset::format::kRecordLengthSize;
using dset::store::MapRegion;

// A growable array of plain values on malloc: the store is built without
// exceptions, and running out of memory must fail the map, not the process.
template <typename T>
struct Array {
  T *data = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  bool failed = false;

  ~Array() { std::free(data); }
  bool Push(const T &value) {
    if (count == capacity) {
      const size_t grown = capacity == 0 ? 64 : 2 * capacity;
      void *p = std::realloc(data, grown * sizeof(T));
      if (p == nullptr) {
        failed = true;
        return false;
      }
      data = static_cast<T *>(p);
      capacity = grown;
    }
    data[count++] = value;
    return true;
  }
  // Hands the array to the map (which frees it with std::free).
  T *Release() {
    T *p = data;
    data = nullptr;
    count = capacity = 0;
    return p;
  }
};

// What the map keeps for itself: the descriptor its carved records are
// read from and, for the report, which cache entries were found invalid.
struct Internal {
  DATASET *dataset = nullptr;  // the handle the map was made of, or null
  int fd = -1;                 // the handle's descriptor, or the map's own
  bool own_fd = false;
  int response = UNKNOWN_FIELDS_KEEP;
  bool cache_invalid[kFreeCacheEntries] = {};
};

// A range of bytes [begin, end).
struct Range {
  int64_t begin;
  int64_t end;
};

// The smallest record: a length word, objno, version and a field count.
constexpr int64_t kSmallestRecord = 16;
// Candidates up to this length are decoded from memory, longer ones from
// the file stream (which reads as far as the decoder goes).
constexpr int64_t kMemoryCandidate = int64_t{4} << 20;
// The carving scan reads the file in windows of this size.
constexpr size_t kScanWindow = size_t{1} << 20;

class Builder {
 public:
  Builder(DSET_STORAGE_MAP *map, Internal *in, int fd) : map_(map), in_(in), fd_(fd) {}

  bool failed() const {
    return regions_.failed || rows_.failed || blocks_.failed || free_.failed ||
           findings_.failed || carved_.failed;
  }

  void Find(int kind, int record, int64_t offset, int64_t size, int64_t count) {
    findings_.Push(DSET_MAP_FINDING{kind, record, offset, size, count});
    map_->consistent = 0;
  }

  void AddRegion(int kind, int32_t offset, int64_t size, int record, int is_newest) {
    regions_.Push(
        MapRegion{size, offset, kind, record, is_newest, static_cast<uint32_t>(regions_.count)});
  }

  // The FREEHDR at `offset`, or zeros (which end the walk) when it cannot
  // be read.
  FREEHDR ReadFree(int32_t offset, bool *readable) {
    FREEHDR f{};
    *readable = read_freehdr(fd_, offset, &f) == 0;
    if (!*readable) {
      f = FREEHDR{};
      Find(DSET_FIND_FREE_UNREADABLE, 0, offset, 0, 0);
    }
    return f;
  }

  // The length word at `offset`, -1 when it cannot be read. Taken
  // unsigned, so that a negative or huge word gives a region running past
  // the end of the file.
  int64_t LengthAt(int32_t offset, int record) {
    uint32_t word = 0;
    if (ReadWordAt(fd_, offset, &word) != 0) {
      Find(DSET_FIND_LENGTH_UNREADABLE, record, offset, 0, 0);
      return -1;
    }
    return int64_t{word};
  }

  static int64_t RegionSize(int64_t length) {
    return length < 0 ? kRecordLengthSize : length + kRecordLengthSize;
  }

  // The free list from the header's list head. Its members come in strictly
  // ascending order of offset; the walk ends at the first that does not
  // lead further, which must lead back to the head.
  void MapFreeList(const DSETHDR &header) {
    int32_t current = header.free_p;
    bool readable = false;
    FREEHDR f = ReadFree(current, &readable);
    for (bool head = true;; head = false) {
      free_.Push(DSET_MAP_FREE{current, f.forw_p, f.back_p, f.size, readable ? 1 : 0});
      if (!head) map_->free_bytes += f.size;
      AddRegion(REGION_FREE, current, f.size, 0, 0);
      if (f.forw_p <= current) break;
      current = f.forw_p;
      f = ReadFree(current, &readable);
    }
    if (f.forw_p != header.free_p) Find(DSET_FIND_FREE_UNTERMINATED, 0, current, 0, 0);
  }

  // Every cache entry in use must name a free block of its size. The free
  // blocks are regions [first, end), the only ones of their kind so far, in
  // ascending order; a block the cache names is marked.
  void CheckCache(const DSETHDR &header, size_t first, size_t end) {
    for (int i = 0; i < kFreeCacheEntries; ++i) {
      const FREE_CACHE &c = header.cache[i];
      if (c.size == 0) continue;
      map_->cache_used += 1;
      MapRegion *const from = regions_.data + first;
      MapRegion *const to = regions_.data + end;
      MapRegion *r = std::lower_bound(
          from, to, c.offset, [](const MapRegion &m, int32_t offset) { return m.offset < offset; });
      if (r == to || r->offset != c.offset || r->kind != REGION_FREE) r = nullptr;
      if (r == nullptr || r->size != c.size) {
        in_->cache_invalid[i] = true;
        Find(DSET_FIND_CACHE_INVALID, 0, c.offset, c.size, 0);
      }
      if (r != nullptr) r->kind = REGION_CACHED_FREE;
    }
  }

  // Index blocks and rows, records 1 to nrecords, from the first
  // `usable_pages` pages of the chain (those that hold the file's blocks).
  // The number of pages mapped.
  int MapIndexChain(const INDEX_PAGE *chain, int usable_pages, const DSETHDR &header) {
    int record = 1;
    int limit = 0;
    int page_number = 0;
    for (const INDEX_PAGE *page = chain; page != nullptr && page_number < usable_pages;
         page = page->next, ++page_number) {
      AddRegion(REGION_INDEX, page->offset, IBLOCK_ALLOC, 0, 0);
      blocks_.Push(DSET_MAP_BLOCK{page->offset, page->block.next});
      limit += kEntriesPerBlock;
      if (limit > header.nrecords) limit = header.nrecords;
      for (int k = 0; k < kEntriesPerBlock && record <= limit; ++k, ++record) {
        IENTRY e = page->block.entries[k];
        DSET_MAP_ROW row{};
        row.number = record;
        row.block = page->offset;
        std::memcpy(row.name, e.name, sizeof e.name);
        row.oldest = e.oldest;
        row.newest = e.newest;
        row.oldest_length = LengthAt(e.oldest, record);
        AddRegion(REGION_RECORD, e.oldest, RegionSize(row.oldest_length), record, 0);
        if (e.newest != e.oldest) {
          row.newest_length = LengthAt(e.newest, record);
          AddRegion(REGION_RECORD, e.newest, RegionSize(row.newest_length), record, 1);
        } else {
          row.newest_length = row.oldest_length;
        }
        if (header.version == dset::format::kVersionDerivedVital) correct_vital(&e);
        row.vital = e.vital;
        rows_.Push(row);
      }
    }
    return page_number;
  }

  // Sorts the regions, puts the header in front and works out the gap
  // after each region.
  void Finish() {
    dset::store::SortMap(regions_.data, regions_.count);
    Array<DSET_MAP_REGION> out;
    out.Push(DSET_MAP_REGION{0, DSETHDR_ALLOC, 0, DSET_REGION_HEADER, 0, 0});
    for (size_t k = 0; k < regions_.count; ++k) {
      const MapRegion &r = regions_.data[k];
      out.Push(DSET_MAP_REGION{r.offset, r.size, 0, KindOf(r.kind), r.record, r.is_newest});
    }
    for (size_t k = 0; k + 1 < out.count; ++k) {
      DSET_MAP_REGION &r = out.data[k];
      r.gap = out.data[k + 1].offset - (r.offset + r.size);
      if (r.gap < 0) Find(DSET_FIND_OVERLAP, r.record, r.offset, -r.gap, 0);
      if (r.gap > 0) map_->lost_bytes += r.gap;
    }
    map_->region_count = out.count;
    map_->regions = out.Release();
    if (out.failed) regions_.failed = true;
  }

  static int KindOf(int kind) {
    switch (kind) {
      case REGION_FREE:
        return DSET_REGION_FREE;
      case REGION_CACHED_FREE:
        return DSET_REGION_CACHED_FREE;
      case REGION_INDEX:
        return DSET_REGION_INDEX;
      case REGION_RECORD:
        return DSET_REGION_RECORD;
      default:
        return DSET_REGION_END_OF_FILE;
    }
  }

  // Ranges the carving scan need not look into: regions that neither
  // overlap a neighbour nor run past the end of the file, whose contents
  // are what the map says they are. Record versions whose length word is
  // no record's stay open to the scan.
  void TrustedRanges(Array<Range> *ranges) const {
    const DSET_MAP_REGION *r = map_->regions;
    for (size_t k = 0; k < map_->region_count; ++k) {
      const bool before_ok = k == 0 || r[k - 1].gap >= 0;
      const int64_t end = r[k].offset + r[k].size;
      if (!before_ok || r[k].gap < 0 || end > map_->file_size) continue;
      if (r[k].kind == DSET_REGION_RECORD && (r[k].size - kRecordLengthSize) % 4 != 0) continue;
      if (r[k].size > 0) ranges->Push(Range{r[k].offset, end});
    }
  }

  // One carving candidate: the length word `length` at `offset`. True with
  // *object when an OBJECT of exactly that encoded size follows.
  bool Probe(int64_t offset, int64_t length, OBJECT **object) {
    *object = nullptr;
    if (length <= kMemoryCandidate) {
      if (!probe_buffer_.Reserve(static_cast<size_t>(length))) return false;
      if (!dset::sys::PreadFully(fd_, probe_buffer_.bytes, static_cast<size_t>(length),
                                 offset + kRecordLengthSize))
        return false;
      if (!dset::codec::DecodeObject(probe_buffer_.bytes, static_cast<int32_t>(length),
                                     in_->response, object))
        return false;
    } else {
      if (dset::sys::calls.lseek(fd_, off_t{offset} + kRecordLengthSize, SEEK_SET) < 0)
        return false;
      XDR stream;
      if (!xdrfile_create(&stream, fd_, static_cast<int32_t>(length), in_->response, XDR_DECODE))
        return false;
      const bool ok = xdr_OBJECT(&stream, object);
      XDR_DESTROY(&stream);
      if (!ok) {
        obj_destroy(*object);
        *object = nullptr;
        return false;
      }
    }
    if (*object != nullptr && obj_calculate_xdr_size(*object) == length) return true;
    obj_destroy(*object);
    *object = nullptr;
    return false;
  }

  // Looks at every word boundary outside the trusted ranges for a length
  // word followed by an OBJECT of that encoded size; one found is skipped
  // whole. Those at an offset no row refers to are kept.
  void Carve() {
    map_->carved_done = 1;
    Array<Range> trusted;
    TrustedRanges(&trusted);
    Array<int64_t> referenced;
    for (size_t k = 0; k < map_->row_count; ++k) {
      referenced.Push(map_->rows[k].oldest);
      referenced.Push(map_->rows[k].newest);
    }
    std::sort(referenced.data, referenced.data + referenced.count);
    const int64_t size = map_->file_size;
    Window window(fd_, size);
    dset::util::MessageSilence quiet;  // a probe that fails is no news
    size_t next_trusted = 0;
    for (int64_t at = DSETHDR_ALLOC; at + kSmallestRecord <= size;) {
      while (next_trusted < trusted.count && trusted.data[next_trusted].end <= at)
        ++next_trusted;
      if (next_trusted < trusted.count && trusted.data[next_trusted].begin <= at) {
        at = (trusted.data[next_trusted].end + 3) & ~int64_t{3};
        continue;
      }
      uint32_t word = 0;
      if (!window.Word(at, &word)) break;
      const int64_t length = word;
      if (length < kSmallestRecord - kRecordLengthSize || length % 4 != 0 ||
          at + kRecordLengthSize + length > size) {
        at += 4;
        continue;
      }
      OBJECT *object = nullptr;
      if (!Probe(at, length, &object)) {
        at += 4;
        continue;
      }
      if (!std::binary_search(referenced.data, referenced.data + referenced.count, at)) {
        DSET_MAP_CARVED c{};
        c.offset = at;
        c.length = length;
        c.objno = object->objno;
        c.version = object->version;
        c.vital = obj_determine_vital_info(object);
        int32_t count = 0;
        char *name = nullptr;
        if (obj_get_char_array(object, AID_region_name, &count, &name) == 0 && name != nullptr) {
          const int32_t limit = std::min(count, dset::format::kNameSize - 1);
          for (int32_t i = 0; i < limit && name[i] != '\0'; ++i) c.name[i] = name[i];
        }
        carved_.Push(c);
      }
      obj_destroy(object);
      at += kRecordLengthSize + length;
    }
    map_->carved_count = carved_.count;
    map_->carved = carved_.Release();
  }

  void Publish() {
    map_->row_count = rows_.count;
    map_->rows = rows_.Release();
    map_->block_count = blocks_.count;
    map_->blocks = blocks_.Release();
    map_->free_count = free_.count;
    map_->free_list = free_.Release();
    map_->finding_count = findings_.count;
    map_->findings = findings_.Release();
  }

  size_t region_count() const { return regions_.count; }

 private:
  // The file read in windows, for the scan's words.
  class Window {
   public:
    Window(int fd, int64_t size) : fd_(fd), size_(size) {}
    ~Window() { std::free(bytes_); }
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;
    bool Word(int64_t at, uint32_t *word) {
      if (at < start_ || at + 4 > start_ + have_) {
        if (bytes_ == nullptr) bytes_ = static_cast<char *>(std::malloc(kScanWindow));
        if (bytes_ == nullptr) return false;
        const int64_t want = std::min<int64_t>(kScanWindow, size_ - at);
        const ssize_t got = dset::sys::PreadUpTo(fd_, bytes_, static_cast<size_t>(want), at);
        if (got < 4) return false;
        start_ = at;
        have_ = got;
      }
      *word = dset::format::DecodeWord(bytes_ + (at - start_));
      return true;
    }

   private:
    int fd_;
    int64_t size_;
    char *bytes_ = nullptr;
    int64_t start_ = 0;
    int64_t have_ = 0;
  };

  struct Buffer {
    char *bytes = nullptr;
    size_t size = 0;
    ~Buffer() { std::free(bytes); }
    bool Reserve(size_t n) {
      if (n <= size) return true;
      void *p = std::realloc(bytes, n);
      if (p == nullptr) return false;
      bytes = static_cast<char *>(p);
      size = n;
      return true;
    }
  };

  DSET_STORAGE_MAP *map_;
  Internal *in_;
  int fd_;
  Array<MapRegion> regions_;
  Array<DSET_MAP_ROW> rows_;
  Array<DSET_MAP_BLOCK> blocks_;
  Array<DSET_MAP_FREE> free_;
  Array<DSET_MAP_FINDING> findings_;
  Array<DSET_MAP_CARVED> carved_;
  Buffer probe_buffer_;
};

// A new, empty map with its internal part; null when out of memory.
DSET_STORAGE_MAP *NewMap() {
  auto *map = static_cast<DSET_STORAGE_MAP *>(std::calloc(1, sizeof(DSET_STORAGE_MAP)));
  if (map == nullptr) return nullptr;
  auto *in = new (std::nothrow) Internal;
  if (in == nullptr) {
    std::free(map);
    return nullptr;
  }
  map->internal = in;
  map->consistent = 1;
  map->journal_state = DSET_MAP_JOURNAL_UNKNOWN;
  return map;
}

void CopyHeader(DSET_STORAGE_MAP *map, const DSETHDR &h) {
  map->magic = h.magic;
  map->version = h.version;
  map->generation = h.generation;
  map->free_p = h.free_p;
  map->index_p = h.index_p;
  map->nrecords = h.nrecords;
  for (int i = 0; i < kFreeCacheEntries; ++i) {
    map->cache_offset[i] = h.cache[i].offset;
    map->cache_size[i] = h.cache[i].size;
  }
  std::memcpy(map->identity, h.identity, sizeof map->identity - 1);
  std::memcpy(map->comment, h.comment, sizeof map->comment - 1);
}

int64_t FileSize(int fd) {
  const off_t end = dset::sys::calls.lseek(fd, 0, SEEK_END);
  return end < 0 || end > INT32_MAX ? 0 : static_cast<int64_t>(end);
}

}  // namespace

extern "C" DSET_STORAGE_MAP *dataset_storage_map(DATASET *dataset, int flags) {
  if (dataset == nullptr) {
    dataset_errno = EINVAL;
    return nullptr;
  }
  HeaderLockGuard lock(dataset);
  if (!lock.held()) return nullptr;
  DSET_STORAGE_MAP *map = NewMap();
  if (map == nullptr) {
    dataset_errno = ENOMEM;
    return nullptr;
  }
  auto *in = static_cast<Internal *>(map->internal);
  in->dataset = dataset;
  in->fd = dataset->fd;
  in->response = dataset->unknown_field_response;
  Builder b(map, in, dataset->fd);

  DSETHDR header{};
  int usable_pages = 0;  // pages of the chain, from the first, that hold the file's blocks
  int refreshed = -1;
  const bool have_header = read_dsethdr(dataset->fd, &header) == 0;
  if (have_header) {
    // The chain holds exactly the blocks read, also when the walk failed.
    refreshed = refresh_index(dataset, &header);
    for (const INDEX_PAGE *p = dataset->index_chain; p != nullptr; p = p->next) ++usable_pages;
    map->header_readable = 1;
    CopyHeader(map, header);
  } else {
    header = DSETHDR{};
    b.Find(DSET_FIND_HEADER_UNREADABLE, 0, 0, 0, 0);
  }
  map->file_size = FileSize(dataset->fd);
  b.AddRegion(REGION_END_OF_FILE, static_cast<int32_t>(map->file_size), 0, 0, 0);

  const size_t first_free = b.region_count();
  if (have_header) b.MapFreeList(header);
  b.CheckCache(header, first_free, b.region_count());
  const int pages = b.MapIndexChain(dataset->index_chain, usable_pages, header);
  if (have_header) {
    // Records the index cannot reach: a chain whose walk failed after
    // `pages` blocks, or one too short for the record count.
    if (refreshed != 0) {
      b.Find(DSET_FIND_CHAIN_UNREADABLE, 0, 0, 0, pages);
    } else if (int64_t{pages} * kEntriesPerBlock < header.nrecords) {
      b.Find(DSET_FIND_CHAIN_SHORT, header.nrecords, 0, 0, pages);
    }
  }
  b.Finish();
  b.Publish();
  // The journal beside the file; a state it cannot tell is left unknown.
  const int journal = dataset_journal_state(dataset, map->journal_path, sizeof map->journal_path);
  map->journal_state = journal >= 0 ? journal : DSET_MAP_JOURNAL_UNKNOWN;
  map->index_complete = map->header_readable &&
                        (header.nrecords <= 0 || map->row_count == size_t(header.nrecords));
  if ((flags & DSET_MAP_CARVE) != 0 && !b.failed()) b.Carve();
  if (b.failed()) {
    dataset_free_storage_map(map);
    dataset_errno = ENOMEM;
    return nullptr;
  }
  return map;
}

extern "C" DSET_STORAGE_MAP *dataset_storage_map_file(const char *path) {
  if (path == nullptr) {
    dataset_errno = EINVAL;
    return nullptr;
  }
  const int fd = dset::sys::calls.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    dataset_errno = errno;
    return nullptr;
  }
  DSET_STORAGE_MAP *map = NewMap();
  if (map == nullptr) {
    dset::sys::calls.close(fd);
    dataset_errno = ENOMEM;
    return nullptr;
  }
  auto *in = static_cast<Internal *>(map->internal);
  in->fd = fd;
  in->own_fd = true;
  Builder b(map, in, fd);
  // The header's words as they are, for what they still tell; nothing of
  // the file's structure is trusted, so only carving finds records.
  DSETHDR header{};
  if (read_dsethdr(fd, &header) == 0) {
    map->header_readable = 1;
    CopyHeader(map, header);
  } else {
    b.Find(DSET_FIND_HEADER_UNREADABLE, 0, 0, 0, 0);
  }
  map->consistent = 0;
  map->file_size = FileSize(fd);
  b.AddRegion(REGION_END_OF_FILE, static_cast<int32_t>(map->file_size), 0, 0, 0);
  b.Finish();
  b.Publish();
  if (!b.failed()) b.Carve();
  if (b.failed()) {
    dataset_free_storage_map(map);
    dataset_errno = ENOMEM;
    return nullptr;
  }
  return map;
}

extern "C" OBJECT *dataset_read_carved(DSET_STORAGE_MAP *map, size_t k,
                                       int unknown_field_response) {
  if (map == nullptr || k >= map->carved_count) {
    dataset_errno = DS_RANGE;
    return nullptr;
  }
  auto *in = static_cast<Internal *>(map->internal);
  const DSET_MAP_CARVED &c = map->carved[k];
  if (c.length > INT32_MAX) return nullptr;
  char *bytes = static_cast<char *>(std::malloc(static_cast<size_t>(c.length) + 1));
  if (bytes == nullptr) {
    dataset_errno = ENOMEM;
    return nullptr;
  }
  OBJECT *object = nullptr;
  // A handle's file is read under its header lock, as every read is.
  const bool locked = in->dataset == nullptr || take_header_lock(in->dataset) == 0;
  if (locked && dset::sys::PreadFully(in->fd, bytes, 4, c.offset) &&
      dset::format::DecodeWord(bytes) == static_cast<uint64_t>(c.length) &&
      dset::sys::PreadFully(in->fd, bytes, static_cast<size_t>(c.length),
                            c.offset + kRecordLengthSize)) {
    dset::codec::DecodeObject(bytes, static_cast<int32_t>(c.length), unknown_field_response,
                              &object);
  }
  if (locked && in->dataset != nullptr) give_header_lock(in->dataset);
  std::free(bytes);
  if (object == nullptr) dataset_errno = DS_INCONSISTENT;
  return object;
}

extern "C" void dataset_free_storage_map(DSET_STORAGE_MAP *map) {
  if (map == nullptr) return;
  auto *in = static_cast<Internal *>(map->internal);
  if (in != nullptr && in->own_fd) dset::sys::calls.close(in->fd);
  delete in;
  std::free(map->regions);
  std::free(map->rows);
  std::free(map->blocks);
  std::free(map->free_list);
  std::free(map->findings);
  std::free(map->carved);
  std::free(map);
}

namespace dset::store {

bool MapCacheEntryInvalid(const DSET_STORAGE_MAP *map, int i) {
  const auto *in = static_cast<const Internal *>(map->internal);
  return in != nullptr && i >= 0 && i < kFreeCacheEntries && in->cache_invalid[i];
}

}  // namespace dset::store
