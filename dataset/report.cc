// The storage report: a map of every region of the file that the store
// knows of, in offset order, with the gaps (lost space) and overlaps
// between them, and the checks of the free list's end and of the cache.
//
// The report only reads. Where a header or length word cannot be read (a
// damaged file), it shows zeros in its place, says so in the detail lines
// and counts the file as inconsistent; so do an index chain that cannot be
// read to its end or holds too few blocks for the record count (the records
// it cannot reach are missing from the map), and a length word that is
// negative or larger than the file (taken unsigned, its region overlaps the
// end of the file).
//
// The regions are gathered in an array and sorted once, which gives the
// order of a list kept sorted by inserting each region from its head, in
// O(n log n) instead of quadratic time.
#include <dset/dataset.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dataset/dataset_int.h"
#include "dataset/format.h"
#include "util/message.h"

namespace {

using dset::format::kEntriesPerBlock;
using dset::format::kFreeCacheEntries;
using dset::format::kRecordLengthSize;
using dset::store::MapRegion;

const char *Description(const MapRegion *r, char *buffer, size_t size) {
  switch (r->kind) {
    case REGION_HEADER:
      return "Header";
    case REGION_FREE:
      return "Free block";
    case REGION_CACHED_FREE:
      return "Free block (cached)";
    case REGION_INDEX:
      return "Index block";
    case REGION_RECORD:
      std::snprintf(buffer, size, "Record %d %s", r->record, r->is_newest ? "(newest)" : "oldest");
      return buffer;
    default:
      return "*** End of file";
  }
}

// Builds the map and tracks the result. The header region is always first
// and is kept apart; every other region goes into one array, sorted once
// when the map is printed.
class Report {
 public:
  Report(int fd, bool report, bool details) : fd_(fd), report_(report), details_(details) {}
  ~Report() { std::free(regions_); }
  Report(const Report &) = delete;
  Report &operator=(const Report &) = delete;

  void Start(int32_t file_size) { Add(REGION_END_OF_FILE, file_size, 0, 0, 0); }

  // Adds a region; its index in the array, or -1 when out of memory (the
  // map is then incomplete and the file counts as inconsistent).
  long Add(int kind, int32_t offset, int64_t size, int record, int is_newest) {
    if (count_ == capacity_) {
      const size_t capacity = capacity_ == 0 ? 1024 : 2 * capacity_;
      void *grown = std::realloc(regions_, capacity * sizeof(MapRegion));
      if (grown == nullptr) {
        Fail();
        return -1;
      }
      regions_ = static_cast<MapRegion *>(grown);
      capacity_ = capacity;
    }
    regions_[count_] =
        MapRegion{size, offset, kind, record, is_newest, static_cast<uint32_t>(count_)};
    return static_cast<long>(count_++);
  }

  void Fail() { consistent_ = false; }
  bool consistent() const { return consistent_; }
  MapRegion *regions() { return regions_; }
  size_t count() const { return count_; }

  // The FREEHDR at `offset`, or zeros (which end the walk) when it cannot
  // be read.
  FREEHDR ReadFree(int32_t offset) {
    FREEHDR f{};
    if (read_freehdr(fd_, offset, &f) != 0) {
      f = FREEHDR{};
      if (details_)
        dset::util::Message(DSET_MSG_DETAIL, dset::util::kStderr,
                            "*** Free list header at %x unreadable\n", ToHex(offset));
      Fail();
    }
    return f;
  }

  // The region size of the record at `offset`: its length word + 4, or 4
  // when the length word cannot be read. The word is taken unsigned and
  // the sum in 64 bits, so a negative or huge word gives a region that runs
  // past the end of the file and shows as an overlap.
  int64_t RecordSize(int32_t offset) {
    uint32_t word = 0;
    if (ReadWordAt(fd_, offset, &word) != 0) {
      if (details_)
        dset::util::Message(DSET_MSG_DETAIL, dset::util::kStderr,
                            "*** Length word at %x unreadable\n", ToHex(offset));
      Fail();
      return kRecordLengthSize;
    }
    return int64_t{word} + kRecordLengthSize;
  }

  static unsigned ToHex(int32_t v) { return static_cast<unsigned>(v); }

