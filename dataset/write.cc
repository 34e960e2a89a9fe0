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

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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
  index_page_changed(dataset, page);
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

// Whether the record before [offset, offset + size), whose version starts
// at `before` (-1: none), runs into it; as the end of MeetsAVersion.
static int RunsInto(const DATASET *dataset, const DSETHDR *header, int64_t before,
                    int64_t offset) {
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
  return RunsInto(dataset, header, before, offset);
}

// Space just handed out that must not be used: 0 when it is free to use,
// else -1 (DS_INCONSISTENT when it holds an index block or a version).
int check_handed_out_walk(const DATASET *dataset, const DSETHDR *header, int64_t offset,
                          int64_t size) {
  if (MeetsIndexChain(dataset, offset, size)) return ds_corrupt();
  return MeetsAVersion(dataset, header, offset, size) == 0 ? 0 : -1;
}

namespace {

// The chain's block offsets and the versions its entries refer to, sorted,
// for the handle of the open batch: a batch of n writes would otherwise
// walk the whole chain n times. Each page's share is remembered, so that a
// page read or changed since the last check (index_page_changed) replaces
// only the offsets that differ; pages the cache no longer knows leave, new
// ones join, and a change of the record count re-counts the pages it
// moves across. The copies answer exactly what the walk would.
class UsedSpace {
 public:
  void Begin(const DATASET *dataset) {
    *this = UsedSpace{};
    dataset_ = dataset;
  }
  void End() { *this = UsedSpace{}; }
  bool For(const DATASET *dataset) const { return dataset_ != nullptr && dataset_ == dataset; }

  void Changed(const INDEX_PAGE *page) {
    if (!built_) return;
    // A long run of reads in the batch: built again at the next check.
    if (touched_.size() >= kMostTouched) {
      built_ = false;
      touched_.clear();
      return;
    }
    touched_.push_back(page->number);
  }

  int Check(const DSETHDR *header, int64_t offset, int64_t size) {
    Sync(header);
    // A block [b, b + IBLOCK_ALLOC) meets the range when b lies in
    // (offset - IBLOCK_ALLOC, offset + size).
    auto b = std::lower_bound(blocks_.begin(), blocks_.end(), offset - IBLOCK_ALLOC + 1,
                              [](int32_t v, int64_t x) { return v < x; });
    if (b != blocks_.end() && *b < offset + size) return ds_corrupt();
    auto v = std::lower_bound(versions_.begin(), versions_.end(), offset,
                              [](int32_t x, int64_t o) { return x < o; });
    if (v != versions_.end() && *v < offset + size) {
      ds_corrupt();
      return -1;
    }
    const int64_t before = v == versions_.begin() ? -1 : *std::prev(v);
    return RunsInto(dataset_, header, before, offset) == 0 ? 0 : -1;
  }

 private:
  static constexpr size_t kMostTouched = 4096;
  static constexpr int kSlots = 2 * kEntriesPerBlock;
  struct Share {
    int32_t offset = 0;
    std::array<int32_t, kSlots> versions{};  // 0: none counted
  };

  static void Insert(std::vector<int32_t> &v, int32_t x) {
    v.insert(std::upper_bound(v.begin(), v.end(), x), x);
  }
  static void Erase(std::vector<int32_t> &v, int32_t x) {
    auto it = std::lower_bound(v.begin(), v.end(), x);
    if (it != v.end() && *it == x) v.erase(it);
  }

  // The versions of page i that the walk counts under the record count.
  std::array<int32_t, kSlots> Counted(int32_t i) const {
    std::array<int32_t, kSlots> out{};
    const INDEX_PAGE *page = dataset_->index_cache.pages[i];
    for (int e = 0; e < kEntriesPerBlock; ++e) {
      if (int64_t{i} * kEntriesPerBlock + e >= nrecords_) break;
      // Offsets below 1 never meet space the allocator hands out.
      out[2 * e] = std::max(page->block.entries[e].oldest, 0);
      out[2 * e + 1] = std::max(page->block.entries[e].newest, 0);
    }
    return out;
  }

