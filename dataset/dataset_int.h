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
#include <string>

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
  int32_t number;    // its place in the chain: the cache's pages[number]
  int32_t offset;    // file offset of this block
  int32_t checksum;  // ib_checksum(&block) as last read or written
  IBLOCK block;      // the decoded block
};

// A handle's cache of its file's index chain (index_cache.cc holds every
// operation on it). The offsets of the chain's blocks are kept while the
// header stays the one they were read under; the block holding an entry is
// read again at every lookup, so a lookup answers what the file holds now.
struct INDEX_CACHE {
  INDEX_PAGE **pages;     // pages[i]: the copy of block i; the array owns them
  int32_t allocated;      // pages allocated
  int32_t capacity;       // slots of `pages`
  int32_t known;          // pages whose offsets the header's chain confirms
  int ended;              // 1: block known - 1's next was 0 when last read
  int valid;              // 0: `header` is unset and nothing is known
  DSETHDR header;         // the header the known offsets belong to
  int32_t *seen;          // hash set of the known pages' offsets (0: empty)
  int32_t seen_slots;     //   its size, a power of 2, or 0
};

struct JOURNAL;

// An open dataset. Allocated as a Queue element linked into the registry.
struct DATASET {
  int fd;                      // descriptor, close-on-exec
  int mode;                    // DS_MODE_*
  int unknown_field_response;  // given at open, passed to every decode
  int lock_depth;              // header lock nesting, 0 = not held
  char name[256];              // absolute file name
  int32_t generation;          // index generation this handle last wrote
  INDEX_PAGE *index_chain;     // first cached index block, or null (the cache's)
  INDEX_CACHE index_cache;     // the rest of the chain cache
  dev_t device;                // the file's identity, to refuse a second
  ino_t inode;                 //   open under another name
  int journal_off;             // 1: commits write no journal (set_dataset_journal)
  JOURNAL *journal;            // the journal's state (journal.cc)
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

// Prints "Panic exit: error at line <line> in file: <base name of file>" on
// the standard error stream and ends the process with status 1: for a state
// the store cannot go on from and must not abort in (no core is wanted).
[[noreturn]] void ds_panic_exit(int line, const char *file);
#define DS_PANIC_EXIT() ds_panic_exit(__LINE__, __FILE__)

// ---- Handles and locks (handle.cc) ----

// 1 when the file's first word is the magic number, else 0.
int is_magic_number_correct(int fd);
// Takes the open lock of `mode` without waiting, 10 attempts one second
// apart. 0, or -1 with the platform's error number in errno (that of the
// last refusal when the lock stayed refused).
int lock_dataset_file(int fd, int mode);
// Adds FD_CLOEXEC. 0 or -1.
int set_close_on_exec_file_descriptor_flag(int fd);

// wait_for_header_lock and release_header_lock without the end of the
// process: the same retries and messages, then -1 with the system's error
// in errno and dataset_errno (the nesting count is left as it was before a
// failed take). A host program linking the store must survive a transient
// lock failure; the public calls keep ending the process.
// take_header_lock also refuses (-1 with dataset_errno DS_JOURNAL_PENDING
// or DS_JOURNAL_UNTRUSTED, the lock given back) while a live journal the
// handle may not use lies beside the file: nothing may read the file then.
int take_header_lock(DATASET *dataset);
int give_header_lock(DATASET *dataset);
// The header lock without the journal's check: take_header_lock_only waits
// for it, try_header_lock does not (-1 when another process holds it).
// Both nest like take_header_lock and are given back with give_header_lock.
int take_header_lock_only(DATASET *dataset);
int try_header_lock(DATASET *dataset);

// Holds the header lock for a scope. held() is false when the lock could
// not be taken: the operation must then fail without touching the file.
class HeaderLockGuard {
 public:
  explicit HeaderLockGuard(DATASET *dataset)
      : dataset_(take_header_lock(dataset) == 0 ? dataset : nullptr) {}
  ~HeaderLockGuard() {
    if (dataset_ != nullptr) give_header_lock(dataset_);
  }
  bool held() const { return dataset_ != nullptr; }
  // Hands the held lock to the caller, who releases it.
  void Keep() { dataset_ = nullptr; }
  HeaderLockGuard(const HeaderLockGuard &) = delete;
  HeaderLockGuard &operator=(const HeaderLockGuard &) = delete;

