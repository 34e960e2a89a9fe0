// The scratch dataset file of the file-level fuzz targets: each input is
// written to one ".dset" file in a private temporary directory, which is
// removed when the fuzzer exits.
#ifndef DSET_FUZZ_FUZZ_FILE_H
#define DSET_FUZZ_FUZZ_FILE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzfile {

inline std::string &Dir() {
  static std::string dir;
  return dir;
}
inline std::string &Path() {
  static std::string path;
  return path;
}

[[noreturn]] inline void Fail(const char *what) {
  fprintf(stderr, "fuzz target: %s\n", what);
  abort();
}

inline void RemoveScratch() {
  unlink(Path().c_str());
  rmdir(Dir().c_str());
}

// Makes the scratch directory and sends standard output (the dump, the
// report) to /dev/null. Call from LLVMFuzzerInitialize.
inline void Setup() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/dset-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  Dir() = pattern;
  Path() = pattern + "/input.dset";
  atexit(RemoveScratch);
  if (freopen("/dev/null", "w", stdout) == nullptr) Fail("stdout");
}

// Replaces the scratch file's content with the input.
inline void Write(const uint8_t *data, size_t size) {
  const int fd = open(Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Fail("open scratch file");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) Fail("write scratch file");
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace fuzzfile

#endif  // DSET_FUZZ_FUZZ_FILE_H
