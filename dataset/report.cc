// The storage report: a map of every region of the file that the store
// knows of, in offset order, with the gaps (lost space) and overlaps
// between them, and the checks of the free list's end and of the cache.
//
// The report only reads. Where a header or length word cannot be read (a
// damaged file), it shows zeros in its place, says so in the detail lines
// and counts the file as inconsistent.
#include <arpa/inet.h>
#include <dset/dataset.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dataset/dataset_int.h"
#include "dataset/format.h"

namespace {

using dset::format::kEntriesPerBlock;
using dset::format::kFreeCacheEntries;
using dset::format::kRecordLengthSize;

const char *Description(const REGION *r, char *buffer, size_t size) {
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

// Builds the map and tracks the result; frees whatever is left of the list.
class Report {
 public:
  Report(int fd, bool report, bool details) : fd_(fd), report_(report), details_(details) {}
  ~Report() {
    while (head_ != nullptr) {
      REGION *next = head_->next;
      std::free(head_);
      head_ = next;
    }
  }
  Report(const Report &) = delete;
  Report &operator=(const Report &) = delete;

  bool Start(int32_t file_size) {
    head_ = static_cast<REGION *>(std::calloc(1, sizeof(REGION)));
    if (head_ == nullptr) return false;
    head_->kind = REGION_HEADER;
    head_->size = DSETHDR_ALLOC;
    Add(head_, REGION_END_OF_FILE, file_size, 0, 0, 0);
    return true;
  }

  // Adds a region, searching from `from` (any region below the offset).
  REGION *Add(REGION *from, int kind, int32_t offset, int32_t size, int record, int is_newest) {
    REGION *r = add_record(from, kind, offset, size, record, is_newest);
    if (r == nullptr) Fail();  // out of memory: the map is incomplete
    return r;
  }

  void Fail() { consistent_ = false; }
  bool consistent() const { return consistent_; }
  REGION *head() { return head_; }

  // The FREEHDR at `offset`, or zeros (which end the walk) when it cannot
  // be read.
  FREEHDR ReadFree(int32_t offset) {
    FREEHDR f{};
    if (read_freehdr(fd_, offset, &f) != 0) {
      f = FREEHDR{};
      if (details_) std::fprintf(stderr, "*** Free list header at %x unreadable\n", ToHex(offset));
      Fail();
    }
    return f;
  }

  // The region size of the record at `offset`: its length word + 4, or 4
  // when the length word cannot be read.
  int32_t RecordSize(int32_t offset) {
    uint32_t word = 0;
    if (ds_read(fd_, offset, &word, kRecordLengthSize) != 0) {
      if (details_) std::fprintf(stderr, "*** Length word at %x unreadable\n", ToHex(offset));
      Fail();
      return kRecordLengthSize;
    }
    // Wraps rather than overflows for a damaged length word.
    return static_cast<int32_t>(ntohl(word) + static_cast<uint32_t>(kRecordLengthSize));
  }

  static unsigned ToHex(int32_t v) { return static_cast<unsigned>(v); }

  // Prints the map and frees it.
  void PrintMap() {
    char buffer[64];
    while (head_ != nullptr) {
      REGION *r = head_;
      if (report_) {
        std::printf("%11d%11d  %s\n", r->offset, r->size, Description(r, buffer, sizeof buffer));
      }
      if (r->next != nullptr) {
        const int64_t end = static_cast<int64_t>(r->offset) + r->size;
        const int64_t next = r->next->offset;
        if (next < end) {
          if (report_)
            std::printf("*** Record overlaps next by %lld bytes\n",
                        static_cast<long long>(end - next));
          Fail();
        } else if (next > end && report_) {
          std::printf("%11lld%11lld  Lost Space\n", static_cast<long long>(end),
                      static_cast<long long>(next - end));
        }
      }
      head_ = r->next;
      std::free(r);
    }
  }

 private:
  int fd_;
  bool report_;
  bool details_;
  bool consistent_ = true;
  REGION *head_ = nullptr;
};

}  // namespace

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
  Report map(fd, print_report != 0, print_details != 0);

