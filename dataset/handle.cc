// Dataset handles: open and close, the registry of open handles, the open
// and header locks, and the store's error reporting.
#include <dset/queue.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dataset/dataset_int.h"
#include "util/message.h"

int dataset_errno = 0;

namespace {

constexpr const char *kModule = "dataset";
constexpr int kOpenLockAttempts = 10;
constexpr int kHeaderLockRetries = 5;
constexpr std::string_view kSuffix = ".dset";

// Every open handle of the process. Created on the first open, never freed.
void *dsq = nullptr;

// Refusals of a lock held by another process. EDEADLK is the kernel seeing
// two processes wait for each other; waiting a moment may resolve it.
bool IsLockRefusal(int err) { return err == EAGAIN || err == EACCES || err == EDEADLK; }

void CloseOrWarn(int fd) {
  if (dset::sys::calls.close(fd) != 0) DS_WARNING();
}

// Owns a descriptor until released to a handle.
class FdOwner {
 public:
  explicit FdOwner(int fd) : fd_(fd) {}
  ~FdOwner() {
    if (fd_ >= 0) {
      const int saved = errno;
      CloseOrWarn(fd_);
      errno = saved;
    }
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  FdOwner(const FdOwner &) = delete;
  FdOwner &operator=(const FdOwner &) = delete;

 private:
  int fd_;
};

// The normalised name: ".dset" appended, made absolute. False when it does
// not fit 255 characters or the working directory is unobtainable.
bool NormaliseName(const char *name, char (&out)[256]) {
  const size_t len = strnlen(name, 256);
  if (len >= 256) return false;
  std::string_view given(name, len);
  char full[256];
  size_t n = 0;
  if (!given.starts_with('/')) {
    char cwd[256];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    const size_t cwd_len = strlen(cwd);
    if (cwd_len + 1 > 255) return false;
    memcpy(full, cwd, cwd_len);
    full[cwd_len] = '/';
    n = cwd_len + 1;
  }
  const bool has_suffix = given.size() >= kSuffix.size() && given.ends_with(kSuffix);
  const size_t need = n + given.size() + (has_suffix ? 0 : kSuffix.size());
  if (need > 255) return false;
  memcpy(full + n, given.data(), given.size());
  n += given.size();
  if (!has_suffix) {
    memcpy(full + n, kSuffix.data(), kSuffix.size());
    n += kSuffix.size();
  }
  full[n] = '\0';
  memcpy(out, full, n + 1);
  return true;
}

DATASET *FirstHandle() { return static_cast<DATASET *>(Q_Next(dsq)); }
DATASET *NextHandle(DATASET *ds) { return static_cast<DATASET *>(Q_Next(ds)); }

// The registered handle whose name is `name` or whose file is the one at
// `name` (same device and inode), or null.
DATASET *FindOpen(const char *name) {
  struct stat st;
  const bool exists = dset::sys::calls.stat(name, &st) == 0;
  for (DATASET *ds = FirstHandle(); ds != dsq; ds = NextHandle(ds)) {
    if (strcmp(ds->name, name) == 0) return ds;
    if (exists && ds->device == st.st_dev && ds->inode == st.st_ino) return ds;
  }
  return nullptr;
}

void HeaderLockRequest(struct flock *lock, short type) {
  memset(lock, 0, sizeof *lock);
  lock->l_type = type;
  lock->l_whence = SEEK_SET;
  lock->l_start = dset::format::kHeaderLockStart;
  lock->l_len = dset::format::kHeaderLockLength;
}

}  // namespace

[[noreturn]] void ds_assertion_failed(const char *text, int line) {
  dset::util::Message(DSET_MSG_FATAL, dset::util::kStderr,
                      "Assertion failed: %s, file %s, line %d\n", text, kModule, line);
  abort();
}

void ds_warning(int line) {
  dset::util::Message(DSET_MSG_WARNING, dset::util::kStderr,
                      "Warning: error at line %d in file: %s\n", line, kModule);
}

int ds_corrupt(void) {
  dataset_errno = DS_INCONSISTENT;
  return -1;
}

void ds_panic_exit(int line, const char *file) {
  const char *base = strrchr(file, '/');
  dset::util::Message(DSET_MSG_FATAL, dset::util::kStderr,
                      "Panic exit: error at line %d in file: %s\n", line,
                      base != nullptr ? base + 1 : file);
  exit(1);
}

int is_magic_number_correct(int fd) {
  uint32_t value = 0;
  if (ReadWordAt(fd, dset::format::kMagicOffset, &value) != 0) return 0;
  return value == static_cast<uint32_t>(dset::format::kMagic) ? 1 : 0;
}

int lock_dataset_file(int fd, int mode) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = mode == DS_MODE_READ ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start =
      mode == DS_MODE_CREATE ? dset::format::kCreateLockByte : dset::format::kReadWriteLockByte;
  lock.l_len = 1;
  for (int attempt = 0; attempt < kOpenLockAttempts; ++attempt) {
    if (dset::sys::calls.fcntl_lock(fd, F_SETLK, &lock) == 0) return 0;
    const int refusal = errno;
    if (!IsLockRefusal(refusal)) return -1;
    sleep(1);
    errno = refusal;  // the caller reports the last refusal's number
  }
  return -1;
}

