// Space allocation: the free list, its cache in the header, and growth of
// the file at its end.
//
// The free list is a ring of FREEHDRs in ascending offset order through the
// list head at free_p; the cache names up to 32 of its members. Both change
// only through the caller's header copy and FREEHDR segments of the open
// transaction, and every FREEHDR is read through ds_read, so a second
// allocation or release in one transaction sees what the first did.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dataset/dataset_int.h"
#include "dataset/format.h"

namespace {

using dset::format::kFreeCacheEntries;

// A free block's remainder must hold at least this many bytes to stay in
// the list after a split; smaller remainders are left unreferenced.
constexpr int32_t kMinSplitRemainder = 20;
// Largest size the file may reach.
constexpr uint32_t kMaxFileSize = 2147483647u;

// The FREEHDR at `offset`, or false when it cannot be read (the offset lies
// outside the file of a damaged dataset).
bool ReadFree(int fd, int32_t offset, FREEHDR *out) { return read_freehdr(fd, offset, out) == 0; }

// Grows the file by n bytes at once (outside the transaction) and answers
// the old end, or -1.
int32_t GrowFile(int fd, int32_t n) {
  const off_t end = dset::sys::calls.lseek(fd, 0, SEEK_END);
  if (end < 0 || end > static_cast<off_t>(kMaxFileSize)) return -1;
  const uint32_t new_end = static_cast<uint32_t>(end) + static_cast<uint32_t>(n);
  if (new_end > kMaxFileSize) return -1;
  if (dset::sys::calls.lseek(fd, static_cast<off_t>(new_end) - 1, SEEK_SET) < 0) return -1;
  const char zero = 0;
  if (dset::sys::WriteFully(fd, &zero, 1) != 1) return -1;
  return static_cast<int32_t>(end);
}

}  // namespace

int allocate(int fd, DSETHDR *header, int n) {
  FREE_CACHE *cache = header->cache;
  int chosen = -1;
  int32_t block = 0;
  FREEHDR hdr{};

  for (int i = 0; i < kFreeCacheEntries; ++i) {
    if (cache[i].size > 0 && cache[i].size >= n) {
      chosen = i;
      break;
    }
  }
  if (chosen >= 0) {
    block = cache[chosen].offset;
    FREEHDR forw{}, back{};
    if (!ReadFree(fd, block, &hdr) || !ReadFree(fd, hdr.forw_p, &forw) ||
        !ReadFree(fd, hdr.back_p, &back)) {
      return -1;
    }
    if (forw.back_p != block || back.forw_p != block) {
      std::fputs("LIB allocate(): free list error\n", stderr);
      std::fflush(stderr);
      std::abort();
    }
    // A cache entry that claims more than its block holds (a damaged file)
    // must not hand out bytes in front of the block: fall back to the walk.
    if (hdr.size < n) chosen = -1;
  }

  bool found = chosen >= 0;
  if (!found) {
    int32_t current = header->free_p;
    for (;;) {
      if (!ReadFree(fd, current, &hdr)) return -1;
      if (hdr.size >= n) {
        block = current;
        found = true;
        break;
      }
      if (hdr.forw_p <= current) break;  // wrapped back to the list head
      current = hdr.forw_p;
    }
  }
  if (!found) return GrowFile(fd, n);

  const int32_t remainder = hdr.size - n;
  if (remainder >= kMinSplitRemainder) {
    // Hand out the tail: the block keeps its place, links and cache entry.
    hdr.size = remainder;
    write_freehdr(block, &hdr);
  } else if (hdr.forw_p == hdr.back_p) {
    FREEHDR only{};
    if (!ReadFree(fd, hdr.forw_p, &only)) return -1;
    only.forw_p = hdr.forw_p;
    only.back_p = hdr.forw_p;
    write_freehdr(hdr.forw_p, &only);
  } else {
    FREEHDR forw{}, back{};
    if (!ReadFree(fd, hdr.forw_p, &forw) || !ReadFree(fd, hdr.back_p, &back)) return -1;
    forw.back_p = hdr.back_p;
    back.forw_p = hdr.forw_p;
    write_freehdr(hdr.forw_p, &forw);
    write_freehdr(hdr.back_p, &back);
  }
  if (chosen >= 0) cache[chosen].size = remainder > kMinSplitRemainder ? remainder : 0;
  return block + remainder;
}

