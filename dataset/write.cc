// Writing: new records, new raw and processed versions, dropping a
// processed version, and the dataset's identity texts.
//
// Each operation is one transaction under the exclusive header lock: read
// the header, allocate, record the length word and the OBJECT, update the
// entry in the handle's cached chain and write its block, write the header
// last, commit. Records are never rewritten in place; a replaced version's
// space is released in the same transaction unless the entry's other offset
// still refers to it.
#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <dset/vital.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dataset/dataset_int.h"
#include "dataset/format.h"

namespace {

using dset::format::kEntriesPerBlock;
using dset::format::kNameSize;
using dset::format::kRecordLengthSize;

constexpr int kWriteObjectTxn = 4704;  // header, length word, 2 index blocks, 7 free-list headers
constexpr int kResetObjectTxn = 2856;  // header, 1 index block, 3 free-list headers
constexpr int kIdentityTxn = 1024;     // header
constexpr int kMaxText = 79;           // identity and comment, without the NUL

constexpr int32_t kRegionNameField = AID_region_name;

// The entry's name: AID_region_name's text, at most 15 characters, NUL-padded.
// Only the field's own elements are read, so a short or unterminated text
// is never over-read; an OBJECT without the field gets an empty name.
void CopyRegionName(OBJECT *object, char name[kNameSize]) {
  std::memset(name, 0, kNameSize);
  int32_t count = 0;
  char *text = nullptr;
  if (obj_get_char_array(object, kRegionNameField, &count, &text) != 0 || text == nullptr) return;
  const int32_t limit = count < kNameSize - 1 ? count : kNameSize - 1;
  for (int32_t i = 0; i < limit && text[i] != '\0'; ++i) name[i] = text[i];
}

// Records the block of `page` as a segment and makes its cached copy
// current: new checksum, header generation raised and taken by the handle.
void WritePage(DATASET *dataset, DSETHDR *header, INDEX_PAGE *page) {
  write_index_block(page->offset, &page->block);
  page->checksum = ib_checksum(&page->block);
  header->generation += 1;
  dataset->generation = static_cast<int32_t>(header->generation);
}

// Writes the header last and commits (nothing when `abandoned`). The cache
// takes a committed header as the file's; after a failure nothing it holds
// is trusted, since the file may hold part of the transaction.
int CommitWithHeader(DATASET *dataset, DSETHDR *header, bool abandoned) {
  write_dsethdr(header);
  const bool committed = end_transaction(dataset->fd) == 0 && !abandoned;
  if (committed)
    index_cache_committed(dataset, header);
  else
    index_cache_forget(dataset);
  return committed ? 0 : -1;
}

// Ends the open transaction without writing anything.
void DiscardTransaction() {
  abandon_transaction();
  end_transaction(-1);
}

}  // namespace

// True when [offset, offset + size) meets a block of the handle's chain as
// last read: space handed out there would overwrite the index (a free list
// that claims an index block).
static bool MeetsIndexChain(const DATASET *dataset, int64_t offset, int64_t size) {
  for (const INDEX_PAGE *page = dataset->index_chain; page != nullptr; page = page->next) {
    if (page->offset < offset + size && offset < int64_t{page->offset} + IBLOCK_ALLOC) return true;
    if (page->block.next == 0) break;
  }
  return false;
}