int set_close_on_exec_file_descriptor_flag(int fd) {
  const int flags = dset::sys::calls.fcntl_int(fd, F_GETFD, 0);
  if (flags == -1) return -1;
  return dset::sys::calls.fcntl_int(fd, F_SETFD, flags | FD_CLOEXEC) == -1 ? -1 : 0;
}

namespace {

// The descriptor of the file, made by create_dataset first when a create
// open finds none; -1 with dataset_errno set.
int OpenOrCreate(const char *normalised, int mode) {
  int fd = dset::sys::calls.open(normalised, (mode == DS_MODE_READ ? O_RDONLY : O_RDWR) | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT && mode == DS_MODE_CREATE) {
    fd = create_dataset(normalised);
    // Another process may have made the file meanwhile: use it.
    if (fd < 0 && errno == EEXIST) fd = dset::sys::calls.open(normalised, O_RDWR | O_CLOEXEC, 0);
  }
  if (fd < 0) dataset_errno = errno;
  return fd;
}

// Checks that the open file is a dataset, takes the lock for the mode and
// gives the file's identity in *st. false with dataset_errno set.
bool CheckAndLock(int fd, int mode, struct stat *st) {
  if (set_close_on_exec_file_descriptor_flag(fd) != 0) {
    dataset_errno = errno;
    return false;
  }
  if (!is_magic_number_correct(fd)) {
    dataset_errno = DS_BAD_MAGIC;
    return false;
  }
  if (lock_dataset_file(fd, mode) != 0) {
    dataset_errno = errno != 0 ? errno : DS_LOCKED;
    return false;
  }
  if (dset::sys::calls.fstat(fd, st) != 0) {
    dataset_errno = errno;
    return false;
  }
  return true;
}

// A new handle of the file on fd (which it then owns), in the registry.
DATASET *NewHandle(int fd, const char *normalised, int mode, int unknown_field_response,
                   const struct stat &st) {
  auto *ds = static_cast<DATASET *>(Q_Alloc(sizeof(DATASET)));
  memset(ds, 0, sizeof *ds);
  ds->fd = fd;
  ds->mode = mode;
  ds->unknown_field_response = unknown_field_response;
  ds->lock_depth = 0;
  memcpy(ds->name, normalised, sizeof ds->name);
  ds->generation = 0;
  ds->index_chain = nullptr;
  ds->device = st.st_dev;
  ds->inode = st.st_ino;
  ds->journal_off = 0;
  journal_attach(ds);
  Q_Insert(dsq, ds);
  return ds;
}

// A writer puts right whatever a crashed commit left before anything reads
// the file, and makes its journal, so that one that cannot be made is
// reported now and not at every commit; a writer that cannot do either
// must not open the file. 0, or the reason to refuse the open.
int PrepareForWriting(DATASET *ds) {
  if (ds->mode == DS_MODE_READ) return 0;
  if (ds->journal_off && !journal_present(ds)) return 0;
  HeaderLockGuard lock(ds);
  if (!lock.held()) return dataset_errno != 0 ? dataset_errno : EIO;
  if (const int blocked = journal_blocked(ds)) return blocked;
  if (journal_prepare(ds) != 0) return dataset_errno;
  return 0;
}

DATASET *OpenHandle(const char *name, int mode, int unknown_field_response, bool journal) {
  // The head gets a small payload (ignored, as every head's) so that the
  // registry's pointer lies inside its block and leak checkers see it held.
  if (dsq == nullptr) dsq = Q_Alloc(sizeof(void *));
  if (name == nullptr ||
      (mode != DS_MODE_READ && mode != DS_MODE_WRITE && mode != DS_MODE_CREATE)) {
    dataset_errno = EINVAL;
    return nullptr;
  }
  char normalised[256];
  if (!NormaliseName(name, normalised)) return nullptr;

  // Record locks belong to the process, and closing any descriptor of a
  // file drops all of them: a second descriptor of an open file must never
  // be made, whatever name it is reached by.
  if (FindOpen(normalised) != nullptr) {
    dataset_errno = DS_ALREADY_OPEN;
    return nullptr;
  }

  const int fd = OpenOrCreate(normalised, mode);
  if (fd < 0) return nullptr;
  FdOwner owner(fd);
  struct stat st;
  if (!CheckAndLock(fd, mode, &st)) return nullptr;

  DATASET *ds = NewHandle(owner.release(), normalised, mode, unknown_field_response, st);
  ds->journal_off = journal ? 0 : 1;
  if (const int refused = PrepareForWriting(ds)) {
    // The refusal's text belongs to the code; closing must not change it.
    close_dataset(ds);
    dataset_errno = refused;
    return nullptr;
  }
  return ds;
}

}  // namespace

