// Shared pieces of the `dset` subcommands: messages, opening, the index with
// offsets, output destinations, quieting the library and the progress bar.
#include "common.h"

#include <dirent.h>
#include <dset/fields.h>
#include <dset/vital.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <unordered_set>

#include "dataset/dataset_int.h"

namespace dset::tool {

void Error(FILE *err, const std::string &subject, const std::string &reason) {
  if (err == nullptr) return;
  std::fprintf(err, "dset: %s: %s\n", subject.c_str(), reason.c_str());
  std::fflush(err);
}

namespace {

constexpr std::string_view kSuffix = ".dset";

bool HasSuffix(const std::string &path) {
  return path.size() >= kSuffix.size() &&
         path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string DatasetFileName(const std::string &path) {
  if (HasSuffix(path) || Exists(path)) return path;
  return path + std::string(kSuffix);
}

namespace {

// True when a descriptor of this process refers to the file. Record locks
// belong to the process and closing any descriptor of a file gives back all
// of them, so the probes below must not open and close a file that this
// process (say, the Python module) holds open already.
bool OpenInThisProcess(const struct stat &file) {
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool found = false;
  while (const dirent *e = readdir(fds)) {
    struct stat st {};
    if (e->d_name[0] == '.' || fstatat(dirfd(fds), e->d_name, &st, 0) != 0) continue;
    if (st.st_dev == file.st_dev && st.st_ino == file.st_ino) found = true;
  }
  closedir(fds);
  return found;
}

// The reason a file cannot be a dataset, from what the file system says;
// empty when it looks openable. *probe is false when the file must not be
// opened here (see OpenInThisProcess).
std::string Unopenable(const std::string &file, bool write, bool *probe) {
  *probe = false;
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return "no such file";
    return std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (OpenInThisProcess(st)) return {};  // the store answers for itself
  *probe = true;
  if (access(file.c_str(), write ? (R_OK | W_OK) : R_OK) != 0) {
    return errno == EACCES ? "permission denied" : std::strerror(errno);
  }
  if (st.st_size == 0) return "empty file";
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? "permission denied" : std::strerror(errno);
  unsigned char magic[4] = {};
  const ssize_t got = pread(fd, magic, sizeof magic, 0);
  close(fd);
  const uint32_t word = dset::format::DecodeWord(magic);
  if (got != 4 || word != static_cast<uint32_t>(dset::format::kMagic)) {
    return "not a dataset (no dataset header)";
  }
  return {};
}

}  // namespace

// Tested on a descriptor of its own, read-only; closing it gives back
// nothing since this process holds no lock on the file (checked first).
pid_t LockHolder(const std::string &file, bool write) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || OpenInThisProcess(st)) return 0;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock lock {};
  lock.l_type = write ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = dset::format::kReadWriteLockByte;
  lock.l_len = 1;
  pid_t holder = 0;
  if (fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) holder = lock.l_pid;
  close(fd);
  return holder;
}

DATASET *OpenDataset(const std::string &path, FILE *err, int *status, bool write) {
  *status = kExitUsage;
  if (path.empty()) {
    Error(err, "dset", "an empty file name");
    return nullptr;
  }
  // The name as given first; ".dset" is added only when it does not exist
  // (the store itself always adds it to a name without).
  const std::string file = DatasetFileName(path);
  bool probe = false;
  std::string reason = Unopenable(file, write, &probe);
  if (reason == "no such file" && file != path) {
    reason += " (nor " + file + ")";
  } else if (reason.empty() && !HasSuffix(file)) {
    reason = "is a dataset, but the store opens only names ending in .dset: rename or link it to " +
             file + std::string(kSuffix);
  }
  if (!reason.empty()) {
    Error(err, path, reason);
    return nullptr;
  }
  const pid_t holder = probe ? LockHolder(file, write) : 0;
  if (holder != 0) {
    Error(err, path,
          "waiting for the lock held by process " + std::to_string(holder) + " (up to 10 s)");
  }
  DATASET *ds =
      open_dataset(file.c_str(), write ? DS_MODE_WRITE : DS_MODE_READ, UNKNOWN_FIELDS_KEEP);
  if (ds != nullptr) {
    *status = kExitOk;
    return ds;
  }
  switch (dataset_errno) {
    case EAGAIN:
    case EACCES:
    case DS_LOCKED:
      reason = "locked by another process";
      break;
    case DS_BAD_MAGIC:
      reason = "not a dataset (no dataset header)";
      break;
    case DS_ALREADY_OPEN:
      reason = "already open in this process";
      break;
    case ENAMETOOLONG:
      reason = "file name too long";
      break;
    default:
      reason = std::string("cannot open: ") + std::strerror(dataset_errno);
      break;
  }
  if (file.size() > 255) reason = "file name too long";
  Error(err, path, reason);
  return nullptr;
}

bool ReadSnapshot(DATASET *ds, IndexSnapshot *snap) {
  *snap = IndexSnapshot{};
  HeaderLockGuard lock(ds);
  if (!lock.held()) return false;
  struct stat st {};
  if (fstat(ds->fd, &st) == 0) snap->file_size = st.st_size;
  DSETHDR h;
  if (read_dsethdr(ds->fd, &h) != 0) return false;
  snap->header_ok = true;
  snap->version = h.version;
  snap->generation = h.generation;
  snap->free_p = h.free_p;
  snap->index_p = h.index_p;
  snap->nrecords = h.nrecords;
  for (const FREE_CACHE &c : h.cache) {
    if (c.size != 0) snap->cache.emplace_back(c.offset, c.size);
  }
  snap->identity.assign(h.identity, strnlen(h.identity, sizeof h.identity));
  snap->comment.assign(h.comment, strnlen(h.comment, sizeof h.comment));
  // The chain as the file holds it, read block by block (not through the
  // handle's cache): it ends at a block that cannot be read, lies outside
  // the file or was met before, or once it covers every record.
  int number = 1;
  std::vector<int32_t> &blocks = snap->index_blocks;
  std::unordered_set<int32_t> seen;
  for (int32_t at = h.index_p; at != 0 && number <= h.nrecords;) {
    if (at < DSETHDR_ALLOC || at > snap->file_size - IBLOCK_ALLOC || !seen.insert(at).second) {
      break;
    }
    IBLOCK block;
    if (read_index_block(ds->fd, at, &block) != 0) break;
    blocks.push_back(at);
    for (int e = 0; e < dset::format::kEntriesPerBlock && number <= h.nrecords; ++e, ++number) {
      const IENTRY &entry = block.entries[e];
      IndexRow row;
      row.number = number;
      row.vital = entry.vital;
      if (h.version == dset::format::kVersionDerivedVital) {
        // Files of the first version keep no raw/processed bits: the
        // offsets tell.
        row.vital &= ~(VITAL_RAW | VITAL_PROCESSED);
        row.vital |= entry.oldest == entry.newest ? VITAL_RAW : VITAL_PROCESSED;
      }
      row.name = EntryName(entry.name, sizeof entry.name);
      row.oldest = entry.oldest;
      row.newest = entry.newest;
      snap->rows.push_back(std::move(row));
    }
    at = block.next;
  }
  snap->index_complete = h.nrecords < 0 || number > h.nrecords;
  return true;
}

int32_t VersionSize(DATASET *ds, int32_t offset) {
  HeaderLockGuard lock(ds);
  if (!lock.held()) return -1;
  uint32_t word = 0;
  if (offset < 0 || ReadWordAt(ds->fd, offset, &word) != 0) return -1;
  const auto length = static_cast<int32_t>(word);
  if (length < 0 || length > INT32_MAX - 4) return -1;
  return length + 4;
}

Output::~Output() {
  if (file_ != nullptr) Close();
}

bool Output::Open(const std::string &path, FILE *err) {
  err_ = err;
  if (path == "-" || path.empty()) return Adopt(stdout, err);
  name_ = path;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    Error(err, path, "is a directory");
    return false;
  }
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    Error(err, path, errno == EACCES ? "permission denied" : std::strerror(errno));
    return false;
  }
  owned_ = true;
  return true;
}

