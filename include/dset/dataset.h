/* The dataset store: a record store on a single ".dset" file.
 *
 * Conventions:
 *  - A DATASET is an opaque handle owned by the store from open_dataset to
 *    close_dataset, its cached index included.
 *  - Functions return 0 (or a count, or a pointer) on success and -1 (or
 *    null) on failure. On failure the reason is left in dataset_errno: a
 *    system error number or one of the DS_* codes below. The store sets it
 *    on failure and never clears it; dataset_perror turns it into a text.
 *  - Records are addressed by record number, 1 to the number of records.
 *    Every OBJECT a read hands back is the caller's; destroy it with
 *    obj_destroy.
 *  - Texts handed back (dataset_perror, read_dataset_identity) live in
 *    static storage that the next call overwrites.
 *  - Processes sharing a file are kept apart by fcntl record locks: byte 0
 *    (shared for DS_MODE_READ, exclusive for DS_MODE_WRITE), byte 1
 *    (exclusive for DS_MODE_CREATE), bytes 4 to 1023 (the header lock).
 *    Record locks belong to the process, so a process opens a file once.
 *  - Single-threaded: the store's state is process-wide and unlocked.
 */
#ifndef DSET_DATASET_H
#define DSET_DATASET_H

#include <dset/obj_utils.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Open modes. */
#define DS_MODE_READ 1   /* read-only; byte 0 shared */
#define DS_MODE_WRITE 2  /* read-write; byte 0 exclusive */
#define DS_MODE_CREATE 3 /* read-write, created when missing; byte 1 exclusive */

/* The store's own error codes (beside system error numbers). */
#define DS_BAD_MAGIC 0x40000001    /* "bad magic number" */
#define DS_LOCKED 0x40000002       /* "file locked by another process" */
#define DS_INCONSISTENT 0x40000003 /* "inconsistent file structure" */
#define DS_RANGE 0x40000004        /* "record number out of range" */
#define DS_ALREADY_OPEN 0x40000005 /* "dataset already open" */

/* Why a put of the object model (<dset/obj_utils.h>) refused a field; every
 * failed put sets one of these, or ENOMEM. */
#define DS_UNKNOWN_FIELD 0x40000006   /* "unknown field ID" */
#define DS_WRONG_TYPE 0x40000007      /* "wrong type for the field" */
#define DS_ARRAY_MISMATCH 0x40000008  /* "scalar and array mismatch for the field" */
#define DS_ALIAS_FIELD 0x40000009     /* "ALIAS field cannot be stored" */
#define DS_STRUCT_FIELD 0x4000000A    /* "structure field cannot be stored" */
#define DS_BAD_SIZE 0x4000000B        /* "bad count or element size for the field" */
#define DS_NULL_VALUE 0x4000000C      /* "missing value" */

/* The crash journal beside the file (see set_dataset_journal). */
#define DS_JOURNAL_PENDING 0x4000000D   /* a reader found an interrupted commit it
                                           cannot read past */
#define DS_JOURNAL_UNTRUSTED 0x4000000E /* the journal fails the trust rule */
#define DS_JOURNAL_UNAVAILABLE 0x4000000F /* the journal cannot be created */
#define DS_HARD_LINKS 0x40000010        /* more than one hard link: no journaled
                                           writing */

/* A batch larger than its limit (see set_dataset_batch_limit). */
#define DS_BATCH_TOO_LARGE 0x40000011 /* "batch larger than its memory limit" */

/* An open dataset file. */
typedef struct DATASET DATASET;

/* One index entry as listed by get_index_entries. */
typedef struct ENTRY_INFO {
  int32_t vital; /* the record's vital-information flags (<dset/vital.h>) */
  char name[16]; /* the record's name, NUL-terminated */
} ENTRY_INFO;

/* Code of the last failure of the store. */
extern int dataset_errno;

/* ---- Handles and locks ---- */

