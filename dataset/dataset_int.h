// Internal interface of the dataset store, shared by the files of dataset/
// and their tests.
//
// Conventions inside the store:
//  - Offsets and sizes are signed 32-bit values, as in the file format.
//  - Functions answer 0 / -1 (XDR procedures 1 / 0) like the public API.
//  - Everything that reads the header, the free list or the index does so
//    under the header lock, through ds_read, so that pending segments of an
//    open transaction are seen.
//  - One process-wide transaction: begin_transaction, segments (block
//    writers, begin_segment/encode/end_segment, create_obj_segment), then
//    end_transaction on the file's descriptor.
#ifndef DSET_DATASET_DATASET_INT_H
#define DSET_DATASET_DATASET_INT_H

#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <rpc/types.h>
#include <rpc/xdr.h>
#include <sys/types.h>

#include <cstdint>
#include <span>

#include "dataset/format.h"
#include "util/sys.h"

// ---- Block records, in memory (host order, fields as on disk) ----

struct FREE_CACHE {
  int32_t offset;  // offset of a cached free block
  int32_t size;    // its size in bytes; 0 marks an unused slot
};

struct DSETHDR {
  int32_t magic;                                      // dset::format::kMagic
  int32_t version;                                    // format version
  uint32_t generation;                                // index generation
  int32_t free_p;                                     // offset of the free-list head
  int32_t index_p;                                    // offset of the first index block
  int32_t nrecords;                                   // highest record number given out
  FREE_CACHE cache[dset::format::kFreeCacheEntries];  // free-space cache
  char identity[dset::format::kTextSize];             // NUL-terminated identity text
  char comment[dset::format::kTextSize];              // NUL-terminated dataset comment
  int32_t spare[dset::format::kSpareWords];           // reserved, written as zero
};

struct FREEHDR {
  int32_t forw_p;  // next free block in ascending order (or the list head)
  int32_t back_p;  // previous free block (the head: the last block)
  int32_t size;    // bytes of the whole free block, this header included
};

struct IENTRY {
  int32_t vital;                       // vital-information flags
  char name[dset::format::kNameSize];  // NUL-padded record name
  int32_t oldest;                      // offset of the raw version
  int32_t newest;                      // offset of the processed version
};

struct IBLOCK {
  int32_t next;  // offset of the next index block; 0 for the last
  IENTRY entries[dset::format::kEntriesPerBlock];
};

// The cached copy of one index block of a handle's chain.
struct INDEX_PAGE {
  INDEX_PAGE *next;  // the next block's copy, or null
  int32_t offset;    // file offset of this block
  int32_t checksum;  // ib_checksum(&block) as last read or written
  IBLOCK block;      // the decoded block
};

// An open dataset. Allocated as a Queue element linked into the registry.
struct DATASET {
  int fd;                      // descriptor, close-on-exec
  int mode;                    // DS_MODE_*
  int unknown_field_response;  // given at open, passed to every decode
  int lock_depth;              // header lock nesting, 0 = not held
  char name[256];              // absolute file name
  int32_t generation;          // index generation this handle last wrote
  INDEX_PAGE *index_chain;     // first cached index block, or null
  uint32_t chain_generation;   // header generation of the last complete walk
  int chain_pages;             //   the pages it read; 0: none since a failure
  INDEX_PAGE *last_page;       // page of the last lookup, or null
  int last_page_number;        //   its place in the chain, from 0
  dev_t device;                // the file's identity, to refuse a second
  ino_t inode;                 //   open under another name
};

// ---- Messages ----

// Prints "Assertion failed: <text>, file dataset, line <line>", flushes the
// standard error stream and aborts.
[[noreturn]] void ds_assertion_failed(const char *text, int line);
#define DS_ASSERT(expr) ((expr) ? (void)0 : ds_assertion_failed(#expr, __LINE__))

// Prints the recoverable-fault line "Warning: error at line <line> in file:
// dataset" on the standard error stream.
void ds_warning(int line);
#define DS_WARNING() ds_warning(__LINE__)

// Records a damaged file structure (DS_INCONSISTENT); one place for a
// breakpoint. Returns -1 for the caller to pass on.
int ds_corrupt(void);

// ---- Handles and locks (handle.cc) ----

// 1 when the file's first word is the magic number, else 0.
int is_magic_number_correct(int fd);
// Takes the open lock of `mode` without waiting, 10 attempts one second
// apart. 0, or -1 with the platform's error number in errno (that of the
// last refusal when the lock stayed refused).
int lock_dataset_file(int fd, int mode);
// Adds FD_CLOEXEC. 0 or -1.
int set_close_on_exec_file_descriptor_flag(int fd);

// Tag: the header lock is already held (get_index_page succeeded).
struct AdoptHeaderLock {};

