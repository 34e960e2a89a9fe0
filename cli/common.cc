// Shared pieces of the `dset` subcommands: messages, opening, the index with
// offsets, output destinations, collecting the library's messages and the
// progress bar.
#include "common.h"

#include <dirent.h>
#include <dset/fields.h>
#include <dset/probe.h>
#include <dset/vital.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace dset::tool {

// A null err silences the message, so callers need not test the stream first. The flush makes the
// line appear at once, even if a long wait for a lock follows.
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

// lstat does not follow links, so a dangling symbolic link counts as existing. Its name is then
// kept as given, and the later stat reports "no such file".
bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// A name that already ends in the suffix, or that exists as given, is used unchanged. So "a"
// becomes "a.dset" only when nothing called "a" exists.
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
  // Without /proc the answer is false, that is, not known to be open.
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool found = false;
  while (const dirent *e = readdir(fds)) {
    struct stat st {};
    // Flags of 0 make fstatat follow the link in /proc, so st describes the open file and not the
    // link. The dot test skips "." and "..".
    if (e->d_name[0] == '.' || fstatat(dirfd(fds), e->d_name, &st, 0) != 0) continue;
    // Device and inode identify the file itself, so it is found even when it was opened under
    // another name or hard link.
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
  // stat follows links, so the type tests below apply to the target.
  if (stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return "no such file";
    return std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // Returning before *probe is set keeps the caller from testing the lock, and skips the header
  // test below.
  if (OpenInThisProcess(st)) return {};  // the store answers for itself
  *probe = true;
  if (access(file.c_str(), write ? (R_OK | W_OK) : R_OK) != 0) {
    return errno == EACCES ? "permission denied" : std::strerror(errno);
  }
  if (st.st_size == 0) return "empty file";
  // The result has three cases: negative means the test itself failed with its reason in
  // dataset_errno, zero means no dataset header, and anything else passes.
  const int is_dataset = is_dataset_file(file.c_str());
  if (is_dataset < 0) {
    return dataset_errno == EACCES ? "permission denied" : std::strerror(dataset_errno);
  }
  if (is_dataset == 0) return "not a dataset (no dataset header)";
  return {};
}

}  // namespace

// The library looks through the store's own descriptor when this process
// has the file open, so asking gives back no lock.
pid_t LockHolder(const std::string &file, bool write) {
  // A negative answer is folded into 0, so callers need only test for a nonzero process number.
  const pid_t holder = dataset_lock_holder(file.c_str(), write ? DS_MODE_WRITE : DS_MODE_READ);
  return holder > 0 ? holder : 0;
}

bool OpenInThisProcess(const std::string &file) {
  struct stat st {};
  // A file that cannot be examined, for instance because it does not exist, counts as not open.
  return stat(file.c_str(), &st) == 0 && OpenInThisProcess(st);
}

// *status starts as kExitUsage and becomes kExitOk only next to the successful return, so an early
// return needs only to print its reason. The checks by name come before the store is asked,
// because they can give a more precise reason than its error code.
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
  // Also sets probe, which must be known before LockHolder may be called.
  std::string reason = Unopenable(file, write, &probe);
  // This compares the very text that Unopenable returns, so both must change together. For "a"
  // with neither file present the message is "no such file (nor a.dset)".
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
  // The holder is looked up only to explain the wait. It may let go, or another may take the lock,
  // before open_dataset runs, so the result does not decide whether to open.
  const pid_t holder = probe ? LockHolder(file, write) : 0;
  if (holder != 0) {
    Error(err, path,
          "waiting for the lock held by process " + std::to_string(holder) + " (up to 10 s)");
  }
  DATASET *ds =
      open_dataset(file.c_str(), write ? DS_MODE_WRITE : DS_MODE_READ, UNKNOWN_FIELDS_KEEP);
  if (ds != nullptr) {
    // Only readers are turned away here; a writer has to get through, since recovering the file is
    // its job.
    if (!write && ReadsRefusedByJournal(ds)) {
      // Every read would fail the same way: one clear line instead of
      // each record called unreadable.
      Error(err, path, JournalRefusalText());
      close_dataset(ds);
      // Set after the close, which could change the code. RunCheck reads it to tell this refusal
      // from the others.
      dataset_errno = DS_JOURNAL_PENDING;
      return nullptr;
    }
    *status = kExitOk;
    return ds;
  }
  // A record lock held elsewhere may be reported as either EAGAIN or EACCES, so both are worded as
  // a lock; missing permission was normally caught by the access test before.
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