/* Opens the dataset file `name` in `mode` (DS_MODE_*), keeping
 * `unknown_field_response` (UNKNOWN_FIELDS_*) for decoding its records.
 * ".dset" is appended when the name lacks it and a relative name is made
 * absolute from the working directory. The open lock of the mode is tried
 * 10 times one second apart. DS_MODE_CREATE creates a missing file.
 * Returns the handle, or null: DS_ALREADY_OPEN when the process has the file
 * open already (by this name or through another name of the same file),
 * DS_BAD_MAGIC, a system error number (EAGAIN or EACCES when another
 * process kept the open lock throughout; EINVAL for a mode other than 1 to
 * 3 or a null name) or DS_LOCKED when the lock failed without one; a name
 * too long (255 characters at most, after completion) or an unobtainable
 * working directory fails leaving dataset_errno as it was. A writer's open
 * (DS_MODE_WRITE, DS_MODE_CREATE) first rolls back a commit that a crash
 * interrupted (see set_dataset_journal) and fails with the system error
 * number when it cannot, or DS_JOURNAL_UNTRUSTED when a journal it may not
 * trust is in the way. It then makes the file's journal: DS_JOURNAL_UNAVAILABLE
 * when the journal cannot be created (a directory this user may not create
 * files in, a name too long for the journal's, something else in its
 * place; dataset_perror names the journal and the reason), DS_HARD_LINKS
 * for a file with more than one hard link. A new file (DS_MODE_CREATE) is
 * laid out under a temporary name in the same directory and linked into
 * place whole. Close the handle with close_dataset. */
DATASET *open_dataset(const char *name, int mode, int unknown_field_response);

/* open_dataset for a handle whose commits write no journal, as after
 * set_dataset_journal(handle, 0): the way to write a file whose journal
 * cannot be made (a read-only directory, an over-long name) or a file
 * with several hard links, at the price of a crash part-way through a
 * commit damaging the file. A journal a crash left is still rolled back
 * (a writer) or laid over reads (a reader). */
DATASET *open_dataset_unjournaled(const char *name, int mode, int unknown_field_response);

/* Closes the file (giving back the process's locks on it), frees the cached
 * index and the handle. A writer's emptied journal is removed unless
 * another process holds the header lock (it is not waited for; an empty
 * journal holds nothing). Returns 0; null does nothing. */
int close_dataset(DATASET *dataset);

/* The handle's absolute file name, owned by the handle. */
const char *get_dataset_name(const DATASET *dataset);

/* The handle's open mode. */
int get_dataset_mode(const DATASET *dataset);

/* Turns the crash journal of the handle's commits on (on != 0, the
 * default) or off. With it on, every commit first writes the old bytes of
 * what it changes to "<real path of the file>-journal" and syncs them, then
 * changes and syncs the file, then empties and syncs the journal: after a
 * crash or a power cut at any moment the next access sees the whole commit
 * or none of it. With it off a commit writes the file in place and syncs
 * once, as programs that know nothing of the journal do, and a crash
 * part-way may damage the file (turning it off removes the handle's empty
 * journal). A journal left by a crash is dealt with either way: a writer's
 * open (and every header lock a writer takes) rolls it back, a reader
 * reads the file as it was before the interrupted commit; a reader that
 * may not read or trust that journal fails every read with
 * DS_JOURNAL_PENDING until a writer has recovered the file. A commit that
 * cannot make its journal fails with DS_JOURNAL_UNAVAILABLE (or
 * DS_HARD_LINKS when links were added since the open).
 * Returns 0, or -1 with EINVAL for a null handle. */
int set_dataset_journal(DATASET *dataset, int on);

/* The state of the journal beside the file, as dataset_journal_state
 * reports it. */
enum {
  DS_JOURNAL_NONE = 0,    /* missing, empty or torn: no interrupted commit
                             touched the file */
  DS_JOURNAL_LIVE = 1,    /* a whole journal of an interrupted commit that
                             still applies to the file */
  DS_JOURNAL_STALE = 2,   /* a whole journal the file no longer matches (a
                             program that ignores journals wrote it since) */
  DS_JOURNAL_UNUSABLE = 3 /* present but unreadable, untrusted, torn or not
                             a regular file */
};

/* Looks at the journal beside the open file, reading only. When `path` is
 * not null it receives the journal's name (cut to path_size - 1 characters,
 * NUL-terminated; nothing written when path_size is 0). Returns a
 * DS_JOURNAL_* state, or -1 with dataset_errno set: EINVAL for a null
 * handle, or a failure to take the header lock. A torn journal (its writer
 * died before it was whole) is DS_JOURNAL_NONE: its commit never touched
 * the file, and the next writer empties it. A writer's handle rolls a live
 * journal back whenever it takes the header lock, so it sees
 * DS_JOURNAL_LIVE only while that rollback fails. */
int dataset_journal_state(DATASET *handle, char *path, size_t path_size);

/* The number of hard links of the open file (1 for a file with one name),
 * or -1 with dataset_errno set: EINVAL for a null handle, else the
 * system's error number. Journaled writing refuses a file with more than
 * one (DS_HARD_LINKS): a journal beside one name does not protect a
 * writer through another. */
