// Space allocation: the free list, its cache in the header, and space at
// the file's end (taken by the transaction, grown at its commit).
//
// The free list is a ring of FREEHDRs in ascending offset order through the
// list head at free_p; the cache names up to 32 of its members. Both change
// only through the caller's header copy and FREEHDR segments of the open
// transaction, and every FREEHDR is read through ds_read, so a second
// allocation or release in one transaction sees what the first did.
//
// Nothing read from the file is trusted: every member must lie in the
// record area and the file, end before its successor and link back to its
// predecessor, and every cache entry must match its block. A damaged list
// fails the call with DS_INCONSISTENT before anything is written; a cache
// entry left stale by a commit that stopped half-way is repaired.
#include <fcntl.h>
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

// A free block's remainder must hold at least this many bytes to stay in
// the list after a split; smaller remainders are left unreferenced.
constexpr int32_t kMinSplitRemainder = 20;
// Largest size the file may reach.
constexpr uint32_t kMaxFileSize = 2147483647u;

// What every member of the list is checked against, and whether a read
// failed (an I/O error, reported as such) rather than finding damage.
struct FreeList {
  int fd;
  const DSETHDR *header;
  int64_t first;  // first byte a member may start at
  int64_t end;    // size of the file
  bool io_error = false;

  bool IsHead(int64_t at) const { return at == header->free_p; }
};

bool OpenList(int fd, const DSETHDR *header, FreeList *list) {
  list->fd = fd;
  list->header = header;
  list->first = first_record_byte(header);
  list->end = dataset_file_size(fd);
  return list->end >= 0;
}

// The FREEHDR at `offset`; false when its 12 bytes are not wholly in the
// file (or lie in a record still to be encoded), or the read failed.
bool ReadFree(FreeList &list, int64_t offset, FREEHDR *out) {
  if (offset < 0 || offset + FREEHDR_ALLOC > list.end ||
      overlaps_pending_object(offset, FREEHDR_ALLOC)) {
    return false;
  }
  if (read_freehdr(list.fd, static_cast<int32_t>(offset), out) == 0) return true;
  list.io_error = true;
  return false;
}

// The list head: past the header and clear of the first index block,
// 12 bytes long, pointing at itself both ways or at members in the record
// area.
bool ReadHead(FreeList &list, FREEHDR *head) {
  const int64_t at = list.header->free_p;
  const int64_t index = list.header->index_p;
  if (at < DSETHDR_ALLOC || (at + FREEHDR_ALLOC > index && at < index + IBLOCK_ALLOC)) return false;
  if (!ReadFree(list, at, head) || head->size != FREEHDR_ALLOC) return false;
  const bool empty = list.IsHead(head->forw_p);
  if (empty != list.IsHead(head->back_p)) return false;
  return empty || (head->forw_p >= list.first && head->back_p >= list.first);
}

// A member other than the head: in the record area, at least a FREEHDR
// long, ending within the file and not after its successor begins, its
// predecessor below it.
bool MemberFits(const FreeList &list, int32_t at, const FREEHDR &h) {
  if (at < list.first || h.size < FREEHDR_ALLOC) return false;
  const int64_t end = int64_t{at} + h.size;
  if (end > list.end) return false;
  if (!list.IsHead(h.forw_p) && (h.forw_p < end || int64_t{h.forw_p} + FREEHDR_ALLOC > list.end))
    return false;
  return list.IsHead(h.back_p) || (h.back_p >= list.first && h.back_p < at);
}

// Reads the member that follows `prev` (whose forw_p is `at`) and checks
// it; the head answers with its own record. Its back link may be stale:
// a release whose commit stopped after linking a block in forward leaves
// the successor's back link behind. Walks therefore go by forward links
// alone and take a member's predecessor from the walk, which repairs the
// back link when the member is next written.
bool ReadNext(FreeList &list, int32_t prev, int32_t at, FREEHDR *out) {
  if (!ReadFree(list, at, out)) return false;
  if (list.IsHead(at)) return out->size == FREEHDR_ALLOC;
  if (!MemberFits(list, at, *out)) return false;
  out->back_p = prev;
  return true;
}

// Prints the allocator's message and records the damage; an I/O error is
// passed on as it is.
int Refuse(const FreeList &list, bool message) {
  if (list.io_error) return -1;
  if (message) {
    dset::util::Message(DSET_MSG_DIAGNOSTIC, dset::util::kStderr,
                        "LIB allocate(): free list error\n");
  }
  return ds_corrupt();
}

bool Overlaps(int64_t at, int64_t size, int64_t lo, int64_t hi) {
  return at < hi && lo < at + size;
}

