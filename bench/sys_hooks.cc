// The benchmarks' own definitions of the system calls they record, and the
// table those definitions call through (see sys_hooks.h).
#include "bench/sys_hooks.h"

#include <dlfcn.h>
#include <dset/probe.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace bench {
namespace {

template <typename F>
F Next(const char *name) {
  void *f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) {
    // Nothing can work without the C library's call; say which and stop.
    // (stdio's own writes bypass the wrappers.)
    fprintf(stderr, "bench: no C library call %s behind the wrapper\n", name);
    abort();
  }
  return reinterpret_cast<F>(f);
}

// Resolved on first use: a wrapper can run before any static initialiser.
const SysCalls &Real() {
  static const SysCalls real = {
      Next<decltype(SysCalls::open)>("open"),
      Next<decltype(SysCalls::close)>("close"),
      Next<decltype(SysCalls::write)>("write"),
      Next<decltype(SysCalls::pwrite)>("pwrite"),
      Next<decltype(SysCalls::fsync)>("fsync"),
      Next<decltype(SysCalls::ftruncate)>("ftruncate"),
      Next<decltype(SysCalls::unlink)>("unlink"),
      Next<decltype(SysCalls::rename)>("rename"),
  };
  return real;
}

// The entry in use: the table's when set, else the C library's.
template <typename F>
F Pick(F hooked, F real) {
  return hooked != nullptr ? hooked : real;
}

int m_open_calls = 0;
int CountingOpen(const char *path, int flags, mode_t mode) {
  ++m_open_calls;
  return Real().open(path, flags, mode);
}

}  // namespace

// Zero until a benchmark sets an entry: every wrapper falls back on Real().
SysCalls sys_calls = {};

const SysCalls &RealSysCalls() { return Real(); }

ScopedSysCalls::ScopedSysCalls() : saved_(sys_calls) {}
ScopedSysCalls::~ScopedSysCalls() { sys_calls = saved_; }

bool LibraryCallsReachHooks() {
  ScopedSysCalls restore;
  sys_calls.open = CountingOpen;
  m_open_calls = 0;
  // The library opens the file to read its first word.
  (void)is_dataset_file("/proc/self/exe");
  return m_open_calls > 0;
}

}  // namespace bench

using bench::Pick;
using bench::Real;
using bench::sys_calls;

extern "C" {

int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return Pick(sys_calls.open, Real().open)(path, flags, mode);
}

int close(int fd) { return Pick(sys_calls.close, Real().close)(fd); }

ssize_t write(int fd, const void *buffer, size_t count) {
  return Pick(sys_calls.write, Real().write)(fd, buffer, count);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
  return Pick(sys_calls.pwrite, Real().pwrite)(fd, buffer, count, offset);
}

int fsync(int fd) { return Pick(sys_calls.fsync, Real().fsync)(fd); }

int ftruncate(int fd, off_t length) {
  return Pick(sys_calls.ftruncate, Real().ftruncate)(fd, length);
}

int unlink(const char *path) { return Pick(sys_calls.unlink, Real().unlink)(path); }

int rename(const char *from, const char *to) {
  return Pick(sys_calls.rename, Real().rename)(from, to);
}

}  // extern "C"