int dataset_hard_links(DATASET *handle);

/* Takes the header lock (shared for DS_MODE_READ, exclusive otherwise),
 * waiting for it. Calls nest; only the outermost pair touches the file lock.
 * Never fails: if the lock cannot be had the process prints "Failed to lock
 * dataset header" through perror and aborts. */
void wait_for_header_lock(DATASET *dataset);

/* Gives back one level of the header lock; the last one unlocks. If the
 * unlock fails the process prints "Failed to unlock dataset header" through
 * perror and aborts. */
void release_header_lock(DATASET *dataset);

/* prefix, ": " and the message for dataset_errno, in a static buffer of 256
 * bytes (cut at 255 characters). Prints nothing. */
const char *dataset_perror(const char *prefix);

/* ---- Reading ---- */

/* Hands back pointers to the header's identity and comment texts (either
 * argument may be null). They live in static storage shared by all handles,
 * overwritten by the next call. Returns 0 once the header lock is held,
 * even when the header then cannot be read: the texts are the previous
 * call's (empty on the first call). Returns -1 when the header lock cannot
 * be taken (dataset_errno holds the system's reason); the pointers
 * are still handed back, to the previous call's texts. */
int read_dataset_identity(DATASET *dataset, char **identity, char **comment);

/* Fills up to `max` ENTRY_INFOs for the records from `first` on. Returns the
 * number filled; 0 when max is not positive; for a `first` outside 1 to the
 * number of records (the end of the index) 0 with DS_RANGE once the whole
 * index chain has been read, or -1 when it cannot be, so that damage is
 * always reported at the end; -1 when the header or index cannot be read
 * (DS_INCONSISTENT for a damaged index, a block outside the file leaves
 * dataset_errno as it was). In a damaged index a batch ends before the
 * first record whose index block cannot be reached, and fails only when
 * that is `first`'s; like every lookup it needs only the blocks up to the
 * record's own. A call that succeeds leaves dataset_errno as it was. */
int get_index_entries(DATASET *dataset, int first, int max, ENTRY_INFO *items);

/* Reads record `record` as a new OBJECT: its raw version when `processed`
 * is 0, else its processed version. Returns the OBJECT (the caller destroys
 * it) or null: DS_RANGE for a number outside 1 to the number of records,
 * DS_INCONSISTENT for a damaged index; a header, index or record that
 * cannot be read or decoded leaves dataset_errno as it was. */
OBJECT *read_object(DATASET *dataset, int record, int processed);

/* Reads the records records[0..count-1] into objects[0..count-1] under one
 * hold of the header lock. A number out of range (or beyond the index)
 * leaves its slot null. Returns 0, or -1 with every slot null and nothing
 * allocated when the header cannot be read (slots then untouched), an index
 * block that a record needs cannot be read, or any record cannot be read or
 * decoded. */
int read_object_list(DATASET *dataset, const int *records, OBJECT **objects, int count,
                     int processed);

/* The number the next new record will get: the number of records + 1; -1
 * when the header cannot be read. */
int get_next_object_number(DATASET *dataset);

/* ---- Writing (alloc, write, report) ---- */

/* Adds the OBJECT as a new record (DS_MODE_WRITE or DS_MODE_CREATE). On
 * success returns 0 and the OBJECT's objno is its record number and its
 * version 0. The OBJECT stays the caller's; it is encoded before the call
 * returns. -1 on failure: a null OBJECT (a warning on the standard error
 * stream; dataset_errno unchanged), EACCES for a read-only handle, or a
 * failure to encode, allocate or commit (dataset_errno unchanged). */
int write_new_object(DATASET *dataset, OBJECT *object);

/* Writes the OBJECT as the new raw version of record objno (DS_MODE_WRITE
 * or DS_MODE_CREATE); the replaced raw version's space is given back unless
 * the record's processed version is that same record. 0 with the OBJECT's
 * version raised by 1, or -1 with the version as it was: a null OBJECT or
 * EACCES (both with a warning), DS_RANGE for an objno outside 1 to the
 * number of records (nothing written), DS_INCONSISTENT when the replaced
 * version cannot be read, or an encoding or space failure. A failed commit
 * also gives -1 but leaves the version raised, since the file may hold part
 * of the write; the handle then reads the index from the file again. */
int write_new_raw_version(DATASET *dataset, OBJECT *object);

