// The system calls that the benchmarks record, wrapped by the benchmarks
// themselves.
//
// The library is linked as a shared library and keeps its own call table
// to itself, so a benchmark that wants the very writes, truncations and
// syncs of a commit (to replay them as a floor) cannot reach into it.
// Instead every benchmark program defines open, close, write, pwrite,
// fsync, ftruncate, unlink and rename itself (sys_hooks.cc): the dynamic
// linker binds libdset.so's calls to the program's definitions, which call
// through bench::sys_calls, the real calls unless a benchmark has put a
// recorder there. Nothing is preloaded and the library is not changed; the
// price outside recording is one indirect call per system call.
#ifndef DSET_BENCH_SYS_HOOKS_H
#define DSET_BENCH_SYS_HOOKS_H

#include <sys/types.h>

namespace bench {

struct SysCalls {
  int (*open)(const char *path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*write)(int fd, const void *buffer, size_t count);
  ssize_t (*pwrite)(int fd, const void *buffer, size_t count, off_t offset);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*unlink)(const char *path);
  int (*rename)(const char *from, const char *to);
};

// The C library's calls.
const SysCalls &RealSysCalls();

// What the wrappers call; starts as RealSysCalls().
extern SysCalls sys_calls;

// Puts sys_calls back, as it was at construction, at scope end.
class ScopedSysCalls {
 public:
  ScopedSysCalls();
  ~ScopedSysCalls();
  ScopedSysCalls(const ScopedSysCalls &) = delete;
  ScopedSysCalls &operator=(const ScopedSysCalls &) = delete;

 private:
  SysCalls saved_;
};

// True when the library's own calls reach the wrappers (the program's
// definitions were bound ahead of the C library's): a benchmark that
// records says so and leaves out its floor otherwise.
bool LibraryCallsReachHooks();

}  // namespace bench

#endif  // DSET_BENCH_SYS_HOOKS_H