  void Refresh(int32_t i) {
    Share &share = shares_[static_cast<size_t>(i)];
    const INDEX_PAGE *page = dataset_->index_cache.pages[i];
    if (page->offset != share.offset) {
      Erase(blocks_, share.offset);
      Insert(blocks_, page->offset);
      share.offset = page->offset;
    }
    const std::array<int32_t, kSlots> now = Counted(i);
    for (int k = 0; k < kSlots; ++k) {
      if (now[k] == share.versions[k]) continue;
      if (share.versions[k] != 0) Erase(versions_, share.versions[k]);
      if (now[k] != 0) Insert(versions_, now[k]);
      share.versions[k] = now[k];
    }
  }

  void Build(const DSETHDR *header) {
    const INDEX_CACHE &c = dataset_->index_cache;
    nrecords_ = header->nrecords;
    shares_.assign(static_cast<size_t>(c.known), Share{});
    blocks_.clear();
    versions_.clear();
    for (int32_t i = 0; i < c.known; ++i) {
      Share &share = shares_[static_cast<size_t>(i)];
      share.offset = c.pages[i]->offset;
      share.versions = Counted(i);
      blocks_.push_back(share.offset);
      for (const int32_t x : share.versions)
        if (x != 0) versions_.push_back(x);
    }
    std::sort(blocks_.begin(), blocks_.end());
    std::sort(versions_.begin(), versions_.end());
    touched_.clear();
    built_ = true;
  }

  void Sync(const DSETHDR *header) {
    if (!built_) return Build(header);
    const INDEX_CACHE &c = dataset_->index_cache;
    while (shares_.size() > static_cast<size_t>(c.known)) {
      const Share &gone = shares_.back();
      Erase(blocks_, gone.offset);
      for (const int32_t x : gone.versions)
        if (x != 0) Erase(versions_, x);
      shares_.pop_back();
    }
    if (header->nrecords != nrecords_) {
      const int64_t lo = std::max<int64_t>(0, std::min(header->nrecords, nrecords_));
      const int64_t hi = std::max(header->nrecords, nrecords_);
      nrecords_ = header->nrecords;
      for (int64_t p = lo / kEntriesPerBlock; p <= (hi - 1) / kEntriesPerBlock && hi > 0; ++p)
        if (p < static_cast<int64_t>(shares_.size())) touched_.push_back(static_cast<int32_t>(p));
    }
    std::sort(touched_.begin(), touched_.end());
    touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
    for (const int32_t i : touched_)
      if (i >= 0 && static_cast<size_t>(i) < shares_.size()) Refresh(i);
    touched_.clear();
    while (shares_.size() < static_cast<size_t>(c.known)) {
      const auto i = static_cast<int32_t>(shares_.size());
      shares_.push_back(Share{});
      shares_.back().offset = c.pages[i]->offset;
      Insert(blocks_, c.pages[i]->offset);
      Refresh(i);
    }
  }

  const DATASET *dataset_ = nullptr;
  bool built_ = false;
  int32_t nrecords_ = 0;
  std::vector<Share> shares_;      // shares_[i]: what page i added
  std::vector<int32_t> blocks_;    // the known pages' offsets, sorted
  std::vector<int32_t> versions_;  // the counted versions, sorted, with repeats
  std::vector<int32_t> touched_;   // pages read or changed since the last check
};

UsedSpace m_used;

}  // namespace

void used_space_begin(const DATASET *dataset) { m_used.Begin(dataset); }

void used_space_end(void) { m_used.End(); }

void index_page_changed(const DATASET *dataset, const INDEX_PAGE *page) {
  if (m_used.For(dataset)) m_used.Changed(page);
}

int check_handed_out(const DATASET *dataset, const DSETHDR *header, int64_t offset,
                     int64_t size) {
  if (m_used.For(dataset)) return m_used.Check(header, offset, size);
  return check_handed_out_walk(dataset, header, offset, size);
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
