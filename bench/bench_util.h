// What the benchmark drivers share: wall-clock seconds, the median of runs,
// comparing the files a run and its floor leave, finding a peer program,
// timing a command as a child process, and a fresh empty dataset to write
// into.
#ifndef DSET_BENCH_BENCH_UTIL_H
#define DSET_BENCH_BENCH_UTIL_H

#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The median of the runs; -1 (not measured) when there are none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline long FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// True when both files can be read and hold the same bytes.
inline bool SameContents(const std::string &a, const std::string &b) {
  std::FILE *fa = std::fopen(a.c_str(), "rb");
  std::FILE *fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  static char ba[1 << 16], bb[1 << 16];
  while (same) {
    const size_t na = std::fread(ba, 1, sizeof ba, fa);
    const size_t nb = std::fread(bb, 1, sizeof bb, fb);
    same = na == nb && std::memcmp(ba, bb, na) == 0;
    if (na == 0) break;
  }
  if (fa != nullptr) std::fclose(fa);
  if (fb != nullptr) std::fclose(fb);
  return same;
}

// True when `program` is found on PATH.
inline bool Installed(const char *program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// One command run as a child process.
struct ProcessRun {
  double seconds = -1;    // wall time, -1 unless it ran and exited with status 0
  long max_rss_kib = 0;   // its peak resident memory
  bool ok = false;        // it ran and exited with status 0
  std::string output;     // the first line of its standard output, when captured
};

// Runs argv[0] (searched on PATH) with its standard output sent to `output`,
// or captured (the first line kept) when `output` is empty, and its standard
// error to /dev/null. The child's descriptors are opened by the spawn
// itself: nothing in this process is redirected.
inline ProcessRun RunCommand(const std::vector<std::string> &argv, const std::string &output) {
  ProcessRun run;
  const std::string capture =
      output.empty() ? "/tmp/dset_bench_output." + std::to_string(getpid()) + ".txt" : output;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, capture.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  const double seconds = Seconds(start, Clock::now());
  run.max_rss_kib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (run.ok) run.seconds = seconds;
  if (output.empty()) {
    std::FILE *f = std::fopen(capture.c_str(), "r");
    char line[256] = {};
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) run.output = line;
    if (f != nullptr) std::fclose(f);
    unlink(capture.c_str());
  }
  return run;
}

// A new empty dataset at `path`, whatever was there (and its journal) gone.
inline bool CreateEmpty(const std::string &path) {
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_CREATE, UNKNOWN_FIELDS_REJECT);
  if (ds == nullptr) return false;
  close_dataset(ds);
  return true;
}

}  // namespace bench

#endif  // DSET_BENCH_BENCH_UTIL_H