/* As write_new_raw_version for the processed version (DS_MODE_WRITE only;
 * EACCES without a warning otherwise): the previous processed version's
 * space is given back unless it is the raw version too. */
int write_new_processed_version(DATASET *dataset, OBJECT *object);

/* Drops record `record`'s processed version, giving back its space; the
 * record's raw version is current again (DS_MODE_WRITE only). 0 (also when
 * the record has a single version: nothing is written), or -1: EACCES,
 * DS_RANGE, DS_INCONSISTENT (damaged index, or the processed version
 * cannot be read), header unreadable, or a failed commit. */
int reset_object(DATASET *dataset, int record);

/* Sets the dataset's identity (cut to 79 characters) and comment (1 to 79
 * characters; a longer comment is ignored). A null or empty text leaves
 * its field as it was. 0, or -1: EACCES for a read-only handle, header
 * unreadable, or a failed commit. */
int add_dataset_identity(DATASET *dataset, const char *identity, const char *comment);

/* Empties the free-space cache in the file's header; the free blocks stay
 * free. Does nothing for a read-only handle or when the header cannot be
 * read. */
void clear_free_cache(DATASET *dataset);

/* Checks how the file's space is used. With print_report, prints a map of
 * every region (header, free blocks, index blocks, record versions, lost
 * space, overlaps, end of file) in offset order on the standard output
 * stream; with print_details, the free list, cache and index entries on the
 * standard error stream. The fourth argument has no effect. Only reads the
 * file. Returns 1 when it is consistent, 0 when a region overlaps the
 * next, the free list does not end at its head, a cache entry names no
 * free block of its size, or a block or length word cannot be read. */
int verify_dataset(DATASET *dataset, int print_report, int print_details, int ignored);

/* ---- Batches: many writes, one commit ---- */

/* Opens a batch on the handle (DS_MODE_WRITE or DS_MODE_CREATE): every
 * write_new_object, write_new_raw_version, write_new_processed_version,
 * reset_object, add_dataset_identity and clear_free_cache of the handle
 * until end_dataset_batch is held in memory: the file grows by the space
 * they take (zeros past its end) and is otherwise left as it was;
 * end_dataset_batch(handle, 1) then applies them all in one journaled
 * commit (one journal write, one set of syncs; the journal keeps nothing
 * of the new space), so that after a crash at any moment the file holds
 * all of them or none. The memory a batch takes is its own bytes, as they
 * will be in the file, and a small map of where they go.
 *  - Each write inside the batch returns as without one (0 with the
 *    OBJECT's objno set; the OBJECT stays the caller's and may be
 *    destroyed at once: it is encoded before the call returns). A write
 *    that fails leaves the batch as it was before it.
 *  - Reads through the same handle (get_index_entries, read_object, record
 *    runs, get_next_object_number, read_dataset_identity) see the batch's
 *    writes; other processes see none of them until the commit.
 *  - The batch holds the header lock from begin to end: other processes'
 *    reads and writes of the file wait for its end.
 *  - The bytes a batch holds are bounded (set_dataset_batch_limit): the
 *    write that would take it past the bound fails with DS_BATCH_TOO_LARGE
 *    and nothing of the batch is ever written; end_dataset_batch then
 *    discards it and returns -1 with DS_BATCH_TOO_LARGE.
 * One batch at a time in the process. Returns 0, or -1: EINVAL for a null
 * handle, EACCES for a read-only one, EBUSY when a batch is open already,
 * or the reason the header lock could not be taken. */
int begin_dataset_batch(DATASET *handle);

/* Ends the handle's batch: with commit != 0 applies its writes in one
 * journaled commit, with commit 0 discards them (the file is left, and
 * the handle shows it, as before the batch). Either way the batch is
 * closed and the header lock given back. Returns 0, or -1: EINVAL when the
 * handle has no open batch, DS_BATCH_TOO_LARGE for a batch that outgrew
 * its limit (discarded), or the commit's failure (the file rolled back to
 * its state before the batch, the handle showing that state). */
int end_dataset_batch(DATASET *handle, int commit);

/* The bound on the bytes a batch holds: what its writes add to the file
 * (records, index blocks, the header), counted once per byte changed. 0
 * restores the default, half the machine's physical memory but at most
 * 2 GiB (the largest file). Applies to the next write; process-wide. */
void set_dataset_batch_limit(size_t bytes);
size_t get_dataset_batch_limit(void);

#ifdef __cplusplus
}
#endif

#endif /* DSET_DATASET_H */