// Holds the header lock for a scope.
class HeaderLockGuard {
 public:
  explicit HeaderLockGuard(DATASET *dataset) : dataset_(dataset) { wait_for_header_lock(dataset_); }
  // Takes over a lock that is already held, to release it at scope end.
  HeaderLockGuard(DATASET *dataset, AdoptHeaderLock) : dataset_(dataset) {}
  ~HeaderLockGuard() {
    if (dataset_ != nullptr) release_header_lock(dataset_);
  }
  // Hands the held lock to the caller, who releases it.
  void Keep() { dataset_ = nullptr; }
  HeaderLockGuard(const HeaderLockGuard &) = delete;
  HeaderLockGuard &operator=(const HeaderLockGuard &) = delete;

 private:
  DATASET *dataset_;
};

// ---- Block records (format.cc) ----

bool_t xdr_FREE_CACHE(XDR *xdrs, FREE_CACHE *entry);
bool_t xdr_DSETHDR(XDR *xdrs, DSETHDR *header);
bool_t xdr_FREEHDR(XDR *xdrs, FREEHDR *freehdr);
bool_t xdr_IENTRY(XDR *xdrs, IENTRY *entry);
bool_t xdr_IBLOCK(XDR *xdrs, IBLOCK *block);

// Read and decode one record through ds_read (pending segments included).
// 0, or -1 when the read or the decode fails; dataset_errno is not touched.
int read_dsethdr(int fd, DSETHDR *header);
int read_index_block(int fd, int32_t offset, IBLOCK *block);
int read_freehdr(int fd, int32_t offset, FREEHDR *freehdr);

// Exclusive-or of the 449 words of the block (host order).
int32_t ib_checksum(const IBLOCK *block);
// Aborts with "LIB verify_indexblk(): Index block checksum mismatch on file
// <name>" unless the page's block still has its recorded checksum.
void verify_indexblk(const DATASET *dataset, const INDEX_PAGE *page);
// Brings the handle's cached chain in step with the file when the header's
// generation is greater than the handle's and differs from the one at which
// the chain was last read in full. The caller holds the header lock
// and passes the header it has just read. 0, or -1 when a block cannot be
// read (dataset_errno untouched) or the chain is damaged: a loop, an offset
// outside the file, or more blocks than the file could hold
// (DS_INCONSISTENT). The chain then keeps the blocks read so far.
int refresh_index(DATASET *dataset, const DSETHDR *header);
// refresh_index that also tells, in *current, how many pages from the first
// hold the file's blocks as of this call: the pages read now (also when the
// walk then failed on a later block; stale pages after a block whose next
// is 0 do not count), or the whole chain when it was current already.
int refresh_index_pages(DATASET *dataset, const DSETHDR *header, int *current);

// ---- Index and reading (index.cc) ----

// Reads the header into *header, refreshes the index and finds record
// `record`: *entry and *page point into the cached chain. On success returns
// 0 WITH THE HEADER LOCK HELD; the caller releases it. On failure (-1:
// DS_RANGE, DS_INCONSISTENT, or header/index unreadable) the lock is
// released.
int get_index_page(DATASET *dataset, int record, IENTRY **entry, INDEX_PAGE **page,
                   DSETHDR *header);
// The lookup alone, over a header and index the caller has read and
// refreshed under a header lock it holds. 0 or -1 (DS_RANGE,
// DS_INCONSISTENT).
int get_index_page_nolock(DATASET *dataset, int record, IENTRY **entry, INDEX_PAGE **page,
                          const DSETHDR *header);
// Derives VITAL_RAW / VITAL_PROCESSED from the entry's offsets, in place.
IENTRY *correct_vital(IENTRY *entry);

// ---- Transactions (txn.cc) ----

inline constexpr int kMaxSegments = 64;

// One pending write.
struct SEGMENT {
  int32_t seg_offset;  // file offset of the bytes
  int32_t seg_len;     // number of bytes
  char *seg_data;      // into the transaction's buffer; null for an OBJECT segment
  OBJECT *seg_obj;     // encoded at commit; null for a byte segment
};

// Opens a transaction with a buffer of `size` bytes, discarding one left
// open. 0, or -1 when the buffer cannot be allocated.
int begin_transaction(int size);
// Starts a byte segment at `offset`: whatever is encoded into
// segment_stream() until end_segment. Refused with a message at the 64-segment limit, which
// abandons the transaction.
void begin_segment(int32_t offset);
void end_segment(void);
// Records the OBJECT to be encoded at `offset` at commit, `length` bytes
// (obj_calculate_xdr_size). The OBJECT must stay alive and unchanged until
// end_transaction returns.
void create_obj_segment(int32_t offset, OBJECT *object, int32_t length);
// Marks the open transaction abandoned.
void abandon_transaction(void);
// The encoding stream of the open transaction, where a byte segment's
// bytes go between begin_segment and end_segment; null when none is open.
XDR *segment_stream(void);
// A byte segment holding one record length word.
void write_length_word(int32_t offset, int32_t length);
// The segments of the open transaction so far, in creation order (empty
// when none is open). Valid until the next segment call.
std::span<const SEGMENT> pending_segments(void);
// True between begin_transaction and the end or discard of the transaction.
bool transaction_open(void);
// Applies the segments to `fd` in creation order with signals blocked, then
// fsyncs, and closes the transaction. 0, or -1 when a segment did not reach
// the file (the segments after it are not applied), the fsync failed, or
// the signal mask could not be set (transaction still open); errno holds
// the first failure's reason. An abandoned transaction writes nothing and
// returns 0 (-1 when it was abandoned by the segment limit).
int end_transaction(int fd);