namespace {

// Sizes of the record versions of the last snapshot read, for VersionSize.
struct KnownSizes {
  // Guards both fields below. There is one table for the whole process, so reading a snapshot of
  // another handle replaces it.
  std::mutex lock;
  const DATASET *of = nullptr;
  std::vector<std::pair<int32_t, int32_t>> sizes;  // offset, length word + 4; sorted
} m_known;

// Flattens the rows to one entry per version, sorted by offset for the binary search in
// VersionSize. The vector is built before the lock is taken, so the lock covers only the exchange.
void RememberSizes(const DATASET *ds, const IndexSnapshot &snap) {
  std::vector<std::pair<int32_t, int32_t>> sizes;
  sizes.reserve(2 * snap.rows.size());
  for (const IndexRow &row : snap.rows) {
    // Sizes are 64 bits wide in the snapshot but 32 here. An unreadable version, or a length whose
    // extra 4 bytes would pass INT32_MAX, becomes -1.
    const auto size = [](int64_t s) { return s < 0 || s > INT32_MAX ? -1 : int32_t(s); };
    sizes.emplace_back(row.oldest, size(row.oldest_size));
    // A record whose two offsets are equal has one version, so it gets one entry.
    if (row.newest != row.oldest) sizes.emplace_back(row.newest, size(row.newest_size));
  }
  std::sort(sizes.begin(), sizes.end());
  std::lock_guard<std::mutex> hold(m_known.lock);
  m_known.of = ds;
  m_known.sizes = std::move(sizes);
}

}  // namespace

void ForgetSizes(const DATASET *ds) {
  std::lock_guard<std::mutex> hold(m_known.lock);
  // The table may by now belong to another handle, whose sizes must stay.
  if (m_known.of != ds) return;
  m_known.of = nullptr;
  m_known.sizes.clear();
}

