// Fault injection over the store's system-call table: counts every call by
// kind, and fails the Nth call of a kind (or every call from the Nth on)
// with a chosen errno. Optionally only calls made while signals are
// blocked count, which singles out the commit (it blocks signals) from the
// reads and the file growth around it.
#ifndef DSET_TESTS_FAULT_INJECTION_H
#define DSET_TESTS_FAULT_INJECTION_H

#include <errno.h>
#include <signal.h>

#include <array>
#include <cstddef>

#include "util/sys.h"

namespace faults {

enum Call {
  kOpen, kClose, kRead, kPread, kWrite, kPwrite, kLseek, kFsync, kFtruncate,
  kFcntlLock, kFcntlInt, kFstat, kStat, kUnlink, kRename, kSigprocmask, kCallKinds
};

inline const char *CallName(Call c) {
  static const char *const names[] = {"open",  "close",      "read",      "pread", "write", "pwrite",
                                      "lseek", "fsync",      "ftruncate", "fcntl(lock)",
                                      "fcntl", "fstat",      "stat",      "unlink", "rename",
                                      "sigprocmask"};
  return names[c];
}

// True while the calling thread blocks SIGINT (the commit blocks every
// signal but the fault signals).
inline bool SignalsBlocked() {
  sigset_t mask;
  return sigprocmask(SIG_SETMASK, nullptr, &mask) == 0 && sigismember(&mask, SIGINT);
}

struct State {
  std::array<int, kCallKinds> counts{};  // calls seen, by kind
  Call fail_call = kCallKinds;           // kind to fail; kCallKinds: none
  int fail_at = 0;                       // 1-based call number of that kind
  bool fail_after = false;               // also every later call of the kind
  int fail_errno = EIO;
  bool commit_only = false;              // count only calls with signals blocked
  int failures = 0;                      // calls failed so far
};

inline State &state() {
  static State s;
  return s;
}

// Counts the call; true when it must fail (errno is then set).
inline bool Fail(Call c) {
  State &s = state();
  if (s.commit_only && !SignalsBlocked()) return false;
  const int n = ++s.counts[c];
  if (c != s.fail_call) return false;
  if (n == s.fail_at || (s.fail_after && n > s.fail_at)) {
    ++s.failures;
    errno = s.fail_errno;
    return true;
  }
  return false;
}

// Installs counting wrappers over the real calls for its scope; the table
// and the state are restored at scope end.
class Injector {
 public:
  Injector() {
    state() = State{};
    using dset::sys::calls;
    calls.open = [](const char *p, int f, mode_t m) {
      return Fail(kOpen) ? -1 : dset::sys::RealCalls().open(p, f, m);
    };
    calls.close = [](int fd) { return Fail(kClose) ? -1 : dset::sys::RealCalls().close(fd); };
    calls.read = [](int fd, void *b, size_t n) -> ssize_t {
      return Fail(kRead) ? -1 : dset::sys::RealCalls().read(fd, b, n);
    };
    calls.pread = [](int fd, void *b, size_t n, off_t o) -> ssize_t {
      return Fail(kPread) ? -1 : dset::sys::RealCalls().pread(fd, b, n, o);
    };
    calls.write = [](int fd, const void *b, size_t n) -> ssize_t {
      return Fail(kWrite) ? -1 : dset::sys::RealCalls().write(fd, b, n);
    };
    calls.pwrite = [](int fd, const void *b, size_t n, off_t o) -> ssize_t {
      return Fail(kPwrite) ? -1 : dset::sys::RealCalls().pwrite(fd, b, n, o);
    };
    calls.lseek = [](int fd, off_t o, int w) -> off_t {
      return Fail(kLseek) ? -1 : dset::sys::RealCalls().lseek(fd, o, w);
    };
    calls.fsync = [](int fd) { return Fail(kFsync) ? -1 : dset::sys::RealCalls().fsync(fd); };
    calls.ftruncate = [](int fd, off_t l) {
      return Fail(kFtruncate) ? -1 : dset::sys::RealCalls().ftruncate(fd, l);
    };
    calls.fcntl_lock = [](int fd, int c, struct flock *l) {
      return Fail(kFcntlLock) ? -1 : dset::sys::RealCalls().fcntl_lock(fd, c, l);
    };
    calls.fcntl_int = [](int fd, int c, int a) {
      return Fail(kFcntlInt) ? -1 : dset::sys::RealCalls().fcntl_int(fd, c, a);
    };
    calls.fstat = [](int fd, struct stat *st) {
      return Fail(kFstat) ? -1 : dset::sys::RealCalls().fstat(fd, st);
    };
    calls.stat = [](const char *p, struct stat *st) {
      return Fail(kStat) ? -1 : dset::sys::RealCalls().stat(p, st);
    };
    calls.unlink = [](const char *p) { return Fail(kUnlink) ? -1 : dset::sys::RealCalls().unlink(p); };
    calls.rename = [](const char *a, const char *b) {
      return Fail(kRename) ? -1 : dset::sys::RealCalls().rename(a, b);
    };
    calls.sigprocmask = [](int h, const sigset_t *s, sigset_t *o) {
      return Fail(kSigprocmask) ? -1 : dset::sys::RealCalls().sigprocmask(h, s, o);
    };
  }
  ~Injector() { state() = State{}; }
  Injector(const Injector &) = delete;
  Injector &operator=(const Injector &) = delete;

  // Fails call number `nth` (from 1) of kind `c`, and every later one of
  // that kind when `after`.
  void FailAt(Call c, int nth, int err = EIO, bool after = false) {
    State &s = state();
    s.fail_call = c;
    s.fail_at = nth;
    s.fail_errno = err;
    s.fail_after = after;
  }
  void CommitOnly(bool on) { state().commit_only = on; }
  // Stops failing; counting goes on.
  void Heal() { state().fail_call = kCallKinds; }
  int count(Call c) const { return state().counts[c]; }
  int failures() const { return state().failures; }

 private:
  dset::sys::ScopedCalls restore_;
};

}  // namespace faults

#endif  // DSET_TESTS_FAULT_INJECTION_H
