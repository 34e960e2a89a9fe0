// The system calls of the store and the file stream, behind one table.
//
// Every open, read, write, seek, sync, lock and stat that the dataset store
// and the buffered file stream make goes through dset::sys::calls, so that a
// test can fail, shorten, count or record any of them (the Nth write, every
// fsync, a short read) by replacing an entry; ScopedCalls puts the table
// back. The calls are listed once, in util/sys_calls.def; the entries have
// the POSIX signatures, except the two fcntl ones, which split the
// variadic call by argument type.
#ifndef DSET_UTIL_SYS_H
#define DSET_UTIL_SYS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace dset::sys {

// One entry per row of util/sys_calls.def, with the POSIX signature.
struct Calls {
#define DSET_SYS_CALL(member, Kind, name, result, parameters, arguments, real) \
  result(*member) parameters;
#include "util/sys_calls.def"
#undef DSET_SYS_CALL
};

// The table in use. Starts as the real system calls.
extern Calls calls;
// The real system calls.
const Calls &RealCalls();

// Restores the table, as it was at construction, at scope end.
class ScopedCalls {
 public:
  ScopedCalls() : saved_(calls) {}
  ~ScopedCalls() { calls = saved_; }
  ScopedCalls(const ScopedCalls &) = delete;
  ScopedCalls &operator=(const ScopedCalls &) = delete;

 private:
  Calls saved_;
};

// Transfers exactly `count` bytes at the descriptor's offset: an interrupted
// call is repeated and a partial one continued. ReadFully: true, or false on
// an error (errno) or at end of file (errno EIO). WriteFully: `count`, or
// the bytes written before the failure (errno set), -1 when none were.
bool ReadFully(int fd, void *buffer, size_t count);

ssize_t WriteFully(int fd, const void *buffer, size_t count);

// The same at `offset`, leaving the descriptor's offset alone. PreadUpTo
// stops early only at end of file: the bytes read, or -1 on an error.
bool PreadFully(int fd, void *buffer, size_t count, off_t offset);
ssize_t PreadUpTo(int fd, void *buffer, size_t count, off_t offset);
// PreadFully without the overlay below: the bytes as they are in the file,
// for the journal itself. PwriteFully: true, or false (errno) once a
// write fails or makes no progress.
bool PreadFullyRaw(int fd, void *buffer, size_t count, off_t offset);
bool PwriteFully(int fd, const void *buffer, size_t count, off_t offset);

// When set, laid over the bytes of every successful ReadFully, PreadFully
// and PreadUpTo with the offset they were read from: a reader's view of a
// file whose interrupted change it may not undo.
extern void (*read_overlay)(int fd, off_t offset, char *buffer, size_t count);

}  // namespace dset::sys

#endif  // DSET_UTIL_SYS_H
