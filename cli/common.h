// What every subcommand of the `dset` command shares: error messages that
// name the file, opening a dataset with a reason for every refusal, the index
// with its offsets, the output destination, the library's own messages
// collected through its message function, and the progress bar.
#ifndef DSET_CLI_COMMON_H
#define DSET_CLI_COMMON_H

#include <dset/dataset.h>
#include <dset/message.h>
#include <dset/storage_map.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "records.h"
#include "tool.h"

namespace dset::tool {

// Prints "dset: SUBJECT: reason" on err.
void Error(FILE *err, const std::string &subject, const std::string &reason);

// The file name the store opens for `path` (".dset" appended when missing).
std::string DatasetFileName(const std::string &path);

// Opens `path` read-only (or, with write, read-write) for a subcommand. On
// failure prints why on err and returns null with *status kExitUsage. Says
// on err that it waits when another process holds the file's lock. A reader
// that a live journal keeps from reading the file (ReadsRefusedByJournal)
// is refused too, with dataset_errno DS_JOURNAL_PENDING: its raw bytes may
// hold the interrupted commit and must not be read past the library.
DATASET *OpenDataset(const std::string &path, FILE *err, int *status, bool write = false);

// True when a descriptor of this process refers to `file`: such a file must
// not be opened and closed apart from its handle, since closing any
// descriptor of a file gives back the process's record locks on it.
bool OpenInThisProcess(const std::string &file);
// The process holding the lock that opening `file` read-only (or, with
// write, for writing) would wait for; 0 when none holds it, or when this
// process has the file open already (probing it then would give back the
// locks this process holds).
pid_t LockHolder(const std::string &file, bool write);

// One index entry with its place in the file.
struct IndexRow {
  int number = 0;
  int32_t vital = 0;
  std::string name;
  int32_t oldest = 0;
  int32_t newest = 0;
  int64_t oldest_size = -1;  // the raw version's length word + 4; -1 unreadable
  int64_t newest_size = -1;  // likewise for the processed version
};

// The header as the file holds it, and the index as far as it can be read.
struct IndexSnapshot {
  int32_t version = 0;
  uint32_t generation = 0;
  int32_t free_p = 0;
  int32_t index_p = 0;
  int32_t nrecords = 0;
  std::vector<std::pair<int32_t, int32_t>> cache;  // used entries: offset, size
  std::string identity, comment;
  std::vector<int32_t> index_blocks;  // offsets of the blocks read, in chain order
  std::vector<IndexRow> rows;         // records 1.. as far as their blocks were read
  bool header_ok = false;
  bool index_complete = false;  // every record 1..nrecords has its entry
  long long file_size = 0;
  long long free_bytes = 0;     // in the free list's blocks after its head
  long long free_blocks = 0;
  bool free_complete = false;   // the free list was walked back to its head
  int journal_state = -1;       // DS_JOURNAL_*, or -1 when not known
  std::string journal_path;
};

// The snapshot from a storage map of the dataset (<dset/storage_map.h>).
void FillSnapshot(const DSET_STORAGE_MAP &map, IndexSnapshot *snap);

// Reads the header and every reachable index entry under one hold of the
// header lock, through the library's storage map. False when the header
// itself cannot be read.
bool ReadSnapshot(DATASET *ds, IndexSnapshot *snap);

// The length word of the record version at `offset` plus 4, or -1: from the
// last snapshot read of the handle.
int32_t VersionSize(DATASET *ds, int32_t offset);
// Forgets the sizes remembered for a handle about to be closed (another
// handle may come to the same address).
void ForgetSizes(const DATASET *ds);

// The journal's state in words ("none", "live: ...").
std::string JournalWords(int state, const std::string &path);

// What journaled writers do with the file `file` of `links` hard links,
// and what to do about it ("" for one link).
std::string HardLinkWords(int links, const std::string &file);

// True when the open reader `ds` may not read the file at all: a live
// journal of an interrupted commit lies beside it that this user cannot
// read or trust (every read fails with DS_JOURNAL_PENDING until a writer
// recovers the file).
bool ReadsRefusedByJournal(DATASET *ds);
// The library's text for that refusal, without a prefix.
std::string JournalRefusalText();

// The output of a subcommand: a file, or "-" for standard output (written
// through a descriptor of its own, so that its buffer is the output's).
class Output {
 public:
  Output() = default;
  ~Output();
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  // Opens the destination; false with an error printed on err.
  bool Open(const std::string &path, FILE *err);
  // Wraps a stream the caller keeps (standard output gets its own descriptor).
  bool Adopt(FILE *stream, FILE *err);
  FILE *get() const { return file_; }
  // Flushes and closes; false with an error printed when anything failed.
  bool Close();

 private:
  FILE *file_ = nullptr;
  bool owned_ = false;
  std::string name_;
  FILE *err_ = nullptr;
};

// While alive, the library's messages (<dset/message.h>) are collected
// here instead of going to the message function in use, which is put back
// at the end. Nests: an inner collector hands its messages to nobody else.
// The message function is the process's: while a collector lives, it also
// receives what library calls of other threads say.
class LibraryMessages {
 public:
  struct Item {
    int kind;    // DSET_MSG_*
    int stream;  // 1 standard output, 2 standard error (where the default prints)
    std::string text;
  };
  LibraryMessages();
  ~LibraryMessages();
  LibraryMessages(const LibraryMessages &) = delete;
  LibraryMessages &operator=(const LibraryMessages &) = delete;
  // The messages collected since the last Take, as one text or one by one.
  std::string Take();
  std::vector<Item> TakeItems();

 private:
  static void Receive(void *context, int kind, int stream, const char *text);
  DSET_MESSAGE_FN saved_fn_ = nullptr;
  void *saved_context_ = nullptr;
  std::vector<Item> items_;
};

// A progress bar on err, only when err is a terminal and the job has run
// for more than a second.
class Progress {
 public:
  Progress(FILE *err, const char *what, long long total);
  ~Progress();
  void Update(long long done);

 private:
  FILE *err_;
  const char *what_;
  long long total_;
  bool tty_;
  bool shown_ = false;
  int last_percent_ = -1;
  std::chrono::steady_clock::time_point start_;
};

// What a reading subcommand starts with: the selection checked, the dataset
// open, its output adopted and its index read. Start() returns kExitOk, or
// the status to exit with (the message printed). Closes the dataset at the
// end of its life.
struct Session {
  DATASET *ds = nullptr;
  Output out;
  IndexSnapshot snap;
  ~Session();
  // Opens the dataset (checking the selection first) and adopts the output
  // stream: kExitOk, or the status to end with (the message written).
  int Open(const char *path, const Selection *sel, FILE *stream, FILE *err);
  // Open, then the index snapshot (kExitDamaged when the header cannot be
  // read).
  int Start(const char *path, const Selection *sel, FILE *stream, FILE *err);
};

// The error for records whose index block cannot be read ("listed",
// "shown", ...); kExitDamaged, or kExitOk when the index is complete.
int ReportUnreachable(const char *path, const IndexSnapshot &snap, const char *done, FILE *err);

// Runs a subcommand's body so that nothing escapes the tool's calls: an
// exception (out of memory, a failed format) becomes a message on err and
// status kExitUsage.
template <typename Body>
int Guarded(const char *path, FILE *err, Body body) noexcept {
  try {
    return body();
  } catch (const std::exception &e) {
    try {
      Error(err, path != nullptr ? path : "dset", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return kExitUsage;
}

// The entry's printable name from its index text.
std::string EntryName(const char *name, size_t size);

}  // namespace dset::tool

#endif  // DSET_CLI_COMMON_H