// Whether [offset, offset + size), just handed out by the allocator, holds
// bytes of a version the index refers to: a version starts inside it, or
// the last version starting before it runs into it. The offsets come from
// the handle's chain in memory; one length word is read. A free block whose
// size was damaged (and not caught by its cache entry) would otherwise hand
// out the start of the record after it. 1: it does (DS_INCONSISTENT set);
// 0: it does not; -1: the length word could not be read.
static int MeetsAVersion(const DATASET *dataset, const DSETHDR *header, int64_t offset,
                         int64_t size) {
  int64_t before = -1;  // the last version starting below the range
  int record = 0;
  for (const INDEX_PAGE *page = dataset->index_chain; page != nullptr && record < header->nrecords;
       page = page->next) {
    for (int e = 0; e < kEntriesPerBlock && record < header->nrecords; ++e, ++record) {
      for (const int32_t version : {page->block.entries[e].oldest, page->block.entries[e].newest}) {
        if (version == 0) continue;
        if (version >= offset && version < offset + size) {
          ds_corrupt();
          return 1;
        }
        if (version < offset && version > before) before = version;
      }
    }
    if (page->block.next == 0) break;
  }
  if (before < 0) return 0;
  int32_t length = 0;
  switch (read_record_length(dataset->fd, header, static_cast<int32_t>(before), &length)) {
    case 0:
      if (before + kRecordLengthSize + length <= offset) return 0;
      ds_corrupt();
      return 1;
    case -1:
      return 0;  // a version that cannot be a record is damaged itself
    default:
      return -1;
  }
}

// Space just handed out that must not be used: 0 when it is free to use,
// else -1 (DS_INCONSISTENT when it holds an index block or a version).
int check_handed_out(const DATASET *dataset, const DSETHDR *header, int64_t offset,
                     int64_t size) {
  if (MeetsIndexChain(dataset, offset, size)) return ds_corrupt();
  return MeetsAVersion(dataset, header, offset, size) == 0 ? 0 : -1;
}

// The entry of a new record: vital information, name, both offsets.
static void FillNewEntry(IENTRY *entry, OBJECT *object, int32_t record) {
  entry->vital = obj_determine_vital_info(object);
  CopyRegionName(object, entry->name);
  entry->oldest = record;
  entry->newest = record;
}

// Writes the block of `page`, whose `entry` has just been changed from
// `saved`, then releases [offset, offset + size): the block's segment comes
// before the release's FREEHDR segments, so a commit that stops between
// them never leaves a version the index still names in the free list.
// When the free list refuses the release, the entry, the block's checksum
// and the generations are put back as they were. 0 or -1.
static int WritePageThenRelease(DATASET *dataset, DSETHDR *header, INDEX_PAGE *page, IENTRY *entry,
                                const IENTRY &saved, int32_t offset, int32_t size) {
  const uint32_t saved_generation = header->generation;
  const int32_t saved_handle_generation = dataset->generation;
  WritePage(dataset, header, page);
  if (release(dataset->fd, header, offset, size) == 0) return 0;
  *entry = saved;
  page->checksum = ib_checksum(&page->block);
  header->generation = saved_generation;
  dataset->generation = saved_handle_generation;
  return -1;
}

// Points the entry at the new version `record` and writes its block, then
// releases the version it replaces unless the entry's other offset keeps
// it. The replaced version's range is checked first (read_record_length);
// a range that cannot be a record fails with DS_INCONSISTENT before
// anything changes, a release the free list refuses as in
// WritePageThenRelease.
static int ReplaceVersion(DATASET *dataset, DSETHDR *header, INDEX_PAGE *page, IENTRY *entry,
                          int32_t record, bool raw) {
  const int32_t old = raw ? entry->oldest : entry->newest;
  const int32_t other = raw ? entry->newest : entry->oldest;
  int32_t old_length = 0;
  if (old != other && read_record_length(dataset->fd, header, old, &old_length) != 0)
    return ds_corrupt();

  const IENTRY saved = *entry;
  if (raw) {
    entry->vital = (entry->vital & ~VITAL_PROCESSED) | VITAL_RAW;
    entry->oldest = record;
  } else {
    entry->vital = (entry->vital & ~VITAL_RAW) | VITAL_PROCESSED;
    entry->newest = record;
  }
  if (old == other) {
    WritePage(dataset, header, page);
    return 0;
  }
  return WritePageThenRelease(dataset, header, page, entry, saved, old,
                              old_length + kRecordLengthSize);
}