// Reads `size` bytes at `offset` into buffer with the pending segments laid
// over them, leaving the descriptor's offset just behind the range. 0, or -1
// when the range is not wholly in the file. Reading bytes of a pending
// OBJECT segment ends the process (status 1).
int ds_read(int fd, int32_t offset, void *buffer, int32_t size);

// Block writers: encode the record as a byte segment of the open
// transaction. Always 0; a block that does not fit the buffer is an
// assertion failure.
int write_dsethdr(DSETHDR *header);  // zeroes header->spare first
int write_index_block(int32_t offset, IBLOCK *block);
int write_freehdr(int32_t offset, FREEHDR *freehdr);

// Creates and lays out a new, empty dataset file (2832 bytes). Returns its
// read-write descriptor, or -1 (errno set): EEXIST when the path exists; a
// file whose layout could not be committed is removed again.
int create_dataset(const char *path);


/* ---- Writing (alloc, write, report) ---- */

// Space (alloc.cc). Both work in the caller's open transaction, under the
// header lock, on the header copy the caller read and writes back.

// Reserves n bytes: from the first cached block large enough, else the
// first free block large enough in offset order, else at the end of the
// file (grown at once, outside the transaction). A block keeps a remainder
// of 20 bytes or more and the caller gets its tail. Returns the offset, or
// -1 when the file cannot be grown (it would pass 2147483647 bytes) or a
// free-list header cannot be read.
int allocate(int fd, DSETHDR *header, int n);
// Frees `size` bytes at `offset`, merging with the free neighbours it
// touches, or linking it in offset order and offering it to the cache.
// 0, or -1 when a free-list header cannot be read: nothing is changed and
// the range is left unreferenced.
int release(int fd, DSETHDR *header, int offset, int size);
// Sets the cache entry whose offset is `key` to (offset, size): the first
// such entry in use, or, when none is, the first empty one.
void cache_modify(FREE_CACHE *cache, int key, int offset, int size);
// Caches (offset, size) in place of the smallest entry if that is smaller.
void cache_insert(FREE_CACHE *cache, int offset, int size);

// Record extents (extent.cc): what an offset or a length word read from
// the file must satisfy before a writer or reader uses it.

// The first byte the allocator may hand out: past the header, the list head
// at free_p and the first index block at index_p (64-bit: the header may be
// damaged).
int64_t first_record_byte(const DSETHDR *header);
// The file's size now, or -1 when it cannot be obtained.
int64_t dataset_file_size(int fd);
// True when [offset, offset + size) meets an OBJECT segment of the open
// transaction (whose bytes exist only at commit; ds_read refuses them).
bool overlaps_pending_object(int64_t offset, int64_t size);
// The length word of the record at `offset`: 0 and *length; -1 when the
// record cannot be one (it starts before first_record_byte, its word or
// its N + 4 bytes run past the end of the file, N is negative, or the word
// lies in a pending OBJECT segment); -2 when the file's size or the word
// cannot be read (an I/O error, errno set).
int read_record_length(int fd, const DSETHDR *header, int32_t offset, int32_t *length);

// Writing (write.cc): the OBJECT as a new record (new_record 1) or as a new
// raw (raw 1) or processed version. 0 or -1.
int write_object(DATASET *dataset, OBJECT *object, int new_record, int raw);

// The storage report's map (report.cc).
enum RegionKind {
  REGION_HEADER,
  REGION_FREE,
  REGION_CACHED_FREE,
  REGION_INDEX,
  REGION_RECORD,
  REGION_END_OF_FILE,
};
// One region of the file, in a list sorted by offset.
struct REGION {
  REGION *next;    // the following region, or null
  int32_t offset;  // first byte
  int32_t size;    // bytes
  int kind;        // RegionKind
  int record;      // record number of a record version
  int is_newest;   // 1: the record's newest version, distinct from oldest
};
// Links a new region in after the last region of `list` whose offset is
// below `offset` (never in front of the list's first region). Returns the
// region, or null when out of memory.
REGION *add_record(REGION *list, int kind, int32_t offset, int32_t size, int record, int is_newest);

#endif  // DSET_DATASET_DATASET_INT_H
