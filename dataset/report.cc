// The storage report: the storage map (storage_map.cc) printed as a map of
// every region of the file in offset order, with the gaps (lost space) and
// overlaps between them, and the checks of the free list's end and of the
// cache; the detail lines give the free list, the cache and the index as
// they were read.
//
// Where a header or length word cannot be read (a damaged file), the map
// holds zeros in its place; the report shows them, says so in the detail
// lines and counts the file as inconsistent. So do an index chain that
// cannot be read to its end or holds too few blocks for the record count,
// and a length word that is negative or larger than the file (taken
// unsigned, its region overlaps the end of the file).
//
// The regions are gathered in an array and sorted once, which gives the
// order of a list kept sorted by inserting each region from its head, in
// O(n log n) instead of quadratic time. Every line goes to the message
// function: the report's lines as DSET_MSG_REPORT on standard output, the
// details as DSET_MSG_DETAIL on standard error.
#include <dset/dataset.h>
#include <dset/storage_map.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dataset/dataset_int.h"
#include "dataset/format.h"
#include "dataset/storage_map_int.h"
#include "util/message.h"

namespace {

using dset::util::kStderr;
using dset::util::kStdout;
using dset::util::Message;

const char *Description(const DSET_MAP_REGION &r, char *buffer, size_t size) {
  switch (r.kind) {
    case DSET_REGION_HEADER:
      return "Header";
    case DSET_REGION_FREE:
      return "Free block";
    case DSET_REGION_CACHED_FREE:
      return "Free block (cached)";
    case DSET_REGION_INDEX:
      return "Index block";
    case DSET_REGION_RECORD:
      std::snprintf(buffer, size, "Record %d %s", r.record, r.is_newest ? "(newest)" : "oldest");
      return buffer;
    default:
      return "*** End of file";
  }
}

unsigned ToHex(int64_t v) { return static_cast<unsigned>(v); }

// A line of the report (standard output) and a detail line (standard error).
#define Report(...) Message(DSET_MSG_REPORT, kStdout, __VA_ARGS__)
#define Detail(...) Message(DSET_MSG_DETAIL, kStderr, __VA_ARGS__)

bool HasFinding(const DSET_STORAGE_MAP &map, int kind) {
  for (size_t k = 0; k < map.finding_count; ++k)
    if (map.findings[k].kind == kind) return true;
  return false;
}

// The free list as walked, with the heads that could not be read.
void PrintFreeList(const DSET_STORAGE_MAP &map, bool report, bool details) {
  for (size_t k = 0; k < map.free_count && details; ++k) {
    const DSET_MAP_FREE &f = map.free_list[k];
    if (!f.readable) Detail("*** Free list header at %x unreadable\n", ToHex(f.offset));
    if (k == 0) {
      Detail("Free list header:\tforw_p = %x,\tback_p = %x,\tsize = %x\n", ToHex(f.forw_p),
             ToHex(f.back_p), ToHex(f.size));
    } else {
      Detail("Free list entry :\tforw_p = %x,\tback_p = %x, size = %x\n", ToHex(f.forw_p),
             ToHex(f.back_p), ToHex(f.size));
    }
  }
  if (report && HasFinding(map, DSET_FIND_FREE_UNTERMINATED))
    Report("*** Free list incorrectly terminated\n");
}

void PrintCache(const DSET_STORAGE_MAP &map, bool report, bool details) {
  for (int i = 0; i < dset::format::kFreeCacheEntries; ++i) {
    if (map.cache_size[i] == 0) continue;
    if (details) {
      Detail("Free cache entry:\toffset = %x,\tsize = %x\n", ToHex(map.cache_offset[i]),
             ToHex(map.cache_size[i]));
    }
    if (report && dset::store::MapCacheEntryInvalid(&map, i)) {
      Report("*** Invalid cache entry, offset = %d, size = %d\n", map.cache_offset[i],
             map.cache_size[i]);
    }
  }
}

// The index blocks and their entries, with the length words that could not
// be read, in the order they were read.
void PrintIndex(const DSET_STORAGE_MAP &map, bool details) {
  if (!details) return;
  size_t row = 0;
  for (size_t b = 0; b < map.block_count; ++b) {
    Detail("Index block:     \tnext=%x\n", ToHex(map.blocks[b].next));
    for (int k = 0; k < dset::format::kEntriesPerBlock && row < map.row_count; ++k, ++row) {
      const DSET_MAP_ROW &r = map.rows[row];
      Detail("Index entry:     \toldest=%x\tnewest=%x,\tname=%.16s\n", ToHex(r.oldest),
             ToHex(r.newest), r.name);
      if (r.oldest_length < 0) Detail("*** Length word at %x unreadable\n", ToHex(r.oldest));
      if (r.newest != r.oldest && r.newest_length < 0)
        Detail("*** Length word at %x unreadable\n", ToHex(r.newest));
    }
  }
}

void PrintChainReach(const DSET_STORAGE_MAP &map) {
  for (size_t k = 0; k < map.finding_count; ++k) {
    const DSET_MAP_FINDING &f = map.findings[k];
    if (f.kind == DSET_FIND_CHAIN_UNREADABLE)
      Report("*** Index chain unreadable after %d blocks\n", static_cast<int>(f.count));
    if (f.kind == DSET_FIND_CHAIN_SHORT)
      Report("*** Index chain of %d blocks too short for %d records\n", static_cast<int>(f.count),
             f.record);
  }
}

void PrintMap(const DSET_STORAGE_MAP &map) {
  char buffer[64];
  for (size_t k = 0; k < map.region_count; ++k) {
    const DSET_MAP_REGION &r = map.regions[k];
    Report("%11d%11lld  %s\n", static_cast<int>(r.offset), static_cast<long long>(r.size),
           Description(r, buffer, sizeof buffer));
    if (k + 1 == map.region_count) break;
    if (r.gap < 0) {
      Report("*** Record overlaps next by %lld bytes\n", static_cast<long long>(-r.gap));
    } else if (r.gap > 0) {
      Report("%11lld%11lld  Lost Space\n", static_cast<long long>(r.offset + r.size),
             static_cast<long long>(r.gap));
    }
  }
}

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
  HeaderLockGuard lock(dataset);
  if (!lock.held()) return 0;  // a file that cannot be examined is not reported consistent
  DSET_STORAGE_MAP *map = dataset_storage_map(dataset, 0);
  if (map == nullptr) return 0;  // nor is one that cannot be mapped
  const bool report = print_report != 0, details = print_details != 0;
  if (details && !map->header_readable) Detail("*** Header unreadable\n");
  if (report) {
    Report("\n\n\nDataset Storage Report for \"%s\"\n\n", dataset->name);
    Report("%11s%11s  %s\n\n", "Offset", "Size", "Description");
  }
  PrintFreeList(*map, report, details);
  PrintCache(*map, report, details);
  PrintIndex(*map, details);
  if (report) {
    PrintChainReach(*map);
    PrintMap(*map);
    Report("\n\n***  End of report\n");
  }
  const int consistent = map->consistent;
  dataset_free_storage_map(map);
  return consistent;
}