  // The free list from the header's list head. Its members come in
  // strictly ascending order of offset; the walk ends at the first that
  // does not lead further, which must lead back to the head.
  void MapFreeList(const DSETHDR &header) {
    int32_t current = header.free_p;
    FREEHDR f = ReadFree(current);
    if (details_) {
      dset::util::Message(DSET_MSG_DETAIL, dset::util::kStderr,
                          "Free list header:\tforw_p = %x,\tback_p = %x,\tsize = %x\n",
                          ToHex(f.forw_p), ToHex(f.back_p), ToHex(f.size));
    }
    for (;;) {
      Add(REGION_FREE, current, f.size, 0, 0);
      if (f.forw_p <= current) break;
      current = f.forw_p;
      f = ReadFree(current);
      if (details_) {
        dset::util::Message(DSET_MSG_DETAIL, dset::util::kStderr,
                            "Free list entry :\tforw_p = %x,\tback_p = %x, size = %x\n",
                            ToHex(f.forw_p), ToHex(f.back_p), ToHex(f.size));
      }
    }
    if (f.forw_p != header.free_p) {
      if (report_)
        dset::util::Message(DSET_MSG_REPORT, dset::util::kStdout,
                            "*** Free list incorrectly terminated\n");
      Fail();
    }
  }

  // Cache: every entry in use must name a free block of its size. The free
  // blocks are regions [first_free, free_end), the only ones with their
  // kind so far, in ascending order; a block the cache names is marked.
  void CheckCache(const DSETHDR &header, size_t first_free, size_t free_end) {
    for (int i = 0; i < kFreeCacheEntries; ++i) {
      const FREE_CACHE &c = header.cache[i];
      if (c.size == 0) continue;
      if (details_) {
        dset::util::Message(DSET_MSG_DETAIL, dset::util::kStderr,
                            "Free cache entry:\toffset = %x,\tsize = %x\n", ToHex(c.offset),
                            ToHex(c.size));
      }
      MapRegion *const from = regions_ + first_free;
      MapRegion *const to = regions_ + free_end;
      MapRegion *r = std::lower_bound(
          from, to, c.offset, [](const MapRegion &m, int32_t offset) { return m.offset < offset; });
      if (r == to || r->offset != c.offset || r->kind != REGION_FREE) r = nullptr;
      if (r == nullptr || r->size != c.size) {
        if (report_) {
          dset::util::Message(DSET_MSG_REPORT, dset::util::kStdout,
                              "*** Invalid cache entry, offset = %d, size = %d\n", c.offset,
                              c.size);
        }
        Fail();
      }
      if (r != nullptr) r->kind = REGION_CACHED_FREE;
    }
  }

  // Index blocks and record versions, records 1 to nrecords, from the
  // first `usable_pages` pages of the chain (those that hold the file's
  // blocks). The number of pages mapped.
  int MapIndexChain(const INDEX_PAGE *chain, int usable_pages, int32_t nrecords) {
    int record = 1;
    int limit = 0;
    int page_number = 0;
    for (const INDEX_PAGE *page = chain; page != nullptr && page_number < usable_pages;
         page = page->next, ++page_number) {
      Add(REGION_INDEX, page->offset, IBLOCK_ALLOC, 0, 0);
      if (details_)
        dset::util::Message(DSET_MSG_DETAIL, dset::util::kStderr, "Index block:     \tnext=%x\n",
                            ToHex(page->block.next));
      limit += kEntriesPerBlock;
      if (limit > nrecords) limit = nrecords;
      for (int k = 0; k < kEntriesPerBlock && record <= limit; ++k, ++record) {
        const IENTRY &e = page->block.entries[k];
        if (details_) {
          dset::util::Message(DSET_MSG_DETAIL, dset::util::kStderr,
                              "Index entry:     \toldest=%x\tnewest=%x,\tname=%.16s\n",
                              ToHex(e.oldest), ToHex(e.newest), e.name);
        }
        Add(REGION_RECORD, e.oldest, RecordSize(e.oldest), record, 0);
        if (e.newest != e.oldest) Add(REGION_RECORD, e.newest, RecordSize(e.newest), record, 1);
      }
    }
    return page_number;
  }

  // Records the index cannot reach (a chain whose walk failed after
  // `pages` blocks, or one too short for the record count) make the file
  // inconsistent.
  void CheckChainReach(int refreshed, int pages, int32_t nrecords) {
    if (refreshed != 0) {
      if (report_)
        dset::util::Message(DSET_MSG_REPORT, dset::util::kStdout,
                            "*** Index chain unreadable after %d blocks\n", pages);
      Fail();
    } else if (int64_t{pages} * kEntriesPerBlock < nrecords) {
      if (report_)
        dset::util::Message(DSET_MSG_REPORT, dset::util::kStdout,
                            "*** Index chain of %d blocks too short for %d records\n", pages,
                            nrecords);
      Fail();
    }
  }

