// A handle's cache of its file's index chain: every operation on it, and
// the checksum that guards the cached blocks.
//
// A lookup must answer what reading the whole chain from the header at that
// moment would answer, also after another process's commit that reached
// the file only in part (an index block written, the header not). Reading
// the whole chain at every access would make a pass over the records
// quadratic, so the cache keeps the offsets of the chain's blocks while the
// header stays the same and reads again, at every lookup, the block that
// holds the entry. Only the last block's link changes without a new
// header (a block added by a commit whose header never arrived); a block's
// link is read again before the walk follows it.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dataset/dataset_int.h"
#include "util/message.h"

namespace {

// ---- The set of the known pages' offsets, to stop at a looping chain ----

uint32_t SlotOf(int32_t offset, int32_t slots) {
  return (static_cast<uint32_t>(offset) * 2654435761u) & static_cast<uint32_t>(slots - 1);
}

bool Seen(const INDEX_CACHE &c, int32_t offset) {
  if (c.seen_slots == 0) return false;
  for (uint32_t i = SlotOf(offset, c.seen_slots);; i = (i + 1) & (c.seen_slots - 1)) {
    if (c.seen[i] == 0) return false;
    if (c.seen[i] == offset) return true;
  }
}

// The table has room (ReserveSeen); offsets are positive, 0 marks a free slot.
void PutSeen(INDEX_CACHE &c, int32_t offset) {
  uint32_t i = SlotOf(offset, c.seen_slots);
  while (c.seen[i] != 0) i = (i + 1) & (c.seen_slots - 1);
  c.seen[i] = offset;
}

void RebuildSeen(INDEX_CACHE &c) {
  if (c.seen != nullptr) memset(c.seen, 0, sizeof(int32_t) * static_cast<size_t>(c.seen_slots));
  for (int32_t i = 0; i < c.known; ++i) PutSeen(c, c.pages[i]->offset);
}

// Room for one more offset, at most half the slots in use.
bool ReserveSeen(INDEX_CACHE &c) {
  if (2 * (int64_t{c.known} + 1) <= c.seen_slots) return true;
  const int32_t slots = c.seen_slots == 0 ? 64 : 2 * c.seen_slots;
  auto *seen = static_cast<int32_t *>(calloc(static_cast<size_t>(slots), sizeof(int32_t)));
  if (seen == nullptr) return false;
  free(c.seen);
  c.seen = seen;
  c.seen_slots = slots;
  RebuildSeen(c);
  return true;
}

// ---- Pages ----

// The page for block i (at most one past those allocated), allocated
// zeroed when new. Null when out of memory.
INDEX_PAGE *PageAt(DATASET *dataset, int32_t i) {
  INDEX_CACHE &c = dataset->index_cache;
  if (i < c.allocated) return c.pages[i];
  if (c.allocated == c.capacity) {
    const int32_t capacity = c.capacity == 0 ? 16 : 2 * c.capacity;
    auto *pages = static_cast<INDEX_PAGE **>(
        realloc(c.pages, sizeof(INDEX_PAGE *) * static_cast<size_t>(capacity)));
    if (pages == nullptr) return nullptr;
    c.pages = pages;
    c.capacity = capacity;
  }
  auto *page = static_cast<INDEX_PAGE *>(calloc(1, sizeof(INDEX_PAGE)));
  if (page == nullptr) return nullptr;
  page->number = c.allocated;
  c.pages[c.allocated++] = page;
  return page;
}

// Keeps the first n pages as the known part of the chain; the list through
// index_chain holds exactly them.
void KeepKnown(DATASET *dataset, int32_t n) {
  INDEX_CACHE &c = dataset->index_cache;
  dataset->index_chain = n > 0 ? c.pages[0] : nullptr;
  c.known = n;
  c.ended = n > 0 && c.pages[n - 1]->block.next == 0;
  if (n > 0) c.pages[n - 1]->next = nullptr;
  RebuildSeen(c);
}

void Store(const DATASET *dataset, INDEX_PAGE *page, int32_t offset, const IBLOCK &block) {
  page->offset = offset;
  page->block = block;
  page->checksum = ib_checksum(&page->block);
  index_page_changed(dataset, page);
}

// Reads known block i again. A changed link makes the blocks after it
// unknown.
int Reread(DATASET *dataset, int32_t i) {
  INDEX_CACHE &c = dataset->index_cache;
  INDEX_PAGE *page = c.pages[i];
  verify_indexblk(dataset, page);
  IBLOCK block;
  if (read_index_block(dataset->fd, page->offset, &block) != 0) {
    KeepKnown(dataset, i);
    return INDEX_DAMAGED;
  }
  const bool relinked = block.next != page->block.next;
  Store(dataset, page, page->offset, block);
  if (relinked) KeepKnown(dataset, i + 1);
  return INDEX_FOUND;
}

// What one lookup has learnt so far.
struct Walk {
  int64_t file_size = -1;  // fstat'ed when first needed
  int32_t fresh = -1;      // the block read during this lookup
};

// Finds and reads the block after the known ones.
int Extend(DATASET *dataset, Walk *walk) {
  INDEX_CACHE &c = dataset->index_cache;
  int32_t offset = c.header.index_p;
  if (c.known > 0) {
    // The link is taken as the file holds it now: a block may have been
    // added after the last one, or a link repaired after a failed walk.
    if (walk->fresh != c.known - 1) {
      if (const int r = Reread(dataset, c.known - 1); r != INDEX_FOUND) return r;
      walk->fresh = c.known - 1;
    }
    if (c.ended) return INDEX_SHORT;
    offset = c.pages[c.known - 1]->block.next;
  }
  if (offset == 0) return INDEX_SHORT;  // a header without a chain
  if (walk->file_size < 0) {
    struct stat st;
    if (dset::sys::calls.fstat(dataset->fd, &st) != 0) return INDEX_DAMAGED;
    walk->file_size = st.st_size;
  }
  // A block outside the file cannot be read; one seen before, or more
  // blocks than the file could hold, would have the walk go round forever.
  if (offset < 0 || offset + int64_t{IBLOCK_ALLOC} > walk->file_size) return INDEX_DAMAGED;
  if (Seen(c, offset) || c.known >= walk->file_size / IBLOCK_ALLOC) {
    ds_corrupt();
    return INDEX_DAMAGED;
  }
  if (!ReserveSeen(c)) return INDEX_DAMAGED;
  INDEX_PAGE *page = PageAt(dataset, c.known);
  if (page == nullptr) return INDEX_DAMAGED;
  IBLOCK block;
  if (read_index_block(dataset->fd, offset, &block) != 0) return INDEX_DAMAGED;
  Store(dataset, page, offset, block);
  if (c.known > 0)
    c.pages[c.known - 1]->next = page;
  else
    dataset->index_chain = page;
  page->next = nullptr;
  PutSeen(c, offset);
  c.known += 1;
  c.ended = block.next == 0;
  walk->fresh = c.known - 1;
  return INDEX_FOUND;
}

}  // namespace