// True when no block of the index chain and no version the index refers
// to meets [lo, hi). Used only when the list and the cache disagree about a
// block's size, to tell a commit that stopped half-way from damage.
bool HoldsNoRecord(FreeList &list, int64_t lo, int64_t hi) {
  const int32_t nrecords = list.header->nrecords;
  if (nrecords < 0) return false;
  const int64_t blocks =
      std::max<int64_t>(1, (int64_t{nrecords} + kEntriesPerBlock - 1) / kEntriesPerBlock);
  int32_t at = list.header->index_p;
  int64_t record = 0;
  for (int64_t k = 0; k < blocks && at != 0; ++k) {
    if (Overlaps(at, IBLOCK_ALLOC, lo, hi)) return false;
    if (at < 0 || int64_t{at} + IBLOCK_ALLOC > list.end ||
        overlaps_pending_object(at, IBLOCK_ALLOC)) {
      return false;
    }
    IBLOCK block;
    if (read_index_block(list.fd, at, &block) != 0) {
      list.io_error = true;
      return false;
    }
    for (int e = 0; e < kEntriesPerBlock && record < nrecords; ++e, ++record) {
      for (const int32_t version : {block.entries[e].oldest, block.entries[e].newest}) {
        if (version == 0) continue;
        int32_t length = 0;
        const int read = read_record_length(list.fd, list.header, version, &length);
        if (read == -2) {
          list.io_error = true;
          return false;
        }
        if (read != 0) {
          if (version >= lo && version < hi) return false;
          continue;
        }
        if (Overlaps(version, int64_t{length} + kRecordLengthSize, lo, hi)) return false;
      }
    }
    at = block.next;
  }
  return true;
}

// The cache size that names a block of `size` bytes: blocks of 20 bytes or
// fewer are not worth a cache entry.
int32_t CachedSize(int64_t size) {
  return size > kMinSplitRemainder ? static_cast<int32_t>(size) : 0;
}

constexpr int kNoCachedBlock = -1;
constexpr int kDamagedList = -2;

// The first cache entry of at least n bytes whose block is a member of the
// list, with the block's offset and FREEHDR; kNoCachedBlock, or
// kDamagedList. Entries that disagree with their blocks are repaired on
// the way: one that names no member is emptied, one that claims more than
// its block holds (a split whose commit stopped before the header) takes
// the block's size. A block larger than its entry is used only when no
// record or index block lies in it; otherwise the list is damaged.
int PickCached(FreeList &list, FREE_CACHE *cache, int n, int32_t *block, FREEHDR *hdr) {
  for (int i = 0; i < kFreeCacheEntries; ++i) {
    if (cache[i].size <= 0 || cache[i].size < n) continue;
    const int32_t at = cache[i].offset;
    FREEHDR h{}, forw{}, back{};
    const bool member = ReadFree(list, at, &h) && MemberFits(list, at, h) &&
                        ReadFree(list, h.forw_p, &forw) && ReadFree(list, h.back_p, &back) &&
                        forw.back_p == at && back.forw_p == at;
    if (list.io_error) return kDamagedList;
    if (!member) {
      cache[i].size = 0;
      continue;
    }
    if (h.size < cache[i].size) {
      cache[i].size = CachedSize(h.size);
      if (h.size < n) continue;
    } else if (h.size > cache[i].size) {
      if (!HoldsNoRecord(list, at, int64_t{at} + h.size)) return kDamagedList;
      cache[i].size = h.size;
    }
    *block = at;
    *hdr = h;
    return i;
  }
  return kNoCachedBlock;
}

enum class Walk { kFound, kNone, kDamaged };

// First fit in offset order from the list head, checking every member on
// the way.
Walk FirstFit(FreeList &list, const FREEHDR &head, int n, int32_t *block, FREEHDR *hdr) {
  int32_t prev = list.header->free_p;
  int32_t current = head.forw_p;
  // Members lie in increasing order and end before their successor, so the
  // walk moves forward through the file and ends.
  while (!list.IsHead(current)) {
    FREEHDR h{};
    if (!ReadNext(list, prev, current, &h)) return Walk::kDamaged;
    if (h.size >= n) {
      *block = current;
      *hdr = h;
      return Walk::kFound;
    }
    prev = current;
    current = h.forw_p;
  }
  return Walk::kNone;
}

// Takes n bytes at the end of the file and answers their offset, or -1.
// The file itself grows only when the transaction commits, after its
// journal (which records the old size) is safe: a rollback or a failed
// commit then cuts the space away again.
int32_t GrowFile(int fd, int32_t n) {
  const int64_t end = transaction_grow(fd, n);
  if (end < 0 || end + n > static_cast<int64_t>(kMaxFileSize)) return -1;
  return static_cast<int32_t>(end);
}