// The body of write_object between the header read and the header write.
// Answers 0, or -1 after putting the OBJECT's objno and version back as
// they were; the caller then abandons the transaction.
static int WriteObjectLocked(DATASET *dataset, DSETHDR *header, OBJECT *object, int length,
                             int new_record, int raw) {
  // A version needs an existing record: refuse before any space is taken,
  // so that nothing is written where no reader would look.
  if (!new_record && (object->objno < 1 || object->objno > header->nrecords)) {
    dataset_errno = DS_RANGE;
    return -1;
  }
  // A new record's number must fit the count.
  if (new_record && (header->nrecords < 0 || header->nrecords == INT32_MAX)) return ds_corrupt();

  // The chain is read before anything is pending: a damaged chain link
  // may point into the space the record is about to take.
  // A chain that cannot be read to its end is damage to a writer, whatever
  // code the walk left.
  const int errno_before = dataset_errno;
  dataset_errno = 0;
  index_cache_sync(dataset, header);
  if (index_cache_complete(dataset) != 0) return dataset_errno != 0 ? -1 : ds_corrupt();
  dataset_errno = errno_before;
  const int record = allocate(dataset->fd, header, length + kRecordLengthSize);
  if (record == -1) return -1;
  if (check_handed_out(dataset, header, record, int64_t{length} + kRecordLengthSize) != 0) return -1;

  if (new_record) {
    header->nrecords += 1;
    object->objno = header->nrecords;
    object->version = 0;
  } else {
    object->version += 1;
  }

  // Failures from here on put the numbering back: a new record's objno to
  // 0, a version's version as it was.
  const auto undo = [&] {
    if (new_record)
      object->objno = 0;
    else
      object->version -= 1;
    return -1;
  };

  write_length_word(record, length);
  create_obj_segment(record + kRecordLengthSize, object, length);

  // The block is read from the file again, so that what is written back
  // holds the entries as stored. Only the first record of a block adds it,
  // right after the chain; a record count that runs further than the chain
  // comes from a damaged header: the write is refused.
  const int target_page = (object->objno - 1) / kEntriesPerBlock;
  const int ientry = (object->objno - 1) % kEntriesPerBlock;
  INDEX_PAGE *page = nullptr;
  const int found = index_cache_page(dataset, target_page, &page);
  // The new block must be the one the chain lacks: a chain that ends
  // sooner (a header claiming more records than the index holds) would
  // file the record in another record's slot.
  if (found == INDEX_SHORT && new_record && ientry == 0 &&
      dataset->index_cache.known == target_page) {
    if (index_cache_append(dataset, header, &page) != 0) return undo();
  } else if (found == INDEX_SHORT) {
    ds_corrupt();
    return undo();
  } else if (found != INDEX_FOUND) {
    return undo();
  }
  IENTRY *entry = &page->block.entries[ientry];
  if (new_record) {
    FillNewEntry(entry, object, record);
    WritePage(dataset, header, page);
    return 0;
  }
  return ReplaceVersion(dataset, header, page, entry, record, raw) == 0 ? 0 : undo();
}

int write_object(DATASET *dataset, OBJECT *object, int new_record, int raw) {
  const int length = obj_calculate_xdr_size(object);
  if (length == -1) return -1;
  // With its length word the record must be a size the file can hold;
  // larger, the request would wrap to a negative byte count.
  if (length > INT32_MAX - kRecordLengthSize) return -1;
  if (begin_transaction(kWriteObjectTxn) != 0) return -1;
  HeaderLockGuard lock(dataset);
  if (!lock.held()) {
    DiscardTransaction();
    return -1;
  }

  int result = 0;
  DSETHDR header{};
  if (read_dsethdr(dataset->fd, &header) != 0) {
    result = -1;
  } else {
    index_cache_sync(dataset, &header);
    if (WriteObjectLocked(dataset, &header, object, length, new_record, raw) != 0) result = -1;
  }
  if (result != 0) abandon_transaction();
  return CommitWithHeader(dataset, &header, result != 0);
}