 private:
  DATASET *dataset_;
};

// The open handle whose descriptor is fd, or null.
DATASET *dataset_for_fd(int fd);
// The open handle of the file with this identity, or null.
DATASET *dataset_for_file(dev_t device, ino_t inode);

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

// ---- The index chain cache (index_cache.cc) ----

// Exclusive-or of the 449 words of the block (host order).
int32_t ib_checksum(const IBLOCK *block);
// Aborts with "LIB verify_indexblk(): Index block checksum mismatch on file
// <name>" unless the page's block still has its recorded checksum.
void verify_indexblk(const DATASET *dataset, const INDEX_PAGE *page);

// Why a lookup in the chain failed.
enum IndexLookup {
  INDEX_FOUND = 0,
  INDEX_SHORT = -1,    // the chain ends before the block (DS_INCONSISTENT set)
  INDEX_DAMAGED = -2,  // a block on the way cannot be read (dataset_errno
                       // untouched) or the chain loops or is longer than the
                       // file could hold (DS_INCONSISTENT)
};

// Takes the header just read under the header lock as the one the cache
// answers for: when it differs from the last one, the chain's offsets are
// read again as lookups need them.
void index_cache_sync(DATASET *dataset, const DSETHDR *header);
// The page of block `number` (from 0), its offsets found from the header's
// chain and the block itself read again from the file now. INDEX_FOUND or
// a failure above; the caller holds the header lock and has synced.
int index_cache_page(DATASET *dataset, int number, INDEX_PAGE **page);
// Reads every block of the chain again, to its end. 0, or -1 (as
// INDEX_DAMAGED) when a block cannot be read or the chain is damaged.
int index_cache_walk(DATASET *dataset);
// Reads the blocks of the chain not yet known under the synced header, to
// its end; the blocks known already are not read again (no commit has
// changed the index since they were read: every commit changes the
// header). 0, or -1 as index_cache_walk. For a writer's checks of space
// against the whole index, which must not cost a read of every block.
int index_cache_complete(DATASET *dataset);
// Adds an index block for record `number` of the chain's next block: space
// from `header`, the link from the last block written as a segment of the
// open transaction. The chain must end just before it (index_cache_page
// answered INDEX_SHORT for it). 0 with *page the new, empty page, or -1.
int index_cache_append(DATASET *dataset, DSETHDR *header, INDEX_PAGE **page);
// After the handle's own commit of `header` the cached chain is the file's.
void index_cache_committed(DATASET *dataset, const DSETHDR *header);
// After a commit that failed or was abandoned: nothing cached is trusted.
void index_cache_forget(DATASET *dataset);
// Frees the pages; close_dataset.
void index_cache_free(DATASET *dataset);

// Reads every block of the chain of the header just read (the caller holds
// the header lock). 0, or -1 when a block cannot be read (dataset_errno
// untouched) or the chain is damaged: a loop or more blocks than the file
// could hold (DS_INCONSISTENT). The chain then keeps the blocks read so far.
int refresh_index(DATASET *dataset, const DSETHDR *header);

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
// get_index_page for a caller that holds the header lock through `lock`,
// which it keeps holding: reads the header, finds the record. 0 or -1
// (DS_RANGE, DS_INCONSISTENT, or header/index unreadable).
int get_index_page_held(DATASET *dataset, const HeaderLockGuard &lock, int record,
                        IENTRY **entry, INDEX_PAGE **page, DSETHDR *header);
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
// Takes n bytes at the end of the file for the open transaction and
// answers their offset (the end as the transaction has grown it so far),
// or -1 when the file would pass 2147483647 bytes or its size cannot be
// had. The file grows at commit, after the journal is written; until then
// ds_read reads that space as zeros.
int64_t transaction_grow(int fd, int32_t n);
// The end of the file as the open transaction's space at the end (and an
// open batch's on fd) leaves it; 0 when they took none.
int64_t transaction_end(int fd);
// True between begin_transaction and the end or discard of the transaction.
bool transaction_open(void);
// Applies the segments to `fd` in creation order with signals blocked, then
// fsyncs, and closes the transaction, on every path. For the descriptor of
// an open handle whose journal is on, the journal is written and synced
// first and emptied and synced after (the commit point), and a failure
// rolls the file back; a handle whose live journal could not be rolled
// back gets -1 at once. 0, or -1 when a segment did not reach the file
// (the segments after it are not applied), a status query or the fsync
// failed, or the signal mask could not be set; errno holds the first
// failure's reason. A commit that reached its commit point returns 0 even
// when the signal mask cannot be put back afterwards. An abandoned
// transaction writes nothing and returns 0 (-1 when it was abandoned by
// the segment limit).
int end_transaction(int fd);
// Commits the byte segments, in their order, as one transaction on `fd`
// (a batch's end): as end_transaction, with the journal when it is on.
// `base` is the file's size before the batch grew it: the journal keeps
// nothing of the space past it, which no committed state refers to; the
// file is grown to `end` (at least) before the segments are applied.
int commit_segments(int fd, std::span<const SEGMENT> segments, int64_t base, int64_t end);

// ---- Batches (batch.cc) ----

// True while a batch is open on the handle whose descriptor is fd: its
// transactions are taken into the batch instead of committed.
bool batch_on_fd(int fd);
// The end of the file as the open batch on fd leaves it (its bytes may
// lie past the file's end until it commits); -1 when none is open on fd.
int64_t batch_file_end(int fd);
// The file's size when the open batch on fd began, which it keeps until
// the batch ends (nothing else writes the file meanwhile); -1 when none is
// open on fd.
int64_t batch_file_size(int fd);
// True when the open batch on fd holds every byte of [offset, offset +
// size): a read of them needs nothing from the file.
bool batch_covers(int fd, int32_t offset, int32_t size);
// Reads [offset, offset + size) of the file as the open batch on fd found
// it from pages kept for the batch (read once); false, leaving the read to
// the caller, for a read too large, past that size, or past the pages'
// budget, or when no batch is open on fd.
bool batch_read_file(int fd, int32_t offset, char *buffer, int32_t size);
// Lays the bytes the open batch on fd holds over [offset, offset + size)
// of buffer (ds_read, before the open transaction's segments).
void batch_overlay(int fd, int32_t offset, char *buffer, int32_t size);
// Takes a finished write's segments into the open batch (OBJECTs encoded
// now). 0, or -1: DS_BATCH_TOO_LARGE past the limit (the batch is then
// doomed), errno EIO when an OBJECT does not encode (the batch as before).
int batch_absorb(std::span<const SEGMENT> segments);
// Discards the batch of a handle being closed (nothing when it has none).
void batch_close(DATASET *dataset);

// Reads `size` bytes at `offset` into buffer with the pending segments laid
// over them, leaving the descriptor's offset just behind the range. 0, or -1
// when the range is not wholly in the file. Reading bytes of a pending
// OBJECT segment ends the process (status 1).
int ds_read(int fd, int32_t offset, void *buffer, int32_t size);

// The big-endian word at `offset` through ds_read, in host order: the one
// reader of a single word of the file (a record's length word, the magic
// number). 0, or -1 as ds_read.
int ReadWordAt(int fd, int32_t offset, uint32_t *value);

// Block writers: encode the record as a byte segment of the open
// transaction. Always 0; a block that does not fit the buffer is an
// assertion failure.
int write_dsethdr(DSETHDR *header);  // zeroes header->spare first
int write_index_block(int32_t offset, IBLOCK *block);
int write_freehdr(int32_t offset, FREEHDR *freehdr);

// Creates and lays out a new, empty dataset file (2832 bytes) under a
// temporary name beside `path`, syncs it, links it into place and syncs
// the directory. Returns its read-write descriptor, or -1 (errno set):
// EEXIST when the path exists; nothing is left at either name on failure.
int create_dataset(const char *path);


// ---- The journal beside the file (journal.cc) ----
//
// A commit of a handle journals the old bytes of every range it will
// write, syncs that, applies the segments, syncs the file, then empties the
// journal and syncs it: the commit point. Every header lock taken (the
// outermost) checks for a journal a crash left behind. All of it runs
// under the header lock, exclusive for the writing calls.

// Creates and frees the handle's journal state (the journal's name is
// "<real path of the file>-journal"). journal_detach removes an emptied
// journal when no other process holds the header lock (it never waits).
void journal_attach(DATASET *ds);
void journal_detach(DATASET *ds);
// Syncs the directory holding `path`: a name made or removed there lasts.
// 0 or -1 (errno).
int sync_directory_of(const std::string &path);
// Looks for a live journal, under the header lock just taken. A writer
// rolls it back (or sets aside a stale one); a reader lays its old bytes
// over every read of the file (dset::sys::read_overlay) until it is gone. 0, or -1 for a writer that found a live
// journal it could not read or roll back: the old bytes are then laid
// over its reads and its commits are refused until a later check succeeds.
int journal_check(DATASET *ds);
// The dataset_errno every header lock of the handle gets while a live
// journal it may not use lies beside the file (DS_JOURNAL_PENDING for a
// reader, DS_JOURNAL_UNTRUSTED for a writer); 0 when none does.
int journal_refused(const DATASET *ds);
// A writer's open, under the header lock, after the check: opens (creates)
// the journal now, so that a journal that cannot be made is reported at
// the open. Refuses a file of more than one hard link. 0, or -1 with
// dataset_errno DS_JOURNAL_UNAVAILABLE, DS_JOURNAL_UNTRUSTED or
// DS_HARD_LINKS. Nothing to do for a handle without a journal.
int journal_prepare(DATASET *ds);
// Refuses journaled writing of a file of `links` links (DS_HARD_LINKS).
// Returns -1.
int journal_hard_links(const DATASET *ds, unsigned long links);
// True when a journal with content lies beside the file (a check is due).
bool journal_present(const DATASET *ds);
// The errno of a writer's failed check while its commits are refused; 0
// when they are not.
int journal_blocked(const DATASET *ds);
// Writes and syncs the journal for `segments`, before any of them reaches
// the file. 0 or -1 (errno; the file untouched).
int journal_write(DATASET *ds, std::span<const SEGMENT> segments);
// The commit point, after the file was synced: empties the journal. 0 or -1.
int journal_commit(DATASET *ds);
// After a failed commit: puts the old bytes back, syncs, empties the
// journal. 0, or -1 when the journal stays live (the next check retries).
// errno is kept.
int journal_abort(DATASET *ds);
// The text of a journal refusal (DS_JOURNAL_UNTRUSTED, DS_JOURNAL_UNAVAILABLE,
// DS_HARD_LINKS) as last raised, naming the journal and what to do; a
// general text for the code when none was raised.
const char *journal_error_text(int code);


/* ---- Writing (alloc, write, report) ---- */

// Space (alloc.cc). Both work in the caller's open transaction, under the
// header lock, on the header copy the caller read and writes back.

// Reserves n bytes: from the first cached block large enough, else the
// first free block large enough in offset order, else at the end of the
// file (grown by the commit, after its journal: transaction_grow). A block keeps a remainder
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
// The file's size now, with the space the open transaction took at the end
// (transaction_end), or -1 when it cannot be obtained.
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
// Space [offset, offset + size) just handed out by the allocator, checked
// against the handle's chain as last read in full (refresh_index): 0 when
// it is free to use, else -1 (DS_INCONSISTENT when it meets an index block
// or a version the index refers to: a damaged free list handed it out).
// Inside a batch the answer comes from sorted copies of the chain's block
// offsets and of the versions, kept up to date from the pages changed since
// the last check (index_page_changed), instead of from a walk of the chain.
int check_handed_out(const DATASET *dataset, const DSETHDR *header, int64_t offset,
                     int64_t size);
// The same answer from a walk of the whole chain, as outside a batch.
int check_handed_out_walk(const DATASET *dataset, const DSETHDR *header, int64_t offset,
                          int64_t size);
// Starts and ends keeping the sorted copies for the batch's handle.
void used_space_begin(const DATASET *dataset);
void used_space_end(void);
// The cached copy `page` of the handle's chain was read or changed.
void index_page_changed(const DATASET *dataset, const INDEX_PAGE *page);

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

namespace dset::store {

// The report builds its map as an array and sorts it once, in place of
// add_record's walk from the head for every region (quadratic). One entry:
struct MapRegion {
  int64_t size;    // bytes; a length word is unsigned, so a damaged one cannot wrap
  int32_t offset;  // first byte
  int kind;        // RegionKind
  int record;      // record number of a record version
  int is_newest;   // 1: the record's newest version, distinct from oldest
  uint32_t added;  // order of addition, from 0
};
// Puts regions, numbered in order of addition, into the order that adding
// them one by one with add_record after a head region gives: ascending
// offset, the last added first among equal offsets.
void SortMap(MapRegion *regions, size_t count);

}  // namespace dset::store

#endif  // DSET_DATASET_DATASET_INT_H