// Copies everything out of the map, so the caller may free the map as soon as this returns. The
// snapshot is reset first and keeps nothing from an earlier read.
void FillSnapshot(const DSET_STORAGE_MAP &map, IndexSnapshot *snap) {
  *snap = IndexSnapshot{};
  snap->file_size = map.file_size;
  snap->header_ok = map.header_readable != 0;
  snap->version = map.version;
  snap->generation = map.generation;
  snap->free_p = map.free_p;
  snap->index_p = map.index_p;
  snap->nrecords = map.nrecords;
  for (size_t i = 0; i < sizeof map.cache_size / sizeof map.cache_size[0]; ++i) {
    // A size of 0 marks an unused cache slot, so the snapshot's list can be shorter than the map's
    // array and its positions are not slot numbers.
    if (map.cache_size[i] != 0) snap->cache.emplace_back(map.cache_offset[i], map.cache_size[i]);
  }
  // The length is bounded by the array, so a field filled to its last byte without a terminator is
  // not read past its end.
  snap->identity.assign(map.identity, strnlen(map.identity, sizeof map.identity));
  snap->comment.assign(map.comment, strnlen(map.comment, sizeof map.comment));
  for (size_t b = 0; b < map.block_count; ++b) snap->index_blocks.push_back(map.blocks[b].offset);
  snap->rows.reserve(map.row_count);
  // Adds the 4 bytes of the length word itself: a length of 96 gives 100. A negative length means
  // unreadable and stays exactly -1, where adding 4 could turn it into a plausible size.
  const auto size = [](int64_t length) { return length < 0 ? int64_t{-1} : length + 4; };
  for (size_t k = 0; k < map.row_count; ++k) {
    const DSET_MAP_ROW &r = map.rows[k];
    IndexRow row;
    row.number = r.number;
    row.vital = r.vital;
    row.name = EntryName(r.name, sizeof r.name - 1);
    row.oldest = r.oldest;
    row.newest = r.newest;
    row.oldest_size = size(r.oldest_length);
    row.newest_size = size(r.newest_length);
    snap->rows.push_back(std::move(row));
  }
  snap->index_complete = map.index_complete != 0;
  snap->free_bytes = map.free_bytes;
  // Entry 0 is the head of the list and is not counted, so the loop starts at 1. Only readable
  // blocks add to the sum.
  for (size_t k = 1; k < map.free_count; ++k) snap->free_blocks += map.free_list[k].readable;
  // An empty list was not walked at all and so is not complete. Otherwise the walk counts as
  // complete unless a finding below says that it met an unreadable block or did not end.
  snap->free_complete = map.free_count > 0;
  for (size_t k = 0; k < map.finding_count; ++k) {
    const int kind = map.findings[k].kind;
    if (kind == DSET_FIND_FREE_UNREADABLE || kind == DSET_FIND_FREE_UNTERMINATED)
      snap->free_complete = false;
  }
  snap->journal_state = map.journal_state;
  snap->journal_path = map.journal_path;
}

// False covers two cases: no map at all, which leaves the snapshot at its defaults, and a map
// whose header is unreadable, where the snapshot still holds what could be filled in.
bool ReadSnapshot(DATASET *ds, IndexSnapshot *snap) {
  *snap = IndexSnapshot{};
  DSET_STORAGE_MAP *map = dataset_storage_map(ds, 0);
  if (map == nullptr) return false;
  FillSnapshot(*map, snap);
  dataset_free_storage_map(map);
  // Replaces the table used by VersionSize, so its later lookups on this handle need no new map.
  RememberSizes(ds, *snap);
  return snap->header_ok;
}

// Looks in the remembered sizes first and reads a new snapshot when they belong to another handle
// or lack this offset. An offset that no index entry names therefore costs a full read on each
// call. A remembered -1 is returned as it is, without another attempt.
int32_t VersionSize(DATASET *ds, int32_t offset) {
  {
    // The inner scope releases the lock before ReadSnapshot, because RememberSizes takes the same
    // mutex and std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> hold(m_known.lock);
    if (m_known.of == ds) {
      // INT32_MIN sorts before every size, so the search lands on the first entry with this
      // offset, if there is one.
      const auto it = std::lower_bound(m_known.sizes.begin(), m_known.sizes.end(),
                                       std::make_pair(offset, INT32_MIN));
      if (it != m_known.sizes.end() && it->first == offset) return it->second;
    }
  }
  IndexSnapshot snap;
  ReadSnapshot(ds, &snap);
  std::lock_guard<std::mutex> hold(m_known.lock);
  const auto it = std::lower_bound(m_known.sizes.begin(), m_known.sizes.end(),
                                   std::make_pair(offset, INT32_MIN));
  return it != m_known.sizes.end() && it->first == offset ? it->second : -1;
}

std::string JournalWords(int state, const std::string &path) {
  switch (state) {
    case DS_JOURNAL_NONE:
      return "none";
    case DS_JOURNAL_LIVE:
      return "pending (" + path +
             "): a commit was interrupted; the next writer rolls it back, readers see the file "
             "as it was before that commit";
    case DS_JOURNAL_STALE:
      return "stale (" + path +
             "): it no longer matches the file; the next writer sets it aside and never applies "
             "it";
    case DS_JOURNAL_UNUSABLE:
      return "unusable (" + path + "): it cannot be read or trusted; a writer must recover the "
             "file first";
    // Covers the -1 of a snapshot that was never filled.
    default:
      return "not known";
  }
}

