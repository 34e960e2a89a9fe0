// Index lookup and record reading: every lookup starts from a freshly read
// header and an index chain brought up to date under the header lock.
#include <dset/vital.h>
#include <dset/xdr_file.h>

#include <algorithm>
#include <cstring>

#include "dataset/dataset_int.h"

namespace fmt = dset::format;

namespace {

// Reads the header and refreshes the index; the caller holds the lock.
int ReadHeaderAndIndex(DATASET *dataset, DSETHDR *header) {
  if (read_dsethdr(dataset->fd, header) != 0) return -1;
  return refresh_index(dataset, header);
}

// The header and the part of the index a damaged file still gives: how many
// pages from the first hold the file's blocks (*usable), and refresh_index's
// result (*refreshed), so that a block that cannot be read fails only the
// lookups that need it or a block after it. -1 when the header cannot be
// read.
int ReadHeaderAndUsableIndex(DATASET *dataset, DSETHDR *header, int *usable, int *refreshed) {
  *usable = 0;
  if (read_dsethdr(dataset->fd, header) != 0) return -1;
  *refreshed = refresh_index_pages(dataset, header, usable);
  return 0;
}

// get_index_page_nolock over the first `usable` pages only. When the record
// lies beyond them, the refresh's failure (refreshed -1, dataset_errno as it
// left it) or, for a chain that ended early, DS_INCONSISTENT.
int LookupInUsablePages(DATASET *dataset, int record, IENTRY **entry, INDEX_PAGE **page,
                        const DSETHDR *header, int usable, int refreshed) {
  if (record >= 1 && record <= header->nrecords && (record - 1) / fmt::kEntriesPerBlock >= usable)
    return refreshed != 0 ? -1 : ds_corrupt();
  return get_index_page_nolock(dataset, record, entry, page, header);
}

// Decodes the chosen version of the entry's record into *out (null on
// failure, with nothing left allocated). The caller holds the lock.
int DecodeRecord(DATASET *dataset, const IENTRY *entry, int processed, OBJECT **out) {
  *out = nullptr;
  const int32_t offset = processed ? entry->newest : entry->oldest;
  if (offset == 0) return ds_corrupt();
  unsigned char word[fmt::kRecordLengthSize];
  // Leaves the descriptor at the record body, where the stream starts.
  if (ds_read(dataset->fd, offset, word, sizeof word) != 0) return -1;
  const int32_t length =
      static_cast<int32_t>((uint32_t{word[0]} << 24) | (uint32_t{word[1]} << 16) |
                           (uint32_t{word[2]} << 8) | uint32_t{word[3]});
  XDR stream;
  if (!xdrfile_create(&stream, dataset->fd, length, dataset->unknown_field_response, XDR_DECODE))
    return -1;
  OBJECT *object = nullptr;
  const bool ok = xdr_OBJECT(&stream, &object);
  XDR_DESTROY(&stream);
  if (!ok) {
    obj_destroy(object);
    return -1;
  }
  *out = object;
  return 0;
}

}  // namespace

int get_index_page_nolock(DATASET *dataset, int record, IENTRY **entry, INDEX_PAGE **page,
                          const DSETHDR *header) {
  if (record < 1 || record > header->nrecords) {
    dataset_errno = DS_RANGE;
    return -1;
  }
  INDEX_PAGE *p = dataset->index_chain;
  if (p == nullptr) return ds_corrupt();
  verify_indexblk(dataset, p);
  const int target = (record - 1) / fmt::kEntriesPerBlock;
  int moves = target;
  // A page keeps its place in the chain until the handle is closed
  // (refreshing overwrites pages in place and only appends), so the walk
  // resumes from the page of the last lookup when that lies on the way: a
  // pass over the records moves one page at a time, not from the start.
  if (dataset->last_page != nullptr && dataset->last_page_number <= target) {
    p = dataset->last_page;
    moves = target - dataset->last_page_number;
    verify_indexblk(dataset, p);
  }
  for (; moves > 0; --moves) {
    p = p->next;
    if (p == nullptr) return ds_corrupt();
    verify_indexblk(dataset, p);
  }
  dataset->last_page = p;
  dataset->last_page_number = target;
  *page = p;
  *entry = &p->block.entries[(record - 1) % fmt::kEntriesPerBlock];
  return 0;
}

