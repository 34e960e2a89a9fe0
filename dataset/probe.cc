// Questions about a file asked before opening it: is it a dataset, who
// holds its open lock. Both read through the store's own descriptor when
// this process has the file open, so that no lock is given back.
#include <dset/dataset.h>
#include <dset/probe.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "dataset/dataset_int.h"
#include "dataset/format.h"
#include "util/sys.h"

static_assert(DS_MAGIC == dset::format::kMagic, "the public magic number is the format's");
static_assert(DS_OPEN_LOCK_BYTE == dset::format::kReadWriteLockByte,
              "the public open-lock byte is the format's");

namespace {

// A descriptor of the file at `path`: the store's own when a handle has it
// open (not to be closed), else a fresh read-only one. -1 with errno.
class ProbeDescriptor {
 public:
  explicit ProbeDescriptor(const char *path) {
    struct stat st;
    if (dset::sys::calls.stat(path, &st) != 0) return;
    if (const DATASET *ds = dataset_for_file(st.st_dev, st.st_ino)) {
      fd_ = ds->fd;
      return;
    }
    fd_ = dset::sys::calls.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    owned_ = fd_ >= 0;
  }
  ~ProbeDescriptor() {
    if (owned_) dset::sys::calls.close(fd_);
  }
  ProbeDescriptor(const ProbeDescriptor &) = delete;
  ProbeDescriptor &operator=(const ProbeDescriptor &) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

}  // namespace

extern "C" int is_dataset_file(const char *path) {
  if (path == nullptr) {
    dataset_errno = EINVAL;
    return -1;
  }
  ProbeDescriptor file(path);
  if (file.fd() < 0) {
    dataset_errno = errno;
    return -1;
  }
  struct stat st;
  if (dset::sys::calls.fstat(file.fd(), &st) != 0) {
    dataset_errno = errno;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) return 0;
  unsigned char word[dset::format::kWord] = {};
  const ssize_t got =
      dset::sys::PreadUpTo(file.fd(), word, sizeof word, dset::format::kMagicOffset);
  if (got < 0) {
    dataset_errno = errno;
    return -1;
  }
  return got == static_cast<ssize_t>(sizeof word) &&
                 dset::format::DecodeWord(word) == static_cast<uint32_t>(dset::format::kMagic)
             ? 1
             : 0;
}

extern "C" pid_t dataset_lock_holder(const char *path, int mode) {
  if (path == nullptr || (mode != DS_MODE_READ && mode != DS_MODE_WRITE)) {
    dataset_errno = EINVAL;
    return -1;
  }
  ProbeDescriptor file(path);
  if (file.fd() < 0) {
    dataset_errno = errno;
    return -1;
  }
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = mode == DS_MODE_READ ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = dset::format::kReadWriteLockByte;
  lock.l_len = 1;
  if (dset::sys::calls.fcntl_lock(file.fd(), F_GETLK, &lock) != 0) {
    dataset_errno = errno;
    return -1;
  }
  return lock.l_type == F_UNLCK ? 0 : lock.l_pid;
}