  DSETHDR header{};
  const bool have_header = read_dsethdr(fd, &header) == 0;
  if (have_header) {
    refresh_index(dataset, &header);
  } else {
    header = DSETHDR{};
    if (print_details) std::fputs("*** Header unreadable\n", stderr);
    map.Fail();
  }

  if (print_report) {
    std::printf("\n\n\nDataset Storage Report for \"%s\"\n\n", dataset->name);
    std::printf("%11s%11s  %s\n\n", "Offset", "Size", "Description");
  }

  const off_t end = dset::sys::calls.lseek(fd, 0, SEEK_END);
  const int32_t file_size = end < 0 || end > INT32_MAX ? 0 : static_cast<int32_t>(end);
  if (!map.Start(file_size)) return 0;

  if (have_header) {
    // Free list. Its members come in ascending order, so each is inserted
    // from the one before it.
    int32_t current = header.free_p;
    FREEHDR f = map.ReadFree(current);
    if (print_details) {
      std::fprintf(stderr, "Free list header:\tforw_p = %x,\tback_p = %x,\tsize = %x\n",
                   Report::ToHex(f.forw_p), Report::ToHex(f.back_p), Report::ToHex(f.size));
    }
    REGION *from = map.head();
    for (;;) {
      if (REGION *r = map.Add(from, REGION_FREE, current, f.size, 0, 0)) from = r;
      if (f.forw_p <= current) break;
      current = f.forw_p;
      f = map.ReadFree(current);
      if (print_details) {
        std::fprintf(stderr, "Free list entry :\tforw_p = %x,\tback_p = %x, size = %x\n",
                     Report::ToHex(f.forw_p), Report::ToHex(f.back_p), Report::ToHex(f.size));
      }
    }
    if (f.forw_p != header.free_p) {
      if (print_report) std::fputs("*** Free list incorrectly terminated\n", stdout);
      map.Fail();
    }
  }

  // Cache: every entry in use must name a free block of its size.
  for (int i = 0; i < kFreeCacheEntries; ++i) {
    const FREE_CACHE &c = header.cache[i];
    if (c.size == 0) continue;
    if (print_details) {
      std::fprintf(stderr, "Free cache entry:\toffset = %x,\tsize = %x\n", Report::ToHex(c.offset),
                   Report::ToHex(c.size));
    }
    REGION *r = map.head();
    while (r != nullptr && !(r->kind == REGION_FREE && r->offset == c.offset)) r = r->next;
    if (r == nullptr || r->size != c.size) {
      if (print_report) {
        std::printf("*** Invalid cache entry, offset = %d, size = %d\n", c.offset, c.size);
      }
      map.Fail();
    }
    if (r != nullptr) r->kind = REGION_CACHED_FREE;
  }

  // Index blocks and record versions, records 1 to nrecords.
  int record = 1;
  int limit = 0;
  for (INDEX_PAGE *page = dataset->index_chain; page != nullptr; page = page->next) {
    map.Add(map.head(), REGION_INDEX, page->offset, IBLOCK_ALLOC, 0, 0);
    if (print_details) {
      std::fprintf(stderr, "Index block:     \tnext=%x\n", Report::ToHex(page->block.next));
    }
    limit += kEntriesPerBlock;
    if (limit > header.nrecords) limit = header.nrecords;
    for (int k = 0; k < kEntriesPerBlock && record <= limit; ++k, ++record) {
      const IENTRY &e = page->block.entries[k];
      if (print_details) {
        std::fprintf(stderr, "Index entry:     \toldest=%x\tnewest=%x,\tname=%.16s\n",
                     Report::ToHex(e.oldest), Report::ToHex(e.newest), e.name);
      }
      map.Add(map.head(), REGION_RECORD, e.oldest, map.RecordSize(e.oldest), record, 0);
      if (e.newest != e.oldest) {
        map.Add(map.head(), REGION_RECORD, e.newest, map.RecordSize(e.newest), record, 1);
      }
    }
  }

  map.PrintMap();
  if (print_report) std::fputs("\n\n***  End of report\n", stdout);
  return map.consistent() ? 1 : 0;
}