  // Sorts the map and prints it, the header region first.
  void PrintMap() {
    dset::store::SortMap(regions_, count_);
    const MapRegion header{DSETHDR_ALLOC, 0, REGION_HEADER, 0, 0, 0};
    char buffer[64];
    for (size_t k = 0; k <= count_; ++k) {
      const MapRegion *r = k == 0 ? &header : &regions_[k - 1];
      if (report_) {
        dset::util::Message(DSET_MSG_REPORT, dset::util::kStdout, "%11d%11lld  %s\n", r->offset,
                            static_cast<long long>(r->size), Description(r, buffer, sizeof buffer));
      }
      if (k == count_) break;
      const int64_t end = int64_t{r->offset} + r->size;
      const int64_t next = regions_[k].offset;
      if (next < end) {
        if (report_)
          dset::util::Message(DSET_MSG_REPORT, dset::util::kStdout,
                              "*** Record overlaps next by %lld bytes\n",
                              static_cast<long long>(end - next));
        Fail();
      } else if (next > end && report_) {
        dset::util::Message(DSET_MSG_REPORT, dset::util::kStdout, "%11lld%11lld  Lost Space\n",
                            static_cast<long long>(end), static_cast<long long>(next - end));
      }
    }
  }

 private:
  int fd_;
  bool report_;
  bool details_;
  bool consistent_ = true;
  MapRegion *regions_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

namespace dset::store {

void SortMap(MapRegion *regions, size_t count) {
  std::sort(regions, regions + count, [](const MapRegion &a, const MapRegion &b) {
    return a.offset != b.offset ? a.offset < b.offset : a.added > b.added;
  });
}

}  // namespace dset::store

REGION *add_record(REGION *list, int kind, int32_t offset, int32_t size, int record,
                   int is_newest) {
  auto *r = static_cast<REGION *>(std::malloc(sizeof(REGION)));
  if (r == nullptr) return nullptr;
  r->offset = offset;
  r->size = size;
  r->kind = kind;
  r->record = record;
  r->is_newest = is_newest;
  REGION *at = list;
  while (at->next != nullptr && at->next->offset < offset) at = at->next;
  r->next = at->next;
  at->next = r;
  return r;
}

int verify_dataset(DATASET *dataset, int print_report, int print_details, int /*ignored*/) {
  const int fd = dataset->fd;
  HeaderLockGuard lock(dataset);
  if (!lock.held()) return 0;  // a file that cannot be examined is not reported consistent
  Report map(fd, print_report != 0, print_details != 0);

  DSETHDR header{};
  int usable_pages = 0;  // pages of the chain, from the first, that hold the file's blocks
  int refreshed = -1;
  const bool have_header = read_dsethdr(fd, &header) == 0;
  if (have_header) {
    // The chain holds exactly the blocks read, also when the walk failed.
    refreshed = refresh_index(dataset, &header);
    for (const INDEX_PAGE *p = dataset->index_chain; p != nullptr; p = p->next) ++usable_pages;
  } else {
    header = DSETHDR{};
    if (print_details)
      dset::util::Message(DSET_MSG_DETAIL, dset::util::kStderr, "*** Header unreadable\n");
    map.Fail();
  }

  if (print_report) {
    dset::util::Message(DSET_MSG_REPORT, dset::util::kStdout,
                        "\n\n\nDataset Storage Report for \"%s\"\n\n", dataset->name);
    dset::util::Message(DSET_MSG_REPORT, dset::util::kStdout, "%11s%11s  %s\n\n", "Offset", "Size",
                        "Description");
  }

  const off_t end = dset::sys::calls.lseek(fd, 0, SEEK_END);
  const int32_t file_size = end < 0 || end > INT32_MAX ? 0 : static_cast<int32_t>(end);
  map.Start(file_size);

  const size_t first_free = map.count();
  if (have_header) map.MapFreeList(header);
  map.CheckCache(header, first_free, map.count());
  const int pages = map.MapIndexChain(dataset->index_chain, usable_pages, header.nrecords);
  if (have_header) map.CheckChainReach(refreshed, pages, header.nrecords);

  map.PrintMap();
  if (print_report)
    dset::util::Message(DSET_MSG_REPORT, dset::util::kStdout, "\n\n***  End of report\n");
  return map.consistent() ? 1 : 0;
}