int release(int fd, DSETHDR *header, int offset, int size) {
  FREE_CACHE *cache = header->cache;
  const int32_t o = offset;
  const int32_t z = size;

  // P: the last member below the range (the list head when there is none);
  // N: the member after P. When N is P, both name one in-memory copy.
  int32_t p = header->free_p;
  FREEHDR p_hdr{};
  if (read_freehdr(fd, p, &p_hdr) != 0) return -1;
  while (p_hdr.forw_p > p && p_hdr.forw_p < o) {
    p = p_hdr.forw_p;
    if (read_freehdr(fd, p, &p_hdr) != 0) return -1;
  }
  int32_t n = p_hdr.forw_p;
  FREEHDR n_own{};
  FREEHDR *n_hdr = &p_hdr;
  if (n != p) {
    if (read_freehdr(fd, n, &n_own) != 0) return -1;
    n_hdr = &n_own;
  }

  // The member after N, for the merges that take N out of the ring; read
  // before anything changes so that a failed read leaves the cache alone.
  auto member_after_n = [&](FREEHDR *storage, FREEHDR **out) -> bool {
    const int32_t n2 = n_hdr->forw_p;
    if (n2 == p) {
      *out = &p_hdr;
      return true;
    }
    *out = storage;
    return read_freehdr(fd, n2, storage) == 0;
  };

  FREEHDR new_hdr{};
  bool write_new = false;
  FREEHDR n2_own{};

  if (p + p_hdr.size == o) {
    // Backward merge; a range right behind the list head joins nothing.
    if (p != header->free_p) {
      const bool reaches_n = n != p && p + p_hdr.size + z == n;
      if (reaches_n) {
        FREEHDR *n2_hdr = nullptr;
        if (!member_after_n(&n2_own, &n2_hdr)) return -1;
        const int32_t n2 = n_hdr->forw_p;
        p_hdr.size += z;
        cache_modify(cache, n, 0, 0);
        p_hdr.size += n_hdr->size;
        n2_hdr->back_p = p;
        p_hdr.forw_p = n2;
        n = n2;
        n_hdr = n2_hdr;
      } else {
        p_hdr.size += z;
      }
      cache_modify(cache, p, p, p_hdr.size);
    }
  } else if (o + z == n && n != header->free_p) {
    // Forward merge: a block at the range's offset takes N's place.
    FREEHDR *n2_hdr = nullptr;
    if (!member_after_n(&n2_own, &n2_hdr)) return -1;
    const int32_t n2 = n_hdr->forw_p;
    new_hdr.size = z + n_hdr->size;
    cache_modify(cache, n, o, new_hdr.size);
    new_hdr.back_p = p;
    new_hdr.forw_p = n2;
    p_hdr.forw_p = o;
    n2_hdr->back_p = o;
    n = n2;
    n_hdr = n2_hdr;
    write_new = true;
  } else {
    // Insertion between P and N.
    new_hdr.forw_p = n;
    new_hdr.back_p = p;
    new_hdr.size = z;
    p_hdr.forw_p = o;
    n_hdr->back_p = o;
    cache_insert(cache, o, z);
    write_new = true;
  }

  write_freehdr(p, &p_hdr);
  if (write_new) write_freehdr(o, &new_hdr);
  if (n_hdr != &p_hdr) write_freehdr(n, n_hdr);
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
  wait_for_header_lock(dataset);
  DSETHDR header{};
  if (read_dsethdr(dataset->fd, &header) == 0) {
    for (int i = 0; i < kFreeCacheEntries; ++i) {
      header.cache[i].offset = 0;
      header.cache[i].size = 0;
    }
    write_dsethdr(&header);
  }
  end_transaction(dataset->fd);
  release_header_lock(dataset);
}