int write_new_object(DATASET *dataset, OBJECT *object) {
  if (object == nullptr) {
    DS_WARNING();
    return -1;
  }
  if (dataset->mode != DS_MODE_WRITE && dataset->mode != DS_MODE_CREATE) {
    dataset_errno = EACCES;
    return -1;
  }
  return write_object(dataset, object, 1, 0);
}

int write_new_raw_version(DATASET *dataset, OBJECT *object) {
  if (object == nullptr) {
    DS_WARNING();
    return -1;
  }
  if (dataset->mode != DS_MODE_WRITE && dataset->mode != DS_MODE_CREATE) {
    dataset_errno = EACCES;
    DS_WARNING();
    return -1;
  }
  return write_object(dataset, object, 0, 1);
}

int write_new_processed_version(DATASET *dataset, OBJECT *object) {
  if (object == nullptr) {
    DS_WARNING();
    return -1;
  }
  if (dataset->mode != DS_MODE_WRITE) {
    dataset_errno = EACCES;
    return -1;
  }
  return write_object(dataset, object, 0, 0);
}

// Points the entry's newest offset back at its raw version, writes the
// block, then releases the processed version. -1 with DS_INCONSISTENT
// when the processed version's range cannot be a record or the free list
// refuses it (then as in WritePageThenRelease).
static int DropProcessedVersion(DATASET *dataset, DSETHDR *header, INDEX_PAGE *page,
                                IENTRY *entry) {
  int32_t length = 0;
  if (read_record_length(dataset->fd, header, entry->newest, &length) != 0) return ds_corrupt();
  const IENTRY saved = *entry;
  entry->newest = entry->oldest;
  return WritePageThenRelease(dataset, header, page, entry, saved, saved.newest,
                              length + kRecordLengthSize);
}

int reset_object(DATASET *dataset, int record) {
  if (dataset->mode != DS_MODE_WRITE) {
    dataset_errno = EACCES;
    return -1;
  }
  if (begin_transaction(kResetObjectTxn) != 0) return -1;
  HeaderLockGuard lock(dataset);
  if (!lock.held()) {
    DiscardTransaction();
    return -1;
  }
  IENTRY *entry = nullptr;
  INDEX_PAGE *page = nullptr;
  DSETHDR header{};
  if (get_index_page_held(dataset, lock, record, &entry, &page, &header) != 0) {
    DiscardTransaction();
    return -1;
  }
  if (entry->oldest == entry->newest) {
    DiscardTransaction();  // a single version: nothing to drop
    return 0;
  }
  if (DropProcessedVersion(dataset, &header, page, entry) != 0) {
    abandon_transaction();
    CommitWithHeader(dataset, &header, true);
    return -1;
  }
  return CommitWithHeader(dataset, &header, false);
}

int add_dataset_identity(DATASET *dataset, const char *identity, const char *comment) {
  if (dataset->mode == DS_MODE_READ) {
    dataset_errno = EACCES;
    return -1;
  }
  if (begin_transaction(kIdentityTxn) != 0) return -1;
  HeaderLockGuard lock(dataset);
  if (!lock.held()) {
    DiscardTransaction();
    return -1;
  }
  DSETHDR header{};
  if (read_dsethdr(dataset->fd, &header) != 0) {
    DiscardTransaction();
    return -1;
  }
  index_cache_sync(dataset, &header);
  if (identity != nullptr && identity[0] != '\0') {
    const size_t n = strnlen(identity, kMaxText);
    std::memcpy(header.identity, identity, n);
    header.identity[n] = '\0';
  }
  if (comment != nullptr) {
    const size_t n = strnlen(comment, kMaxText + 1);
    if (n >= 1 && n <= static_cast<size_t>(kMaxText)) std::memcpy(header.comment, comment, n + 1);
  }
  return CommitWithHeader(dataset, &header, false);
}