int32_t ib_checksum(const IBLOCK *block) {
  uint32_t sum = static_cast<uint32_t>(block->next);
  for (const IENTRY &e : block->entries) {
    uint32_t name[dset::format::kNameSize / 4];
    memcpy(name, e.name, sizeof name);
    sum ^= static_cast<uint32_t>(e.vital);
    for (uint32_t w : name) sum ^= w;
    sum ^= static_cast<uint32_t>(e.oldest) ^ static_cast<uint32_t>(e.newest);
  }
  return static_cast<int32_t>(sum);
}

void verify_indexblk(const DATASET *dataset, const INDEX_PAGE *page) {
  if (ib_checksum(&page->block) == page->checksum) return;
  dset::util::Message(DSET_MSG_FATAL, dset::util::kStderr,
                      "LIB verify_indexblk(): Index block checksum mismatch on file %s\n",
                      dataset->name);
  abort();
}

void index_cache_sync(DATASET *dataset, const DSETHDR *header) {
  INDEX_CACHE &c = dataset->index_cache;
  if (c.valid && memcmp(&c.header, header, sizeof *header) == 0) return;
  c.header = *header;
  c.valid = 1;
  KeepKnown(dataset, 0);
}

int index_cache_page(DATASET *dataset, int number, INDEX_PAGE **page) {
  INDEX_CACHE &c = dataset->index_cache;
  if (number < 0 || !c.valid) return INDEX_SHORT;
  Walk walk;
  while (c.known <= number) {
    if (const int r = Extend(dataset, &walk); r != INDEX_FOUND) return r;
  }
  if (walk.fresh != number) {
    if (const int r = Reread(dataset, number); r != INDEX_FOUND) return r;
  }
  *page = c.pages[number];
  return INDEX_FOUND;
}