DATASET *open_dataset(const char *name, int mode, int unknown_field_response) {
  return OpenHandle(name, mode, unknown_field_response, true);
}

DATASET *open_dataset_unjournaled(const char *name, int mode, int unknown_field_response) {
  return OpenHandle(name, mode, unknown_field_response, false);
}

DATASET *dataset_for_fd(int fd) {
  if (dsq == nullptr || fd < 0) return nullptr;
  for (DATASET *ds = FirstHandle(); ds != dsq; ds = NextHandle(ds))
    if (ds->fd == fd) return ds;
  return nullptr;
}

DATASET *dataset_for_file(dev_t device, ino_t inode) {
  if (dsq == nullptr) return nullptr;
  for (DATASET *ds = FirstHandle(); ds != dsq; ds = NextHandle(ds))
    if (ds->device == device && ds->inode == inode) return ds;
  return nullptr;
}

int close_dataset(DATASET *dataset) {
  if (dataset == nullptr) return 0;
  batch_close(dataset);  // an open batch is discarded
  journal_detach(dataset);
  CloseOrWarn(dataset->fd);
  index_cache_free(dataset);
  Q_Remove(dataset);
  Q_Free(dataset);
  return 0;
}

const char *get_dataset_name(const DATASET *dataset) { return dataset->name; }

int get_dataset_mode(const DATASET *dataset) { return dataset->mode; }