std::string HardLinkWords(int links, const std::string &file) {
  if (links <= 1) return {};
  return "the file has " + std::to_string(links) +
         " hard links: writers that keep a journal refuse it (a journal beside one name does "
         "not protect a writer through another); remove the other links (find / -xdev "
         "-samefile '" + file + "' lists them) or copy the file to a name of its own";
}

bool ReadsRefusedByJournal(DATASET *ds) {
  // The question is put by making a small read, which may change dataset_errno. The old value is
  // restored unless the answer is yes; then DS_JOURNAL_PENDING stays for the caller.
  const int saved = dataset_errno;
  const bool refused = get_next_object_number(ds) < 0 && dataset_errno == DS_JOURNAL_PENDING;
  if (!refused) dataset_errno = saved;
  return refused;
}

// The library words the current dataset_errno, so the code is put there for the one call and the
// caller's value restored afterwards.
std::string JournalRefusalText() {
  const int saved = dataset_errno;
  dataset_errno = DS_JOURNAL_PENDING;
  std::string text = dataset_perror("");
  dataset_errno = saved;
  // With an empty prefix the text may begin with ": "; those two characters are dropped, and any
  // other text is returned whole.
  return text.rfind(": ", 0) == 0 ? text.substr(2) : text;
}

Output::~Output() {
  // A failure here is printed but cannot be returned, so a caller that needs it for its exit
  // status must call Close itself.
  if (file_ != nullptr) Close();
}

// An empty path means standard output, the same as "-". Opening a file for writing empties it at
// once.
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
  // The descriptor is compared as well, so that another stream on descriptor 1 is treated like
  // stdout.
  if (stream == stdout || fileno(stream) == STDOUT_FILENO) {
    // Text already buffered in the caller's stream must go out first; otherwise it would appear
    // after what is written through the duplicate.
    std::fflush(stream);
    const int fd = dup(STDOUT_FILENO);
    file_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (file_ == nullptr) {
      // fdopen takes over the descriptor only on success, so after a failure it has to be closed
      // here.
      if (fd >= 0) close(fd);
      Error(err, name_, std::strerror(errno));
      return false;
    }
    // Owned means that the duplicate is closed by Close; the process's standard output stays open.
    owned_ = true;
    return true;
  }
  file_ = stream;
  owned_ = false;
  return true;
}

// An owned stream is closed, a borrowed one only flushed. Buffered data may fail to reach the disk
// as late as fflush or fclose, so success is known only from this result.
bool Output::Close() {
  if (file_ == nullptr) return true;
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  // fclose stands first in the condition so that it runs even when the flush has already failed;
  // the other way round the stream would leak.
  if (owned_) ok = std::fclose(file_) == 0 && ok;
  // Makes a second Close, including the one in the destructor, do nothing and return true.
  file_ = nullptr;
  if (!ok) Error(err_, name_, std::string("write error: ") + std::strerror(errno));
  return ok;
}

LibraryMessages::LibraryMessages() {
  // The function in use is saved before it is replaced. Nested collectors must therefore end in
  // reverse order, as scopes do, or an outer one would be put back after its end.
  dset_get_message_function(&saved_fn_, &saved_context_);
  dset_set_message_function(&LibraryMessages::Receive, this);
}

LibraryMessages::~LibraryMessages() { dset_set_message_function(saved_fn_, saved_context_); }

// A static function, because the library takes a plain function pointer; the collector itself
// comes back as the context. No exception may pass through the library's frames.
void LibraryMessages::Receive(void *context, int kind, int stream, const char *text) {
  auto *self = static_cast<LibraryMessages *>(context);
  try {
    self->items_.push_back(Item{kind, stream, text != nullptr ? text : ""});
  } catch (...) {
    // Out of memory: the message is lost, the library call goes on.
  }
}

