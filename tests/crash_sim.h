// Crash simulation over the store's system-call table: records every
// change (write, pwrite, ftruncate) and every fsync made to a dataset file
// and its journal, and rebuilds the two files as a crash or a power cut at
// a chosen moment would leave them.
//
// A crash (the process killed) keeps every change made so far. A power cut
// keeps what each file had synced, and of the changes made to a file since
// its last fsync any subset, chosen by the caller.
#ifndef DSET_TESTS_CRASH_SIM_H
#define DSET_TESTS_CRASH_SIM_H

#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/sys.h"

namespace crashsim {

enum FileId { kDataset = 0, kJournal = 1, kFiles = 2 };

struct Event {
  FileId file;
  enum Kind { kWrite, kTruncate, kSync } kind;
  off_t offset = 0;   // kWrite: where; kTruncate: the new length
  std::string bytes;  // kWrite: what reached the file
};

// The contents of both files; a missing journal is an empty one.
struct Files {
  std::string data[kFiles];
};

inline void ApplyEvent(Files &files, const Event &e) {
  std::string &f = files.data[e.file];
  if (e.kind == Event::kWrite) {
    const size_t end = static_cast<size_t>(e.offset) + e.bytes.size();
    if (f.size() < end) f.resize(end, '\0');
    std::memcpy(&f[static_cast<size_t>(e.offset)], e.bytes.data(), e.bytes.size());
  } else if (e.kind == Event::kTruncate) {
    f.resize(static_cast<size_t>(e.offset), '\0');
  }
}

// Records the changes to two named files for its scope.
class Recorder {
 public:
  Recorder(const std::string &dataset, const std::string &journal) {
    paths_[kDataset] = dataset;
    paths_[kJournal] = journal;
    current_ = this;
    using dset::sys::calls;
    calls.write = [](int fd, const void *b, size_t n) -> ssize_t {
      const off_t at = dset::sys::RealCalls().lseek(fd, 0, SEEK_CUR);
      const ssize_t put = dset::sys::RealCalls().write(fd, b, n);
      if (put > 0) current_->Changed(fd, Event::kWrite, at, b, static_cast<size_t>(put));
      return put;
    };
    calls.pwrite = [](int fd, const void *b, size_t n, off_t o) -> ssize_t {
      const ssize_t put = dset::sys::RealCalls().pwrite(fd, b, n, o);
      if (put > 0) current_->Changed(fd, Event::kWrite, o, b, static_cast<size_t>(put));
      return put;
    };
    calls.ftruncate = [](int fd, off_t length) {
      const int r = dset::sys::RealCalls().ftruncate(fd, length);
      if (r == 0) current_->Changed(fd, Event::kTruncate, length, nullptr, 0);
      return r;
    };
    calls.fsync = [](int fd) {
      const int r = dset::sys::RealCalls().fsync(fd);
      if (r == 0) current_->Changed(fd, Event::kSync, 0, nullptr, 0);
      return r;
    };
  }
  ~Recorder() { current_ = nullptr; }
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  const std::vector<Event> &events() const { return events_; }

 private:
  void Changed(int fd, Event::Kind kind, off_t offset, const void *bytes, size_t n) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, target, sizeof target - 1);
    if (len <= 0) return;
    const std::string path(target, static_cast<size_t>(len));
    for (int f = 0; f < kFiles; ++f) {
      if (path != paths_[f]) continue;
      Event e{static_cast<FileId>(f), kind, offset, {}};
      if (bytes != nullptr) e.bytes.assign(static_cast<const char *>(bytes), n);
      events_.push_back(std::move(e));
    }
  }

  static inline Recorder *current_ = nullptr;
  dset::sys::ScopedCalls restore_;
  std::string paths_[kFiles];
  std::vector<Event> events_;
};

// The files as a crash right after event `count` - 1 leaves them.
inline Files AfterCrash(const Files &start, const std::vector<Event> &events, size_t count) {
  Files files = start;
  for (size_t i = 0; i < count && i < events.size(); ++i) ApplyEvent(files, events[i]);
  return files;
}

// The files as a power cut right after event `count` - 1 leaves them:
// everything a file had synced by then, and each later change of that file
// kept only if `keep` says so (one draw per unsynced change, in order).
inline Files AfterPowerCut(const Files &start, const std::vector<Event> &events, size_t count,
                           std::mt19937 &random) {
  count = std::min(count, events.size());
  size_t last_sync[kFiles] = {0, 0};
  for (size_t i = 0; i < count; ++i)
    if (events[i].kind == Event::kSync) last_sync[events[i].file] = i + 1;
  Files files = start;
  std::bernoulli_distribution keep(0.5);
  for (size_t i = 0; i < count; ++i) {
    const Event &e = events[i];
    if (i < last_sync[e.file] || keep(random)) ApplyEvent(files, e);
  }
  return files;
}

// The number of changes (writes and truncations) among the events.
inline size_t Changes(const std::vector<Event> &events) {
  size_t n = 0;
  for (const Event &e : events) n += e.kind != Event::kSync;
  return n;
}

}  // namespace crashsim

#endif  // DSET_TESTS_CRASH_SIM_H