// Takes n bytes from the tail of the block at `block`: a remainder of 20
// bytes or more stays in the list, a smaller one leaves the list with the
// block. Answers the remainder, or -1 when a neighbour cannot be read.
int32_t TakeTail(FreeList &list, int32_t block, FREEHDR hdr, int n) {
  const int32_t remainder = hdr.size - n;
  if (remainder >= kMinSplitRemainder) {
    // The block keeps its place, links and cache entry.
    hdr.size = remainder;
    write_freehdr(block, &hdr);
    return remainder;
  }
  if (hdr.forw_p == hdr.back_p) {
    FREEHDR only{};
    if (!ReadFree(list, hdr.forw_p, &only)) return -1;
    only.forw_p = hdr.forw_p;
    only.back_p = hdr.forw_p;
    write_freehdr(hdr.forw_p, &only);
    return remainder;
  }
  FREEHDR forw{}, back{};
  if (!ReadFree(list, hdr.forw_p, &forw) || !ReadFree(list, hdr.back_p, &back)) return -1;
  forw.back_p = hdr.back_p;
  back.forw_p = hdr.forw_p;
  write_freehdr(hdr.forw_p, &forw);
  write_freehdr(hdr.back_p, &back);
  return remainder;
}

}  // namespace

int allocate(int fd, DSETHDR *header, int n) {
  if (n <= 0) return ds_corrupt();
  FreeList list{};
  if (!OpenList(fd, header, &list)) return -1;
  FREEHDR head{};
  if (!ReadHead(list, &head)) return Refuse(list, true);

  int32_t block = 0;
  FREEHDR hdr{};
  const int chosen = PickCached(list, header->cache, n, &block, &hdr);
  if (chosen == kDamagedList) return Refuse(list, true);
  if (chosen == kNoCachedBlock) {
    switch (FirstFit(list, head, n, &block, &hdr)) {
      case Walk::kDamaged:
        return Refuse(list, true);
      case Walk::kNone:
        return GrowFile(fd, n);
      case Walk::kFound:
        break;
    }
  }
  const int32_t remainder = TakeTail(list, block, hdr, n);
  if (remainder < 0) return Refuse(list, true);
  if (chosen >= 0) header->cache[chosen].size = remainder > kMinSplitRemainder ? remainder : 0;
  return block + remainder;
}

namespace {

// The members around a range to be freed: P, the last member below it
// (the list head when there is none), and N, the member after P. When N is
// P, both name one in-memory copy, P's.
struct Neighbours {
  int32_t p = 0;
  FREEHDR p_hdr{};
  int32_t n = 0;
  FREEHDR n_own{};
  FREEHDR *n_hdr = nullptr;
};

// Finds P and N for the range [o, o + z), checking every member passed and
// that the range lies in the record area, within the file and clear of
// both: a range that meets a free block is freed already.
bool FindNeighbours(FreeList &list, const FREEHDR &head, int32_t o, int32_t z, Neighbours *nb) {
  if (o < list.first || z < FREEHDR_ALLOC || int64_t{o} + z > list.end) return false;
  nb->p = list.header->free_p;
  nb->p_hdr = head;
  while (!list.IsHead(nb->p_hdr.forw_p) && nb->p_hdr.forw_p < o) {
    FREEHDR next{};
    if (!ReadNext(list, nb->p, nb->p_hdr.forw_p, &next)) return false;
    nb->p = nb->p_hdr.forw_p;
    nb->p_hdr = next;
  }
  nb->n = nb->p_hdr.forw_p;
  nb->n_hdr = &nb->p_hdr;
  if (nb->n != nb->p) {
    if (!ReadNext(list, nb->p, nb->n, &nb->n_own)) return false;
    nb->n_hdr = &nb->n_own;
  }
  if (!list.IsHead(nb->p) && int64_t{nb->p} + nb->p_hdr.size > o) return false;
  return list.IsHead(nb->n) || int64_t{o} + z <= nb->n;
}

// The member after N, for the merges that take N out of the ring: P's own
// copy when the ring closes there. Read before anything changes, so that a
// failure leaves the cache alone.
bool MemberAfterN(FreeList &list, Neighbours &nb, FREEHDR *storage, FREEHDR **out) {
  const int32_t n2 = nb.n_hdr->forw_p;
  if (n2 == nb.p) {
    *out = &nb.p_hdr;
    return true;
  }
  *out = storage;
  return ReadNext(list, nb.n, n2, storage);
}

// N leaves the ring: the member after it becomes N for the writes.
void UnlinkN(Neighbours &nb, FREEHDR *n2_hdr, int32_t linked_from) {
  const int32_t n2 = nb.n_hdr->forw_p;
  n2_hdr->back_p = linked_from;
  nb.n = n2;
  nb.n_hdr = n2_hdr;
}

}  // namespace

