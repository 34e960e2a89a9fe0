// journal_cost <directory> [records] [runs]
//
// The crash journal's cost per commit, in <directory> (run it once on a
// disk and once on tmpfs). For two kinds of record, `records` (default
// 300) of them written as new records into a fresh dataset:
//  - the library with the journal on (the default), seconds per commit;
//  - its floor: exactly the system calls those commits made to the dataset
//    and its journal (the same bytes at the same offsets, the same
//    truncations, the same syncs, in the same order), recorded once at the
//    store's system-call table and replayed with raw calls on fresh files;
//  - the library with the journal off, for the price of the journal itself;
//  - the journal's bytes per commit.
// Every time is the median of `runs` runs (default 5). It measures; it
// never fails on a time.
#include <dset/dataset.h>
#include <dset/field_ids.h>
#include <dset/obj_utils.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The floor replays the library's own calls; it records them through the
// store's system-call table.
#include "bench/bench_util.h"
#include "bench/sys_hooks.h"

namespace {

using bench::Clock;
using bench::CreateEmpty;
using bench::Median;

// One call the library made to the dataset (0) or its journal (1).
struct Call {
  int file;
  enum Kind { kWrite, kTruncate, kSync } kind;
  off_t offset;  // kWrite: where; kTruncate: the length
  std::string bytes;
};

std::vector<Call> *m_calls = nullptr;
std::string m_paths[2];
std::map<int, int> m_file_of;  // descriptor -> 0, 1, or -1 (another file)

int FileOf(int fd) {
  const auto at = m_file_of.find(fd);
  if (at != m_file_of.end()) return at->second;
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  int file = -1;
  if (n > 0) {
    const std::string path(target, static_cast<size_t>(n));
    file = path == m_paths[0] ? 0 : path == m_paths[1] ? 1 : -1;
  }
  m_file_of[fd] = file;
  return file;
}

void Note(int fd, Call::Kind kind, off_t offset, const void *bytes, size_t n) {
  const int file = FileOf(fd);
  if (file < 0) return;
  Call c{file, kind, offset, {}};
  if (bytes != nullptr) c.bytes.assign(static_cast<const char *>(bytes), n);
  m_calls->push_back(std::move(c));
}

void Record(std::vector<Call> *calls, const std::string &dataset) {
  m_calls = calls;
  m_paths[0] = dataset;
  m_paths[1] = dataset + "-journal";
  m_file_of.clear();
  using bench::RealSysCalls;
  bench::SysCalls &hooks = bench::sys_calls;
  hooks.write = [](int fd, const void *b, size_t n) -> ssize_t {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const ssize_t put = RealSysCalls().write(fd, b, n);
    if (put > 0) Note(fd, Call::kWrite, at, b, static_cast<size_t>(put));
    return put;
  };
  hooks.pwrite = [](int fd, const void *b, size_t n, off_t o) -> ssize_t {
    const ssize_t put = RealSysCalls().pwrite(fd, b, n, o);
    if (put > 0) Note(fd, Call::kWrite, o, b, static_cast<size_t>(put));
    return put;
  };
  hooks.ftruncate = [](int fd, off_t length) {
    const int r = RealSysCalls().ftruncate(fd, length);
    if (r == 0) Note(fd, Call::kTruncate, length, nullptr, 0);
    return r;
  };
  hooks.fsync = [](int fd) {
    const int r = RealSysCalls().fsync(fd);
    if (r == 0) Note(fd, Call::kSync, 0, nullptr, 0);
    return r;
  };
  hooks.close = [](int fd) {
    m_file_of.erase(fd);
    return RealSysCalls().close(fd);
  };
}

void StopRecording() {
  bench::sys_calls = bench::RealSysCalls();
  m_calls = nullptr;
}

OBJECT *StateChange(int i) {
  OBJECT *o = obj_create();
  if (o != nullptr) obj_put_enum(o, FID_change_of_state, 1 + i % 3);
  return o;
}

OBJECT *Spectrum(int i) {
  OBJECT *o = obj_create();
  if (o == nullptr) return nullptr;
  std::vector<float> values(200);
  for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(i + k);
  obj_put_enum(o, AID_technique, 3);
  obj_put_enum(o, AID_scan_type, 0);
  obj_dupe_put_float_array(o, FID_ordinate_values, static_cast<int32_t>(values.size()),
                           values.data());
  return o;
}

// Seconds for writing every OBJECT as a new record into a fresh file (the
// open and close, with their directory syncs, outside the time); with
// `calls`, the calls of the commits are recorded.
double WriteAll(const std::string &path, const std::vector<OBJECT *> &objects, bool journal,
                std::vector<Call> *calls) {
  if (!CreateEmpty(path)) return -1;
  DATASET *ds = journal ? open_dataset(path.c_str(), DS_MODE_WRITE, UNKNOWN_FIELDS_REJECT)
                        : open_dataset_unjournaled(path.c_str(), DS_MODE_WRITE,
                                                   UNKNOWN_FIELDS_REJECT);
  if (ds == nullptr) return -1;
  if (calls != nullptr) Record(calls, get_dataset_name(ds));
  bool ok = true;
  const auto start = Clock::now();
  for (OBJECT *o : objects) ok = ok && write_new_object(ds, o) == 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (calls != nullptr) StopRecording();
  close_dataset(ds);
  return ok ? seconds : -1;
}

// The recorded calls replayed with raw system calls on a fresh empty
// dataset and an empty journal beside it.
double Replay(const std::string &path, const std::vector<Call> &calls) {
  if (!CreateEmpty(path)) return -1;
  const std::string journal = path + "-journal";
  const int fds[2] = {open(path.c_str(), O_RDWR), open(journal.c_str(), O_RDWR | O_CREAT, 0600)};
  if (fds[0] < 0 || fds[1] < 0) return -1;
  bool ok = true;
  const auto start = Clock::now();
  for (const Call &c : calls) {
    const int fd = fds[c.file];
    switch (c.kind) {
      case Call::kWrite:
        ok = ok && pwrite(fd, c.bytes.data(), c.bytes.size(), c.offset) ==
                       static_cast<ssize_t>(c.bytes.size());
        break;
      case Call::kTruncate:
        ok = ok && ftruncate(fd, c.offset) == 0;
        break;
      case Call::kSync:
        ok = ok && fsync(fd) == 0;
        break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fds[0]);
  close(fds[1]);
  unlink(journal.c_str());
  return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: journal_cost <directory> [records] [runs]\n");
    return 2;
  }
  // The floors replay what was recorded: without the wrappers they would be empty.
  if (!bench::LibraryCallsReachHooks()) {
    std::fprintf(stderr, "journal_cost: the library's system calls do not reach the benchmark's wrappers\n");
    return 1;
  }
  const std::string dir = argv[1];
  const int records = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 300;
  const int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string path = dir + "/journal_cost.dset";
  struct Kind {
    const char *name;
    std::function<OBJECT *(int)> make;
  } kinds[] = {{"state change", StateChange}, {"spectrum, 200 floats", Spectrum}};

  std::printf("journal cost per commit in %s: %d records, medians of %d runs\n", dir.c_str(),
              records, runs);
  std::printf("%-22s %10s %10s %8s %12s %8s %14s\n", "record", "journal ms", "floor ms", "ratio",
              "no journal ms", "ratio", "journal B/commit");
  int status = 0;
  for (const Kind &kind : kinds) {
    std::vector<OBJECT *> objects;
    for (int i = 0; i < records; ++i) objects.push_back(kind.make(i));
    std::vector<Call> calls;
    bool ok = WriteAll(path, objects, true, &calls) >= 0;
    size_t journal_bytes = 0;
    for (const Call &c : calls)
      if (c.file == 1 && c.kind == Call::kWrite) journal_bytes += c.bytes.size();
    std::vector<double> library, floor, plain;
    for (int r = 0; ok && r < runs; ++r) {
      library.push_back(WriteAll(path, objects, true, nullptr));
      floor.push_back(Replay(path, calls));
      plain.push_back(WriteAll(path, objects, false, nullptr));
      ok = library.back() >= 0 && floor.back() >= 0 && plain.back() >= 0;
    }
    for (OBJECT *o : objects) obj_destroy(o);
    if (!ok) {
      std::printf("%-22s failed\n", kind.name);
      status = 1;
      continue;
    }
    const double per = 1000.0 / records;
    std::printf("%-22s %10.3f %10.3f %8.2f %12.3f %8.2f %14zu\n", kind.name,
                Median(library) * per, Median(floor) * per, Median(library) / Median(floor),
                Median(plain) * per, Median(library) / Median(plain),
                journal_bytes / static_cast<size_t>(records));
  }
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
  return status;
}