std::string LibraryMessages::Take() {
  std::string text;
  for (const Item &item : items_) text += item.text;
  items_.clear();
  return text;
}

// The swap hands over the stored items without copying their texts and leaves the collector empty.
std::vector<LibraryMessages::Item> LibraryMessages::TakeItems() {
  std::vector<Item> items;
  items.swap(items_);
  return items;
}

Progress::Progress(FILE *err, const char *what, long long total)
    : err_(err),
      what_(what),
      total_(total),
      tty_(err != nullptr && isatty(fileno(err)) == 1),
      start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() {
  // Only a bar that was drawn is finished: it is moved to 100% and the line is ended, so that
  // later messages start on a fresh one.
  if (shown_) {
    Update(total_);
    std::fputc('\n', err_);
    std::fflush(err_);
  }
}

void Progress::Update(long long done) {
  if (!tty_ || total_ <= 0) return;
  // The delay applies only until the first drawing; from then on each change of the percentage is
  // shown.
  if (!shown_ && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
  // done is capped at the total, so a job that counts past its end still shows 100% and the bar
  // keeps its width.
  const int percent = static_cast<int>(100 * (done > total_ ? total_ : done) / total_);
  if (shown_ && percent == last_percent_) return;
  shown_ = true;
  last_percent_ = percent;
  constexpr int kWidth = 40;
  // For 512 of 2048 the percentage is 25, so 10 of the 40 places are filled and the %*s below pads
  // the other 30. The carriage return makes each drawing overwrite the one before.
  const int filled = percent * kWidth / 100;
  std::fprintf(err_, "\r%s [%.*s%*s] %3d%% %lld/%lld", what_, filled,
               "########################################", kWidth - filled, "", percent, done,
               total_);
  std::fflush(err_);
}

Session::~Session() {
  // The sizes are forgotten while the handle is still open, before its address can be reused. The
  // output member is destroyed after this body, so the dataset is closed first.
  ForgetSizes(ds);
  if (ds != nullptr) close_dataset(ds);
}

int Session::Open(const char *path, const Selection *sel, FILE *stream, FILE *err) {
  // This test must come first: a null pointer cannot be turned into the std::string that
  // OpenDataset takes.
  if (path == nullptr) return kExitUsage;
  std::string message;
  // A bad selection is reported before the file is opened, so no lock is awaited for a command
  // that cannot run.
  if (sel != nullptr && !ValidateSelection(*sel, &message)) {
    Error(err, path, message);
    return kExitUsage;
  }
  int status = kExitOk;
  ds = OpenDataset(path, err, &status);
  if (ds == nullptr) return status;
  // On failure the handle stays in ds, and the destructor closes it.
  if (!out.Adopt(stream != nullptr ? stream : stdout, err)) return kExitUsage;
  return kExitOk;
}

int Session::Start(const char *path, const Selection *sel, FILE *stream, FILE *err) {
  if (const int status = Open(path, sel, stream, err); status != kExitOk) return status;
  // An unreadable header is damage to the file and not a wrong call, hence the different status.
  if (!ReadSnapshot(ds, &snap)) {
    Error(err, path, "the dataset header cannot be read");
    return kExitDamaged;
  }
  return kExitOk;
}

// The rows are an unbroken run from record 1, so the first one missing is the row count plus one:
// with 50 rows of 80 records the message names records 51 to 80.
int ReportUnreachable(const char *path, const IndexSnapshot &snap, const char *done, FILE *err) {
  if (snap.index_complete) return kExitOk;
  Error(err, path,
        "records " + std::to_string(snap.rows.size() + 1) + " to " + std::to_string(snap.nrecords) +
            " " + done + ": their index block cannot be read");
  return kExitDamaged;
}

// Stops at the first zero byte or after size bytes, so a name that fills its field needs no
// terminator.
std::string EntryName(const char *name, size_t size) {
  return std::string(name, strnlen(name, size));
}

}  // namespace dset::tool
