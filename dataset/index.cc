// Index lookup and record reading: every lookup starts from a freshly read
// header under the header lock and finds its entry through the chain cache
// (index_cache.cc), which reads the entry's block from the file again. A
// small record is read whole with its length word and decoded from memory;
// a run of them can be read under one hold of the lock (RecordBatch).
#include <dset/vital.h>
#include <dset/xdr_file.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "dataset/dataset_int.h"
#include "dataset/record_batch.h"
#include "objects/codec_int.h"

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

// Bodies up to this length are read whole and decoded from memory; longer
// ones go through the file stream, which holds a bounded part at a time.
constexpr int32_t kMemoryRecord = 64 * 1024;
// The first read of a record takes its length word and this much more, so
// that a small record costs one system call.
constexpr size_t kFirstRead = 1024;

// The encoded record in memory, reused from record to record.
std::string m_record;

enum class Body { kRead, kStream };

// ReadBody inside a batch: its records are in memory only, so every record
// is read through ds_read, whatever its size; anything irregular goes to
// the stream path, as there.
Body ReadBatchBody(int fd, int32_t offset, std::string *bytes, int32_t *length) {
  uint32_t word = 0;
  if (ReadWordAt(fd, offset, &word) != 0) return Body::kStream;
  const int32_t n = static_cast<int32_t>(word);
  if (n < 0 || n % 4 != 0 || int64_t{offset} + fmt::kRecordLengthSize + n > INT32_MAX)
    return Body::kStream;
  const size_t at = bytes->size();
  bytes->resize(at + static_cast<size_t>(n));
  if (ds_read(fd, offset + fmt::kRecordLengthSize, bytes->data() + at, n) != 0) {
    bytes->resize(at);
    return Body::kStream;
  }
  *length = n;
  return Body::kRead;
}

// Appends to *bytes the body of the record whose length word is at
// `offset`, with *length its size (kRead); kStream leaves *bytes as it was
// and the record to the file stream: a long body, and anything irregular
// (a short file, an odd length word, pending segments of this process's
// transaction), which the stream path reports exactly as it always has.
Body ReadBody(int fd, int32_t offset, std::string *bytes, int32_t *length) {
  if (transaction_open()) return Body::kStream;
  if (batch_on_fd(fd)) return ReadBatchBody(fd, offset, bytes, length);
  const size_t at = bytes->size();
  bytes->resize(at + kFirstRead);
  char *data = bytes->data() + at;
  const ssize_t got = dset::sys::PreadUpTo(fd, data, kFirstRead, offset);
  const auto give_up = [&] {
    bytes->resize(at);
    return Body::kStream;
  };
  if (got < fmt::kRecordLengthSize) return give_up();
  const int32_t n = static_cast<int32_t>(fmt::DecodeWord(data));
  if (n < 0 || n % 4 != 0 || n > kMemoryRecord ||
      int64_t{offset} + fmt::kRecordLengthSize + n > INT32_MAX)
    return give_up();
  const size_t need = static_cast<size_t>(fmt::kRecordLengthSize) + static_cast<size_t>(n);
  if (need > static_cast<size_t>(got)) {
    bytes->resize(at + need);
    data = bytes->data() + at;
    if (!dset::sys::PreadFully(fd, data + got, need - static_cast<size_t>(got), offset + got))
      return give_up();
  }
  memmove(data, data + fmt::kRecordLengthSize, static_cast<size_t>(n));
  bytes->resize(at + static_cast<size_t>(n));
  *length = n;
  return Body::kRead;
}