bool Output::Adopt(FILE *stream, FILE *err) {
  err_ = err;
  if (name_.empty()) name_ = stream == stdout ? "standard output" : "output";
  if (stream == stdout || fileno(stream) == STDOUT_FILENO) {
    std::fflush(stream);
    const int fd = dup(STDOUT_FILENO);
    file_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (file_ == nullptr) {
      if (fd >= 0) close(fd);
      Error(err, name_, std::strerror(errno));
      return false;
    }
    owned_ = true;
    return true;
  }
  file_ = stream;
  owned_ = false;
  return true;
}

bool Output::Close() {
  if (file_ == nullptr) return true;
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  if (owned_) ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok) Error(err_, name_, std::string("write error: ") + std::strerror(errno));
  return ok;
}

LibraryQuiet::LibraryQuiet(int fd) : fd_(fd) {
  std::fflush(stdout);
  std::fflush(stderr);
  char pattern[] = "/tmp/dset-quiet-XXXXXX";
  scratch_ = mkstemp(pattern);
  if (scratch_ < 0) return;
  unlink(pattern);
  saved_ = dup(fd_);
  if (saved_ < 0 || dup2(scratch_, fd_) < 0) {
    if (saved_ >= 0) close(saved_);
    saved_ = -1;
  }
}