namespace {

// Takes the outermost header lock, waiting for it (`wait`) or not; with
// `check`, deals with a journal a crash left and refuses while one the
// handle may not use lies there (`refuse`).
int LockHeader(DATASET *dataset, bool wait, bool check, bool refuse) {
  if (dataset->lock_depth++ != 0) {
    const int refused = refuse ? journal_refused(dataset) : 0;
    if (refused == 0) return 0;
    dataset->lock_depth -= 1;
    dataset_errno = refused;
    return -1;
  }
  struct flock lock;
  HeaderLockRequest(&lock, dataset->mode == DS_MODE_READ ? F_RDLCK : F_WRLCK);
  int refusals = 0;
  for (;;) {
    if (dset::sys::calls.fcntl_lock(dataset->fd, wait ? F_SETLKW : F_SETLK, &lock) == 0) {
      if (!check) return 0;
      // A writer that crashed in its commit left the file half-changed and
      // a live journal; nothing may read the file before it is dealt with.
      journal_check(dataset);
      const int refused = refuse ? journal_refused(dataset) : 0;
      if (refused == 0) return 0;
      HeaderLockRequest(&lock, F_UNLCK);
      dset::sys::calls.fcntl_lock(dataset->fd, F_SETLK, &lock);
      dataset->lock_depth -= 1;
      dataset_errno = refused;
      return -1;
    }
    if (errno == EINTR) continue;
    if (!wait) {
      dataset->lock_depth -= 1;
      return -1;
    }
    if (IsLockRefusal(errno) && refusals++ < kHeaderLockRetries) {
      sleep(1);
      continue;
    }
    const int saved = errno;
    dset::util::MessageErrno(DSET_MSG_DIAGNOSTIC, "Failed to lock dataset header");
    dataset->lock_depth -= 1;
    dataset_errno = saved;
    errno = saved;
    return -1;
  }
}

}  // namespace

int take_header_lock(DATASET *dataset) { return LockHeader(dataset, true, true, true); }

int take_header_lock_only(DATASET *dataset) { return LockHeader(dataset, true, false, false); }

int try_header_lock(DATASET *dataset) { return LockHeader(dataset, false, false, false); }

int give_header_lock(DATASET *dataset) {
  if (--dataset->lock_depth != 0) return 0;
  struct flock lock;
  HeaderLockRequest(&lock, F_UNLCK);
  if (dset::sys::calls.fcntl_lock(dataset->fd, F_SETLK, &lock) != 0) {
    dset::util::MessageErrno(DSET_MSG_DIAGNOSTIC, "Failed to unlock dataset header");
    return -1;
  }
  return 0;
}

// The public calls keep their contract: a lock the system refuses ends the
// process. The store's own operations use the calls above and fail instead.
void wait_for_header_lock(DATASET *dataset) {
  // The public call cannot fail: a journal the handle may not use makes
  // the store's own operations fail instead, under this lock too.
  if (LockHeader(dataset, true, true, false) != 0) abort();
}

void release_header_lock(DATASET *dataset) {
  if (give_header_lock(dataset) != 0) abort();
}

const char *dataset_perror(const char *prefix) {
  static char text[256];
  const char *message;
  switch (dataset_errno) {
    case DS_BAD_MAGIC:
      message = "bad magic number";
      break;
    case DS_LOCKED:
      message = "file locked by another process";
      break;
    case DS_INCONSISTENT:
      message = "inconsistent file structure";
      break;
    case DS_RANGE:
      message = "record number out of range";
      break;
    case DS_ALREADY_OPEN:
      message = "dataset already open";
      break;
    case DS_UNKNOWN_FIELD:
      message = "unknown field ID";
      break;
    case DS_WRONG_TYPE:
      message = "wrong type for the field";
      break;
    case DS_ARRAY_MISMATCH:
      message = "scalar and array mismatch for the field";
      break;
    case DS_ALIAS_FIELD:
      message = "ALIAS field cannot be stored";
      break;
    case DS_STRUCT_FIELD:
      message = "structure field cannot be stored";
      break;
    case DS_BAD_SIZE:
      message = "bad count or element size for the field";
      break;
    case DS_NULL_VALUE:
      message = "missing value";
      break;
    case DS_BATCH_TOO_LARGE:
      message = "batch larger than its memory limit";
      break;
    case DS_JOURNAL_PENDING:
      message = "a commit was interrupted; a writer must recover the file first";
      break;
    case DS_JOURNAL_UNTRUSTED:
    case DS_JOURNAL_UNAVAILABLE:
    case DS_HARD_LINKS:
      message = journal_error_text(dataset_errno);
      break;
    default:
      message =
          strerrordesc_np(dataset_errno) != nullptr ? strerror(dataset_errno) : "unknown error";
      break;
  }
  // snprintf cuts a long prefix at the buffer's 255 characters.
  snprintf(text, sizeof text, "%s: %s", prefix != nullptr ? prefix : "", message);
  return text;
}
