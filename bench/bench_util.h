// What the benchmark drivers share: wall-clock seconds, the median of runs,
// comparing the files a run and its floor leave, finding a peer program, and
// a fresh empty dataset to write into.
#ifndef DSET_BENCH_BENCH_UTIL_H
#define DSET_BENCH_BENCH_UTIL_H

#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <sys/stat.h>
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
