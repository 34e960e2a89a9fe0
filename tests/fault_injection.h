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
#include <type_traits>

#include "util/sys.h"

namespace faults {

// One kind per call of the seam (util/sys_calls.def), in the table's order.
enum Call {
#define DSET_SYS_CALL(member, Kind, name, result, parameters, arguments, real) k##Kind,
#include "util/sys_calls.def"
#undef DSET_SYS_CALL
  kCallKinds
};

inline const char *CallName(Call c) {
  static const char *const names[] = {
#define DSET_SYS_CALL(member, Kind, name, result, parameters, arguments, real) name,
#include "util/sys_calls.def"
#undef DSET_SYS_CALL
  };
  static_assert(sizeof names / sizeof names[0] == kCallKinds);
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
  bool commit_only = false;  // count only calls with signals blocked
  int failures = 0;          // calls failed so far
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

// What a failed call of result type R returns: null for a pointer, else -1.
template <typename R>
R Failed() {
  if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else
    return R(-1);
}

// Installs counting wrappers over the real calls for its scope; the table
// and the state are restored at scope end.
class Injector {
 public:
  Injector() {
    state() = State{};
    // Each entry counts its call and fails it or passes it to the real one.
#define DSET_SYS_CALL(member, Kind, name, result, parameters, arguments, real)         \
  dset::sys::calls.member = [] parameters -> result {                                  \
    return Fail(k##Kind) ? Failed<result>() : dset::sys::RealCalls().member arguments; \
  };
#include "util/sys_calls.def"
#undef DSET_SYS_CALL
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