LibraryQuiet::~LibraryQuiet() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (saved_ >= 0) {
    dup2(saved_, fd_);
    close(saved_);
  }
  if (scratch_ >= 0) close(scratch_);
}

std::string LibraryQuiet::Take() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (scratch_ < 0) return {};
  const off_t size = lseek(scratch_, 0, SEEK_END);
  if (size <= 0) return {};
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (!text.empty() && pread(scratch_, text.data(), text.size(), 0) < 0) text.clear();
  if (ftruncate(scratch_, 0) != 0) return text;
  lseek(scratch_, 0, SEEK_SET);
  return text;
}

Progress::Progress(FILE *err, const char *what, long long total)
    : err_(err),
      what_(what),
      total_(total),
      tty_(err != nullptr && isatty(fileno(err)) == 1),
      start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() {
  if (shown_) {
    Update(total_);
    std::fputc('\n', err_);
    std::fflush(err_);
  }
}

void Progress::Update(long long done) {
  if (!tty_ || total_ <= 0) return;
  if (!shown_ && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
  const int percent = static_cast<int>(100 * (done > total_ ? total_ : done) / total_);
  if (shown_ && percent == last_percent_) return;
  shown_ = true;
  last_percent_ = percent;
  constexpr int kWidth = 40;
  const int filled = percent * kWidth / 100;
  std::fprintf(err_, "\r%s [%.*s%*s] %3d%% %lld/%lld", what_, filled,
               "########################################", kWidth - filled, "", percent, done,
               total_);
  std::fflush(err_);
}

Session::~Session() {
  if (ds != nullptr) close_dataset(ds);
}

int Session::Open(const char *path, const Selection *sel, FILE *stream, FILE *err) {
  if (path == nullptr) return kExitUsage;
  std::string message;
  if (sel != nullptr && !ValidateSelection(*sel, &message)) {
    Error(err, path, message);
    return kExitUsage;
  }
  int status = kExitOk;
  ds = OpenDataset(path, err, &status);
  if (ds == nullptr) return status;
  if (!out.Adopt(stream != nullptr ? stream : stdout, err)) return kExitUsage;
  return kExitOk;
}

int Session::Start(const char *path, const Selection *sel, FILE *stream, FILE *err) {
  if (const int status = Open(path, sel, stream, err); status != kExitOk) return status;
  if (!ReadSnapshot(ds, &snap)) {
    Error(err, path, "the dataset header cannot be read");
    return kExitDamaged;
  }
  return kExitOk;
}

int ReportUnreachable(const char *path, const IndexSnapshot &snap, const char *done, FILE *err) {
  if (snap.index_complete) return kExitOk;
  Error(err, path,
        "records " + std::to_string(snap.rows.size() + 1) + " to " + std::to_string(snap.nrecords) +
            " " + done + ": their index block cannot be read");
  return kExitDamaged;
}

std::string EntryName(const char *name, size_t size) {
  return std::string(name, strnlen(name, size));
}

}  // namespace dset::tool