int get_index_page(DATASET *dataset, int record, IENTRY **entry, INDEX_PAGE **page,
                   DSETHDR *header) {
  HeaderLockGuard lock(dataset);
  int usable, refreshed;
  if (ReadHeaderAndUsableIndex(dataset, header, &usable, &refreshed) != 0) return -1;
  if (LookupInUsablePages(dataset, record, entry, page, header, usable, refreshed) != 0) return -1;
  lock.Keep();
  return 0;
}

IENTRY *correct_vital(IENTRY *entry) {
  if (entry->oldest == entry->newest)
    entry->vital = (entry->vital & ~VITAL_PROCESSED) | VITAL_RAW;
  else
    entry->vital = (entry->vital & ~VITAL_RAW) | VITAL_PROCESSED;
  return entry;
}

int get_index_entries(DATASET *dataset, int first, int max, ENTRY_INFO *items) {
  DSETHDR header;
  IENTRY *entry;
  INDEX_PAGE *page;
  int usable, refreshed;
  {
    HeaderLockGuard lock(dataset);
    if (ReadHeaderAndUsableIndex(dataset, &header, &usable, &refreshed) != 0) return -1;
    // A first record outside the file is the end of the index.
    if (first < 1 || first > header.nrecords) return 0;
    if (LookupInUsablePages(dataset, first, &entry, &page, &header, usable, refreshed) != 0)
      return -1;
  }
  // The rest works on the snapshot just read.
  const int count = std::min<int64_t>(max, int64_t{header.nrecords} - first + 1);
  if (count <= 0) return 0;
  int k = static_cast<int>(entry - page->block.entries);
  int page_number = (first - 1) / fmt::kEntriesPerBlock;
  for (int i = 0; i < count; ++i, ++k) {
    if (k == fmt::kEntriesPerBlock) {
      // A damaged index ends the batch where its readable part ends; the
      // next batch, which starts there, reports the damage.
      ++page_number;
      if (page_number >= usable || page->next == nullptr) return i;
      page = page->next;
      verify_indexblk(dataset, page);
      k = 0;
    }
    IENTRY &e = page->block.entries[k];
    if (header.version == fmt::kVersionDerivedVital) {
      correct_vital(&e);
      page->checksum = ib_checksum(&page->block);
    }
    items[i].vital = e.vital;
    memset(items[i].name, 0, sizeof items[i].name);
    memcpy(items[i].name, e.name, strnlen(e.name, sizeof items[i].name - 1));
  }
  return count;
}

OBJECT *read_object(DATASET *dataset, int record, int processed) {
  DSETHDR header;
  IENTRY *entry;
  INDEX_PAGE *page;
  if (get_index_page(dataset, record, &entry, &page, &header) != 0) return nullptr;
  HeaderLockGuard lock(dataset, AdoptHeaderLock{});
  OBJECT *object;
  DecodeRecord(dataset, entry, processed, &object);
  return object;
}

int read_object_list(DATASET *dataset, const int *records, OBJECT **objects, int count,
                     int processed) {
  HeaderLockGuard lock(dataset);
  DSETHDR header;
  if (ReadHeaderAndIndex(dataset, &header) != 0) return -1;
  for (int i = 0; i < count; ++i) objects[i] = nullptr;
  for (int i = 0; i < count; ++i) {
    IENTRY *entry;
    INDEX_PAGE *page;
    // A number without an entry leaves its slot empty; the call still
    // succeeds, so its code is not left behind.
    const int saved_errno = dataset_errno;
    if (get_index_page_nolock(dataset, records[i], &entry, &page, &header) != 0) {
      dataset_errno = saved_errno;
      continue;
    }
    if (DecodeRecord(dataset, entry, processed, &objects[i]) != 0) {
      for (int j = 0; j < count; ++j) {
        obj_destroy(objects[j]);
        objects[j] = nullptr;
      }
      return -1;
    }
  }
  return 0;
}

int get_next_object_number(DATASET *dataset) {
  HeaderLockGuard lock(dataset);
  DSETHDR header;
  if (read_dsethdr(dataset->fd, &header) != 0) return -1;
  return header.nrecords == INT32_MAX ? ds_corrupt() : header.nrecords + 1;  // no next number
}
