// What every subcommand of the `dset` command shares: error messages that
// name the file, opening a dataset with a reason for every refusal, the index
// with its offsets, the output destination, keeping the library's own
// printing off standard output, and the progress bar.
#ifndef DSET_CLI_COMMON_H
#define DSET_CLI_COMMON_H

#include <dset/dataset.h>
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
// on err that it waits when another process holds the file's lock.
DATASET *OpenDataset(const std::string &path, FILE *err, int *status, bool write = false);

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
};

// Reads the header and every reachable index entry under one hold of the
// header lock. False when the header itself cannot be read.
bool ReadSnapshot(DATASET *ds, IndexSnapshot *snap);

// The length word of the record version at `offset` plus 4, or -1.
int32_t VersionSize(DATASET *ds, int32_t offset);

// The output of a subcommand: a file, or "-" for standard output. Standard
// output is written through a descriptor of its own so that the library's
// printing can be kept off it (see LibraryQuiet).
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

// While alive, what the library prints on standard output (decoder notes,
// the storage report) goes to a scratch file instead. Take() hands back what
// was printed so far and empties the scratch file. Nests.
class LibraryQuiet {
 public:
  // fd: the stream to keep quiet, standard output unless told.
  explicit LibraryQuiet(int fd = 1);
  ~LibraryQuiet();
  LibraryQuiet(const LibraryQuiet &) = delete;
  LibraryQuiet &operator=(const LibraryQuiet &) = delete;
  std::string Take();

 private:
  int fd_;
  int saved_ = -1;
  int scratch_ = -1;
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
