// The system-call table and the transfer loops built on it.
#include "util/sys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace dset::sys {
namespace {

// open is variadic in C; this gives it the fixed parameter list that a plain function pointer
// needs.
int RealOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealFcntlLock(int fd, int command, struct flock *lock) { return ::fcntl(fd, command, lock); }
int RealFcntlInt(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }
// With RENAME_NOREPLACE an existing target makes the call fail with EEXIST instead of being
// replaced.
int RealRenameNoreplace(const char *from, const char *to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
// The caller must supply a buffer of PATH_MAX bytes: given null, realpath would allocate one, and
// its address would be lost here.
int RealRealpath(const char *path, char *resolved) {
  return ::realpath(path, resolved) != nullptr ? 0 : -1;
}

// Filled by position from the same rows that declare the members of Calls, so the two orders
// agree.
constexpr Calls kReal = {
#define DSET_SYS_CALL(member, Kind, name, result, parameters, arguments, real) real,
#include "util/sys_calls.def"
#undef DSET_SYS_CALL
};

}  // namespace

Calls calls = kReal;

const Calls &RealCalls() { return kReal; }

void (*read_overlay)(int fd, off_t offset, char *buffer, size_t count) = nullptr;

bool ReadFully(int fd, void *buffer, size_t count) {
  char *out = static_cast<char *>(buffer);
  // Taken before the loop, because each read moves the descriptor. Without an overlay the extra
  // lseek is spared.
  const off_t start = read_overlay != nullptr ? calls.lseek(fd, 0, SEEK_CUR) : -1;
  const size_t total = count;
  while (count > 0) {
    const ssize_t n = calls.read(fd, out, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // A read that returns 0 sets no errno, so the caller is given a reason here.
      errno = EIO;
      return false;
    }
    out += n;
    count -= static_cast<size_t>(n);
  }
  // Runs only once all bytes are in. If the offset could not be had, as on a pipe, the overlay is
  // skipped.
  if (read_overlay != nullptr && start >= 0)
    read_overlay(fd, start, static_cast<char *>(buffer), total);
  return true;
}

namespace {

// The positioned read loop: the bytes read (short only at end of file),
// or -1 on an error.
ssize_t PreadLoop(int fd, char *out, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    // If 4 of 10 bytes wanted at offset 100 arrive, the next call asks for 6 at 104.
    const ssize_t n = calls.pread(fd, out + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Turns a loop's count into success or failure. An error keeps its own errno, a short count
// becomes EIO, and a request for zero bytes succeeds.
bool Whole(ssize_t n, size_t count) {
  if (n < 0) return false;
  if (static_cast<size_t>(n) < count) {
    errno = EIO;
    return false;
  }
  return true;
}

}  // namespace

ssize_t PreadUpTo(int fd, void *buffer, size_t count, off_t offset) {
  char *out = static_cast<char *>(buffer);
  const ssize_t done = PreadLoop(fd, out, count, offset);
  // The overlay gets the count actually read, so it is not asked to cover buffer space past the
  // end of the file.
  if (read_overlay != nullptr && done > 0) read_overlay(fd, offset, out, static_cast<size_t>(done));
  return done;
}

bool PreadFully(int fd, void *buffer, size_t count, off_t offset) {
  return Whole(PreadUpTo(fd, buffer, count, offset), count);
}

bool PreadFullyRaw(int fd, void *buffer, size_t count, off_t offset) {
  return Whole(PreadLoop(fd, static_cast<char *>(buffer), count, offset), count);
}

bool PwriteFully(int fd, const void *buffer, size_t count, off_t offset) {
  const char *in = static_cast<const char *>(buffer);
  while (count > 0) {
    const ssize_t n = calls.pwrite(fd, in, count, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero progress counts as failure; repeating the call could loop forever.
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    in += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

ssize_t WriteFully(int fd, const void *buffer, size_t count) {
  const char *in = static_cast<const char *>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = calls.write(fd, in + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      // Earlier progress hides the -1: if 6 of 10 bytes were written, the result is 6, so callers
      // must compare it with count.
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace dset::sys
