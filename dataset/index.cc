// Index lookup and record reading: every lookup starts from a freshly read
// header under the header lock and finds its entry through the chain cache
// (index_cache.cc), which reads the entry's block from the file again.
#include <dset/vital.h>
#include <dset/xdr_file.h>

#include <algorithm>
#include <cstring>

#include "dataset/dataset_int.h"

namespace fmt = dset::format;

namespace {

// The lookup of get_index_page_nolock, telling why it failed: DS_RANGE is
// set for a record outside the header's count; an index that ends early or
// cannot be read gives its IndexLookup code (nothing set).
int Lookup(DATASET *dataset, int record, IENTRY **entry, INDEX_PAGE **page,
           const DSETHDR *header) {
  if (record < 1 || record > header->nrecords) {
    dataset_errno = DS_RANGE;
    return INDEX_SHORT;
  }
  INDEX_PAGE *p = nullptr;
  const int found = index_cache_page(dataset, (record - 1) / fmt::kEntriesPerBlock, &p);
  if (found != INDEX_FOUND) return found;
  *page = p;
  *entry = &p->block.entries[(record - 1) % fmt::kEntriesPerBlock];
  return INDEX_FOUND;
}

// Reads the header under the caller's lock and makes it the one the
// cached chain answers for.
int ReadHeader(DATASET *dataset, DSETHDR *header) {
  if (read_dsethdr(dataset->fd, header) != 0) return -1;
  index_cache_sync(dataset, header);
  return 0;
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
  index_cache_sync(dataset, header);
  const int found = Lookup(dataset, record, entry, page, header);
  if (found == INDEX_SHORT && dataset_errno != DS_RANGE) return ds_corrupt();
  return found == INDEX_FOUND ? 0 : -1;
}

int get_index_page_held(DATASET *dataset, const HeaderLockGuard & /*lock*/, int record,
                        IENTRY **entry, INDEX_PAGE **page, DSETHDR *header) {
  if (read_dsethdr(dataset->fd, header) != 0) return -1;
  return get_index_page_nolock(dataset, record, entry, page, header);
}

int get_index_page(DATASET *dataset, int record, IENTRY **entry, INDEX_PAGE **page,
                   DSETHDR *header) {
  HeaderLockGuard lock(dataset);
  if (get_index_page_held(dataset, lock, record, entry, page, header) != 0) return -1;
  lock.Keep();  // the caller releases it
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
  HeaderLockGuard lock(dataset);
  DSETHDR header;
  if (ReadHeader(dataset, &header) != 0) return -1;
  if (first < 1 || first > header.nrecords) {
    // The end of the index, once the whole chain has been read: a chain
    // that cannot be read to its end is damage and is reported here.
    if (index_cache_walk(dataset) != 0) return -1;
    dataset_errno = DS_RANGE;
    return 0;
  }
  const int count = std::min<int64_t>(max, int64_t{header.nrecords} - first + 1);
  if (count <= 0) return 0;
  const int saved_errno = dataset_errno;
  INDEX_PAGE *page = nullptr;
  for (int i = 0; i < count; ++i) {
    const int record = first + i;
    const int k = (record - 1) % fmt::kEntriesPerBlock;
    if (i == 0 || k == 0) {
      IENTRY *unused;
      const int found = Lookup(dataset, record, &unused, &page, &header);
      if (found != INDEX_FOUND) {
        // A batch ends where the readable index ends; the next batch,
        // which starts there, reports the damage.
        if (i > 0) {
          dataset_errno = saved_errno;
          return i;
        }
        return found == INDEX_SHORT ? ds_corrupt() : -1;
      }
    }
    // A copy: the stored bits stay in the cached block, which a writer
    // writes back.
    IENTRY e = page->block.entries[k];
    if (header.version == fmt::kVersionDerivedVital) correct_vital(&e);
    items[i].vital = e.vital;
    memset(items[i].name, 0, sizeof items[i].name);
    memcpy(items[i].name, e.name, strnlen(e.name, sizeof items[i].name - 1));
  }
  return count;
}

OBJECT *read_object(DATASET *dataset, int record, int processed) {
  HeaderLockGuard lock(dataset);
  DSETHDR header;
  IENTRY *entry;
  INDEX_PAGE *page;
  if (get_index_page_held(dataset, lock, record, &entry, &page, &header) != 0) return nullptr;
  OBJECT *object;
  DecodeRecord(dataset, entry, processed, &object);
  return object;
}

int read_object_list(DATASET *dataset, const int *records, OBJECT **objects, int count,
                     int processed) {
  HeaderLockGuard lock(dataset);
  DSETHDR header;
  if (ReadHeader(dataset, &header) != 0) return -1;
  for (int i = 0; i < count; ++i) objects[i] = nullptr;
  const auto fail = [&] {
    for (int j = 0; j < count; ++j) {
      obj_destroy(objects[j]);
      objects[j] = nullptr;
    }
    return -1;
  };
  const int saved_errno = dataset_errno;
  for (int i = 0; i < count; ++i) {
    IENTRY *entry;
    INDEX_PAGE *page;
    // A number without an entry leaves its slot empty and the call goes
    // on; its code is not left behind. A block that cannot be read fails
    // the call.
    const int found = Lookup(dataset, records[i], &entry, &page, &header);
    if (found == INDEX_SHORT) {
      dataset_errno = saved_errno;
      continue;
    }
    if (found != INDEX_FOUND) return fail();
    if (DecodeRecord(dataset, entry, processed, &objects[i]) != 0) return fail();
  }
  return 0;
}

int get_next_object_number(DATASET *dataset) {
  HeaderLockGuard lock(dataset);
  DSETHDR header;
  if (read_dsethdr(dataset->fd, &header) != 0) return -1;
  return header.nrecords + 1;
}