int index_cache_walk(DATASET *dataset) {
  INDEX_CACHE &c = dataset->index_cache;
  if (!c.valid) return -1;
  KeepKnown(dataset, 0);
  Walk walk;
  while (c.known == 0 || !c.ended) {
    // A header without a chain (index_p 0) is damage, as a short one is.
    if (const int r = Extend(dataset, &walk); r != INDEX_FOUND)
      return r == INDEX_SHORT ? ds_corrupt() : -1;
  }
  return 0;
}

int index_cache_complete(DATASET *dataset) {
  INDEX_CACHE &c = dataset->index_cache;
  if (!c.valid) return -1;
  Walk walk;
  while (c.known == 0 || !c.ended) {
    if (const int r = Extend(dataset, &walk); r != INDEX_FOUND)
      return r == INDEX_SHORT ? ds_corrupt() : -1;
  }
  return 0;
}

int refresh_index(DATASET *dataset, const DSETHDR *header) {
  index_cache_sync(dataset, header);
  return index_cache_walk(dataset);
}

int index_cache_append(DATASET *dataset, DSETHDR *header, INDEX_PAGE **page) {
  INDEX_CACHE &c = dataset->index_cache;
  if (c.known == 0 || !c.ended) return ds_corrupt();
  INDEX_PAGE *last = c.pages[c.known - 1];
  if (!ReserveSeen(c) || PageAt(dataset, c.known) == nullptr) return -1;
  const int32_t offset = allocate(dataset->fd, header, IBLOCK_ALLOC);
  if (offset == -1) return -1;
  // Checked before the block joins the chain, against the chain as it is.
  if (check_handed_out(dataset, header, offset, IBLOCK_ALLOC) != 0) return -1;
  INDEX_PAGE *added = c.pages[c.known];
  Store(dataset, added, offset, IBLOCK{});
  added->next = nullptr;
  last->block.next = offset;
  last->checksum = ib_checksum(&last->block);
  last->next = added;
  write_index_block(last->offset, &last->block);
  PutSeen(c, offset);
  c.known += 1;
  c.ended = 1;
  *page = added;
  return 0;
}

void index_cache_committed(DATASET *dataset, const DSETHDR *header) {
  INDEX_CACHE &c = dataset->index_cache;
  c.header = *header;
  c.valid = 1;
}

void index_cache_forget(DATASET *dataset) {
  INDEX_CACHE &c = dataset->index_cache;
  c.valid = 0;
  KeepKnown(dataset, 0);
}

void index_cache_free(DATASET *dataset) {
  INDEX_CACHE &c = dataset->index_cache;
  for (int32_t i = 0; i < c.allocated; ++i) free(c.pages[i]);
  free(c.pages);
  free(c.seen);
  c = INDEX_CACHE{};
  dataset->index_chain = nullptr;
}