int release(int fd, DSETHDR *header, int offset, int size) {
  FREE_CACHE *cache = header->cache;
  const int32_t o = offset;
  const int32_t z = size;
  FreeList list{};
  if (!OpenList(fd, header, &list)) return -1;
  FREEHDR head{};
  Neighbours nb;
  if (!ReadHead(list, &head) || !FindNeighbours(list, head, o, z, &nb)) return Refuse(list, false);

  FREEHDR new_hdr{};
  bool write_new = false;
  FREEHDR n2_own{};
  FREEHDR *n2_hdr = nullptr;

  if (int64_t{nb.p} + nb.p_hdr.size == o) {
    // Backward merge; a range right behind the list head joins nothing.
    if (!list.IsHead(nb.p)) {
      const bool reaches_n = nb.n != nb.p && int64_t{o} + z == nb.n && !list.IsHead(nb.n);
      if (reaches_n) {
        if (!MemberAfterN(list, nb, &n2_own, &n2_hdr)) return Refuse(list, false);
        nb.p_hdr.size += z;
        cache_modify(cache, nb.n, 0, 0);
        nb.p_hdr.size += nb.n_hdr->size;
        nb.p_hdr.forw_p = nb.n_hdr->forw_p;
        UnlinkN(nb, n2_hdr, nb.p);
      } else {
        nb.p_hdr.size += z;
      }
      cache_modify(cache, nb.p, nb.p, nb.p_hdr.size);
    }
  } else if (int64_t{o} + z == nb.n && !list.IsHead(nb.n)) {
    // Forward merge: a block at the range's offset takes N's place.
    if (!MemberAfterN(list, nb, &n2_own, &n2_hdr)) return Refuse(list, false);
    new_hdr.size = z + nb.n_hdr->size;
    cache_modify(cache, nb.n, o, new_hdr.size);
    new_hdr.back_p = nb.p;
    new_hdr.forw_p = nb.n_hdr->forw_p;
    nb.p_hdr.forw_p = o;
    UnlinkN(nb, n2_hdr, o);
    write_new = true;
  } else {
    // Insertion between P and N.
    new_hdr.forw_p = nb.n;
    new_hdr.back_p = nb.p;
    new_hdr.size = z;
    nb.p_hdr.forw_p = o;
    nb.n_hdr->back_p = o;
    cache_insert(cache, o, z);
    write_new = true;
  }

  // The new block first, then the link to it, then the successor's back
  // link: a commit that stops after any of these leaves the forward chain
  // whole (at worst the block unreachable, or one stale back link).
  if (write_new) write_freehdr(o, &new_hdr);
  write_freehdr(nb.p, &nb.p_hdr);
  if (nb.n_hdr != &nb.p_hdr) write_freehdr(nb.n, nb.n_hdr);
  return 0;
}

void cache_modify(FREE_CACHE *cache, int key, int offset, int size) {
  // An empty entry keeps the offset it last named, so the key may also sit
  // in an empty entry ahead of the one in use for that block (an entry moved
  // by a forward merge onto a block that was once cached and taken whole).
  // Changing the empty one would leave the entry in use naming a block that
  // has been merged away, so the entry in use wins; an empty entry is
  // changed only when none in use has the key.
  int found = -1;
  for (int i = 0; i < kFreeCacheEntries; ++i) {
    if (cache[i].offset != key) continue;
    if (cache[i].size != 0) {
      found = i;
      break;
    }
    if (found < 0) found = i;
  }
  if (found >= 0) {
    cache[found].offset = offset;
    cache[found].size = size;
  }
}

void cache_insert(FREE_CACHE *cache, int offset, int size) {
  int smallest = 0;
  int32_t smallest_size = INT32_MAX;
  for (int i = 0; i < kFreeCacheEntries; ++i) {
    if (cache[i].size < smallest_size) {
      smallest_size = cache[i].size;
      smallest = i;
    }
  }
  if (smallest_size < size) {
    cache[smallest].offset = offset;
    cache[smallest].size = size;
  }
}

void clear_free_cache(DATASET *dataset) {
  if (dataset->mode == DS_MODE_READ) return;
  if (begin_transaction(DSETHDR_ALLOC) != 0) return;
  if (take_header_lock(dataset) != 0) {
    abandon_transaction();
    end_transaction(-1);
    return;
  }
  DSETHDR header{};
  if (read_dsethdr(dataset->fd, &header) == 0) {
    for (int i = 0; i < kFreeCacheEntries; ++i) {
      header.cache[i].offset = 0;
      header.cache[i].size = 0;
    }
    write_dsethdr(&header);
  }
  end_transaction(dataset->fd);
  give_header_lock(dataset);
}