// Decodes the record whose length word is at `offset` through the file
// stream. The caller holds the lock.
int StreamRecord(DATASET *dataset, int32_t offset, OBJECT **out) {
  uint32_t word = 0;
  if (ReadWordAt(dataset->fd, offset, &word) != 0) return -1;
  const int32_t length = static_cast<int32_t>(word);
  // The stream starts at the descriptor's offset: the record body.
  if (dset::sys::calls.lseek(dataset->fd, off_t{offset} + fmt::kRecordLengthSize, SEEK_SET) < 0)
    return -1;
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

// The offset of the chosen version of the entry's record; 0 (the file
// marked inconsistent) when the entry has none.
int32_t VersionOffset(const IENTRY *entry, int processed) {
  const int32_t offset = processed ? entry->newest : entry->oldest;
  if (offset == 0) ds_corrupt();
  return offset;
}

// Decodes the chosen version of the entry's record into *out (null on
// failure, with nothing left allocated). The caller holds the lock.
int DecodeRecord(DATASET *dataset, const IENTRY *entry, int processed, OBJECT **out) {
  *out = nullptr;
  const int32_t offset = VersionOffset(entry, processed);
  if (offset == 0) return -1;
  m_record.clear();
  int32_t length = 0;
  if (ReadBody(dataset->fd, offset, &m_record, &length) == Body::kStream)
    return StreamRecord(dataset, offset, out);
  return dset::codec::DecodeObject(m_record.data(), length, dataset->unknown_field_response, out)
             ? 0
             : -1;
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
  if (!lock.held()) return -1;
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
  if (!lock.held()) return -1;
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
  if (!lock.held()) return nullptr;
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
  if (!lock.held()) return -1;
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
  if (!lock.held()) return -1;
  DSETHDR header;
  if (read_dsethdr(dataset->fd, &header) != 0) return -1;
  return header.nrecords == INT32_MAX ? ds_corrupt() : header.nrecords + 1;  // no next number
}

namespace dset::store {

namespace {
// What one batch reads at most, past its first record.
constexpr size_t kBatchBytes = 1 << 20;
}  // namespace

int RecordBatch::Fetch(DATASET *dataset, const int *records, int count, int processed) {
  dataset_ = dataset;
  processed_ = processed;
  items_.clear();
  bytes_.clear();
  if (count <= 0) return 0;
  // While the lock is held no commit reaches the file, so every record of
  // the run is read as read_object would read it at this moment, and a
  // block of the index read once holds for the whole run.
  HeaderLockGuard lock(dataset);
  DSETHDR header;
  if (!lock.held() || ReadHeader(dataset, &header) != 0) {
    items_.push_back(Item{Kind::kMissing, records[0], 0, 0, dataset_errno});
    return 1;
  }
  INDEX_PAGE *page = nullptr;
  int page_number = -1;  // the block `page` holds, read under this lock
  for (int i = 0; i < count; ++i) {
    if (i > 0 && bytes_.size() >= kBatchBytes) break;
    const int record = records[i];
    IENTRY *entry = nullptr;
    const int number = (record - 1) / fmt::kEntriesPerBlock;
    if (record >= 1 && record <= header.nrecords && number == page_number) {
      entry = &page->block.entries[(record - 1) % fmt::kEntriesPerBlock];
    } else {
      page_number = -1;
      if (get_index_page_nolock(dataset, record, &entry, &page, &header) != 0) {
        items_.push_back(Item{Kind::kMissing, record, 0, 0, dataset_errno});
        continue;
      }
      page_number = number;
    }
    const int32_t offset = VersionOffset(entry, processed);
    if (offset == 0) {
      items_.push_back(Item{Kind::kMissing, record, 0, 0, dataset_errno});
      continue;
    }
    const size_t at = bytes_.size();
    int32_t length = 0;
    if (ReadBody(dataset->fd, offset, &bytes_, &length) == Body::kStream) {
      // Read at its own moment, by read_object; the run ends before it.
      if (i > 0) break;
      items_.push_back(Item{Kind::kRead, record, 0, 0, 0});
      break;
    }
    items_.push_back(Item{Kind::kBytes, record, at, length, 0});
  }
  return static_cast<int>(items_.size());
}

OBJECT *RecordBatch::Take(int i) {
  if (i < 0 || static_cast<size_t>(i) >= items_.size()) return nullptr;
  const Item &item = items_[static_cast<size_t>(i)];
  switch (item.kind) {
    case Kind::kMissing:
      dataset_errno = item.error;
      return nullptr;
    case Kind::kRead:
      return read_object(dataset_, item.record, processed_);
    case Kind::kBytes:
      break;
  }
  OBJECT *object = nullptr;
  dset::codec::DecodeObject(bytes_.data() + item.at, item.length,
                            dataset_->unknown_field_response, &object);
  return object;
}

}  // namespace dset::store
