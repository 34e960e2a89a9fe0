// The rollback journal beside a dataset file: written and synced before a
// commit touches the file, emptied and synced as the commit point, and
// rolled back by the next writer (or laid over reads by a reader) when a
// crash left it live. Its format and protocol are in doc/file_format.md
// (the constants in dataset/format.h). Every transfer here is positioned,
// so that neither the journal's writes nor a rollback move a descriptor's
// offset, and reads the bytes as they are in the files (never through the
// reader's overlay).
//
// The journal belongs to the file, not to the name it was opened by: it is
// named after the file's real path, its group and permission bits are the
// dataset's, and it is trusted only when whoever owns it may write the
// dataset. A commit keeps only what its rollback and the staleness check
// need: of every range it writes, the words it changes (old and new) and a
// checksum of the range's old bytes.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dataset/dataset_int.h"
#include "util/message.h"

namespace fmt = dset::format;

namespace {

// A stretch of words of a range that the commit changes.
struct Run {
  uint32_t start = 0;  // from the range's offset
  std::string before;  // the file's bytes before the commit
  std::string after;   // the bytes the commit writes there
};

// One range of the file as the journal keeps it: either a byte range the
// commit writes (its changed runs and the checksum of its old bytes) or
// the head of a record written at commit (its old bytes and extent).
struct Entry {
  int32_t offset = 0;
  uint32_t length = 0;   // bytes of the range
  int32_t extent = 0;    // > 0: a record's head; its whole length
  std::string head;      //   the old bytes of that head
  uint32_t crc = 0;      // CRC-32 of the range's old bytes
  std::vector<Run> runs;  // the changed words, in ascending order
  bool object() const { return extent > 0; }
};

// A journal read back or about to be written.
struct Image {
  uint32_t file_size = 0;   // the file's size before the commit
  uint32_t generation = 0;  // the header's generation before the commit
  std::vector<Entry> entries;
};

}  // namespace

struct JOURNAL {
  std::string path;  // "<real file name>-journal"
  int fd = -1;       // the journal kept open by a writer, or -1
  dev_t device = 0;  //   its identity, to notice it was replaced
  ino_t inode = 0;
  Image last;                // the journal of the commit in progress
  bool live = false;         // `last` is on disk and not yet emptied
  bool blocked = false;      // a live journal could not be rolled back
  int error = 0;             //   why (errno)
  int refused = 0;           // dataset_errno for every header lock: a live
                             // journal this handle may not use lies beside
  bool overlay = false;      // `seen` is laid over this handle's reads
  Image seen;                // the live journal found at the last check
  struct stat seen_stat {};  // the journal file as it was then
  std::string seen_header;   // the file's header as it was then
};

namespace {

// Handles with an overlay, for ds_read's lookup by descriptor.
std::vector<DATASET *> m_overlaid;

// The last journal refusal's text, for dataset_perror.
int m_error_code = 0;
std::string m_error_text;

// Sets dataset_errno to `code` with its text. Returns -1.
int Refuse(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
int Refuse(int code, const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  m_error_code = code;
  m_error_text = text;
  dataset_errno = code;
  return -1;
}

// CRC-32 with the IEEE polynomial (zlib's crc32), eight bytes a step: the
// journal checksums every range it keeps, so this runs at every commit.
uint32_t Crc32(const char *bytes, size_t n) {
  static const auto tables = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
  }();
  const auto *p = reinterpret_cast<const unsigned char *>(bytes);
  const auto little = [](const unsigned char *q) {
    return uint32_t{q[0]} | uint32_t{q[1]} << 8 | uint32_t{q[2]} << 16 | uint32_t{q[3]} << 24;
  };
  uint32_t c = 0xFFFFFFFFu;
  for (; n >= 8; n -= 8, p += 8) {
    const uint32_t a = little(p) ^ c, b = little(p + 4);
    c = tables[7][a & 0xFF] ^ tables[6][(a >> 8) & 0xFF] ^ tables[5][(a >> 16) & 0xFF] ^
        tables[4][a >> 24] ^ tables[3][b & 0xFF] ^ tables[2][(b >> 8) & 0xFF] ^
        tables[1][(b >> 16) & 0xFF] ^ tables[0][b >> 24];
  }
  for (; n > 0; --n, ++p) c = tables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutWord(std::string &out, uint32_t v) {
  char b[4];
  fmt::EncodeWord(v, b);
  out.append(b, 4);
}

uint32_t GetWord(const std::string &in, size_t at) { return fmt::DecodeWord(in.data() + at); }

size_t Padded(size_t n) { return (n + 3) / 4 * 4; }

void PutPadded(std::string &out, const std::string &bytes) {
  out += bytes;
  out.append(Padded(bytes.size()) - bytes.size(), '\0');
}

// The words where `after` differs from `before` (the same length), as
// runs; two runs one unchanged word apart are joined, which costs no more
// than the second run's head.
std::vector<Run> Diff(const std::string &before, const std::string &after) {
  std::vector<Run> runs;
  const size_t n = before.size();
  const auto differs = [&](size_t at) {
    return memcmp(&before[at], &after[at], std::min<size_t>(4, n - at)) != 0;
  };
  for (size_t at = 0; at < n;) {
    if (!differs(at)) {
      at += 4;
      continue;
    }
    size_t end = at + 4;
    while (end < n) {
      if (differs(end)) {
        end += 4;
      } else if (end + 4 < n && differs(end + 4)) {
        end += 8;
      } else {
        break;
      }
    }
    end = std::min(end, n);
    runs.push_back(Run{static_cast<uint32_t>(at), before.substr(at, end - at),
                       after.substr(at, end - at)});
    at = end;
  }
  return runs;
}

// A byte range of the commit: the file's bytes there now and those the
// commit leaves.
Entry RangeEntry(int32_t offset, const std::string &before, const std::string &after) {
  Entry e;
  e.offset = offset;
  e.length = static_cast<uint32_t>(before.size());
  e.crc = Crc32(before.data(), before.size());
  e.runs = Diff(before, after);
  return e;
}

std::string Encode(const Image &image) {
  std::string out;
  PutWord(out, fmt::kJournalMagic);
  PutWord(out, fmt::kJournalVersion);
  PutWord(out, 0);  // total length, filled in below
  PutWord(out, image.file_size);
  PutWord(out, image.generation);
  PutWord(out, static_cast<uint32_t>(image.entries.size()));
  for (const Entry &e : image.entries) {
    PutWord(out, static_cast<uint32_t>(e.offset));
    PutWord(out, e.length);
    if (e.object()) {
      PutWord(out, fmt::kJournalObject);
      PutWord(out, static_cast<uint32_t>(e.extent));
      PutPadded(out, e.head);
      continue;
    }
    PutWord(out, fmt::kJournalRuns);
    PutWord(out, e.crc);
    PutWord(out, static_cast<uint32_t>(e.runs.size()));
    for (const Run &r : e.runs) {
      PutWord(out, r.start);
      PutWord(out, static_cast<uint32_t>(r.before.size()));
      PutPadded(out, r.before);
      PutPadded(out, r.after);
    }
  }
  fmt::EncodeWord(static_cast<uint32_t>(out.size() + 4), &out[fmt::kJournalLengthOffset]);
  PutWord(out, Crc32(out.data(), out.size()));
  return out;
}

// Reads journals of both versions. False for anything but a whole journal
// whose checksum holds: an empty file, an emptied one, or one torn by a
// crash while it was written.
bool Decode(const std::string &in, Image *image) {
  const size_t fixed = fmt::kJournalFixedSize;
  if (in.size() < fixed + 4 || GetWord(in, 0) != fmt::kJournalMagic) return false;
  const uint32_t version = GetWord(in, 4);
  if (version != fmt::kJournalVersion && version != fmt::kJournalVersionWhole) return false;
  const uint32_t total = GetWord(in, fmt::kJournalLengthOffset);
  if (total < fixed + 4 || total > in.size() || total % 4 != 0) return false;
  if (Crc32(in.data(), total - 4) != GetWord(in, total - 4)) return false;
  image->file_size = GetWord(in, 12);
  image->generation = GetWord(in, 16);
  const uint32_t count = GetWord(in, 20);
  image->entries.clear();
  size_t at = fixed;
  const size_t end = total - 4;
  // The next n bytes (padded) as a string, or false when they run past.
  const auto take = [&](size_t n, std::string *out) {
    if (Padded(n) > end - at) return false;
    out->assign(in, at, n);
    at += Padded(n);
    return true;
  };
  const auto word = [&](uint32_t *out) {
    if (end - at < 4) return false;
    *out = GetWord(in, at);
    at += 4;
    return true;
  };
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t offset = 0, length = 0, flags = 0;
    if (!word(&offset) || !word(&length) || !word(&flags)) return false;
    // A commit keeps only ranges inside the file as it found it.
    if (offset > INT32_MAX || uint64_t{offset} + length > image->file_size) return false;
    Entry e;
    e.offset = static_cast<int32_t>(offset);
    e.length = length;
    if (flags & fmt::kJournalObject) {
      uint32_t extent = 0;
      if (!word(&extent) || extent == 0 || extent > INT32_MAX || !take(length, &e.head))
        return false;
      e.extent = static_cast<int32_t>(extent);
    } else if (version == fmt::kJournalVersionWhole && (flags & fmt::kJournalWhole)) {
      std::string before, after;
      if (!take(length, &before) || !take(length, &after)) return false;
      e = RangeEntry(e.offset, before, after);
    } else if (version == fmt::kJournalVersion && (flags & fmt::kJournalRuns)) {
      uint32_t runs = 0;
      if (!word(&e.crc) || !word(&runs)) return false;
      uint64_t past = 0;  // runs ascend and stay inside the range
      for (uint32_t k = 0; k < runs; ++k) {
        Run r;
        uint32_t n = 0;
        if (!word(&r.start) || !word(&n) || r.start < past || uint64_t{r.start} + n > length ||
            !take(n, &r.before) || !take(n, &r.after))
          return false;
        past = uint64_t{r.start} + n;
        e.runs.push_back(std::move(r));
      }
    } else {
      return false;
    }
    image->entries.push_back(std::move(e));
  }
  return at == end;
}

off_t FileSize(int fd) {
  struct stat st;
  return dset::sys::calls.fstat(fd, &st) == 0 ? st.st_size : -1;
}

// ---- Trust ----

// Whether user `uid` belongs to group `gid` by the user database (a user
// without an entry belongs to none).
bool InGroup(uid_t uid, gid_t gid) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  if (pw.pw_gid == gid) return true;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
  }
  return std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// Whether user `uid` may write the file whose status is `file`, by its
// owner, group and mode as the system decides (root always may).
bool MayWrite(uid_t uid, const struct stat &file) {
  if (uid == 0) return true;
  if (uid == file.st_uid) return (file.st_mode & S_IWUSR) != 0;
  if (InGroup(uid, file.st_gid)) return (file.st_mode & S_IWGRP) != 0;
  return (file.st_mode & S_IWOTH) != 0;
}

std::string UserName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buffer(16384);
  char text[64];
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    snprintf(text, sizeof text, "user %.40s (uid %u)", pw.pw_name, static_cast<unsigned>(uid));
  else
    snprintf(text, sizeof text, "uid %u", static_cast<unsigned>(uid));
  return text;
}

// Why a journal with status `st` may not be trusted for rollback of the
// dataset with status `file`, or empty when it may: it must be a plain
// file with one name, owned by this user, root or a user who may write
// the dataset, and writable by nobody who may not write the dataset.
// Anything else may have been planted to make a writer copy chosen bytes
// into the dataset.
std::string Distrust(const struct stat &st, const struct stat &file) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_nlink != 1) return "it has " + std::to_string(st.st_nlink) + " links";
  if (st.st_uid != geteuid() && !MayWrite(st.st_uid, file))
    return "it is owned by " + UserName(st.st_uid) + ", who may not write the file";
  const bool others_write = (file.st_mode & S_IWOTH) != 0;
  if ((st.st_mode & S_IWOTH) && !others_write) return "others may write it";
  if ((st.st_mode & S_IWGRP) && !others_write &&
      (st.st_gid != file.st_gid || !(file.st_mode & S_IWGRP)))
    return "a group that may not write the file may write it";
  return "";
}

// The group and permission bits of the dataset for a journal this user
// just created: whoever may read the dataset may read its journal, nobody
// else. A group the system does not let this user give it is left out,
// and so are the group bits then.
void FollowDataset(int fd, const struct stat &file) {
  mode_t mode = (file.st_mode & 0666) | 0600;
  if (dset::sys::calls.fchown(fd, static_cast<uid_t>(-1), file.st_gid) != 0) mode &= ~0070u;
  dset::sys::calls.fchmod(fd, mode);
}

}  // namespace

// Syncs the directory that holds `path`, so that a name made or removed
// in it lasts.
int sync_directory_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = dset::sys::calls.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result = dset::sys::calls.fsync(fd);
  // Some file systems cannot sync a directory and say so; their names
  // last without it.
  if (result != 0 && errno == EINVAL) result = 0;
  const int saved = errno;
  dset::sys::calls.close(fd);
  errno = saved;
  return result;
}

namespace {

// The journal cannot be created or used: the reason, then the path (a
// long path is what the text may lose). Returns -1.
int Unavailable(const JOURNAL *j, const std::string &reason) {
  return Refuse(DS_JOURNAL_UNAVAILABLE, "no journal can be made (%s): %s", reason.c_str(),
                j->path.c_str());
}

int Untrusted(const JOURNAL *j, const std::string &reason) {
  return Refuse(DS_JOURNAL_UNTRUSTED,
                "untrusted journal (%s); a user who may write the file must recover it, or remove "
                "the journal to abandon that commit: %s",
                reason.c_str(), j->path.c_str());
}

std::string Reason(int err) {
  if (err == ELOOP) return "a symbolic link is in its place";
  return strerror(err);
}

// Opens the journal for reading and writing, creating it when missing
// (never through a symbolic link, never over a file of an untrusted
// owner), and keeps it open in the handle's state. 0, or -1 with
// dataset_errno DS_JOURNAL_UNAVAILABLE or DS_JOURNAL_UNTRUSTED (and errno).
int OpenForWriting(DATASET *ds, bool retried = false) {
  JOURNAL *j = ds->journal;
  if (j->fd >= 0) {
    // Another writer of the file may have removed a journal it found dead.
    struct stat named, held;
    if (dset::sys::calls.stat(j->path.c_str(), &named) == 0 &&
        dset::sys::calls.fstat(j->fd, &held) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      return 0;
    dset::sys::calls.close(j->fd);
    j->fd = -1;
  }
  struct stat file;
  if (dset::sys::calls.fstat(ds->fd, &file) != 0) return Unavailable(j, Reason(errno));
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = false;
  int fd = dset::sys::calls.open(j->path.c_str(), flags, 0);
  if (fd < 0 && errno == ENOENT) {
    // Nobody but this user may open it before it has the dataset's bits.
    fd = dset::sys::calls.open(j->path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    created = fd >= 0;
  }
  if (fd < 0) {
    const int saved = errno;
    struct stat there;
    const bool found = (saved == EACCES || saved == EPERM) &&
                       dset::sys::calls.stat(j->path.c_str(), &there) == 0;
    // Another user's empty journal (left by a close that did not wait for
    // a reader) holds nothing: its name is taken over where the directory
    // allows.
    if (found && S_ISREG(there.st_mode) && there.st_size == 0 && !retried &&
        dset::sys::calls.unlink(j->path.c_str()) == 0)
      return OpenForWriting(ds, true);
    if (found)
      Unavailable(j, "a file of " + UserName(there.st_uid) + " is in its place: " + strerror(saved));
    else
      Unavailable(j, Reason(saved));
    errno = saved;
    return -1;
  }
  const auto fail = [&](int code_result) {
    const int saved = errno;
    dset::sys::calls.close(fd);
    errno = saved;
    return code_result;
  };
  struct stat st;
  if (created || dset::sys::calls.fstat(fd, &st) == 0) {
    if (created || (st.st_uid == geteuid() && S_ISREG(st.st_mode) &&
                    (st.st_gid != file.st_gid || (st.st_mode & 0777) != ((file.st_mode & 0666) | 0600))))
      FollowDataset(fd, file);
  }
  if (dset::sys::calls.fstat(fd, &st) != 0) return fail(Unavailable(j, Reason(errno)));
  if (const std::string why = Distrust(st, file); !why.empty()) {
    // An empty regular file holds nothing to lose (another user's writer
    // left it, or someone linked it there): its name is taken over.
    if (S_ISREG(st.st_mode) && st.st_size == 0 && !retried) {
      dset::sys::calls.close(fd);
      if (dset::sys::calls.unlink(j->path.c_str()) == 0) return OpenForWriting(ds, true);
      const int saved = errno;
      Unavailable(j, "an empty journal in its place (" + why + ") cannot be removed: " +
                         strerror(saved));
      errno = saved;
      return -1;
    }
    if (!S_ISREG(st.st_mode)) return fail(Unavailable(j, why));
    errno = EPERM;
    return fail(Untrusted(j, why));
  }
  // The journal's name must survive a power cut as surely as its bytes;
  // one found in place is synced too, since whoever made it may have
  // crashed before its directory reached the disk.
  if (sync_directory_of(j->path) != 0) return fail(Unavailable(j, Reason(errno)));
  j->fd = fd;
  j->device = st.st_dev;
  j->inode = st.st_ino;
  return 0;
}

int Empty(int fd) {
  if (dset::sys::calls.ftruncate(fd, 0) != 0) return -1;
  return dset::sys::calls.fsync(fd);
}

// Puts the file back as the journal found it, its size included. 0 or -1
// (errno).
int RollBack(int fd, const Image &image) {
  for (const Entry &e : image.entries) {
    if (e.object()) {
      if (!dset::sys::PwriteFully(fd, e.head.data(), e.head.size(), e.offset)) return -1;
      continue;
    }
    for (const Run &r : e.runs)
      if (!dset::sys::PwriteFully(fd, r.before.data(), r.before.size(),
                                  off_t{e.offset} + r.start))
        return -1;
  }
  const off_t size = FileSize(fd);
  if (size < 0) return -1;
  if (size > static_cast<off_t>(image.file_size) &&
      dset::sys::calls.ftruncate(fd, static_cast<off_t>(image.file_size)) != 0)
    return -1;
  return dset::sys::calls.fsync(fd);
}

// A run of some entry, in absolute offsets.
struct Placed {
  int64_t from, to;
  const Run *run;
};

// True when the file is the one the journal was written against, part-way
// through that commit: every word of a journaled range holds its old
// bytes or bytes some segment of the commit writes there, and with the
// changed words put back each range holds exactly its old bytes (its
// checksum). Words inside records written at commit count as anything.
// Anything else means the file was written since by a program that knows
// nothing of journals.
bool Applies(int fd, const Image &image) {
  const off_t size = FileSize(fd);
  if (size < 0) return false;
  std::vector<Placed> runs;
  for (const Entry &e : image.entries)
    if (!e.object())
      for (const Run &r : e.runs)
        runs.push_back(Placed{int64_t{e.offset} + r.start,
                              int64_t{e.offset} + r.start + static_cast<int64_t>(r.before.size()),
                              &r});
  const auto in_record = [&](int64_t at, size_t n) {
    for (const Entry &e : image.entries)
      if (e.object() && at >= e.offset && at + static_cast<int64_t>(n) <= int64_t{e.offset} + e.extent)
        return true;
    return false;
  };
  bool header_seen = false;
  for (const Entry &e : image.entries) {
    if (e.object()) continue;
    if (e.offset == 0) header_seen = true;
    // A crash may lose the end of a file grown before the commit: what
    // lies beyond the end now was never written.
    if (off_t{e.offset} >= size) continue;
    const int64_t range_end = int64_t{e.offset} + e.length;
    std::vector<const Placed *> near;
    for (const Placed &p : runs)
      if (p.from < range_end && e.offset < p.to) near.push_back(&p);
    const size_t n = static_cast<size_t>(std::min<int64_t>(e.length, size - e.offset));
    std::string now(n, '\0');
    if (!dset::sys::PreadFullyRaw(fd, now.data(), now.size(), e.offset)) return false;
    std::string restored = now;
    bool exact = n == e.length;
    size_t run = 0;  // e's own run at or after the word
    for (size_t at = 0; at < n; at += 4) {
      const size_t m = std::min<size_t>(4, n - at);
      const int64_t abs = int64_t{e.offset} + static_cast<int64_t>(at);
      bool explained = false;
      for (const Placed *p : near) {
        if (abs < p->from || abs + static_cast<int64_t>(m) > p->to) continue;
        const size_t k = static_cast<size_t>(abs - p->from);
        if (memcmp(&now[at], &p->run->after[k], m) == 0 ||
            memcmp(&now[at], &p->run->before[k], m) == 0) {
          memcpy(&restored[at], &p->run->before[k], m);
          explained = true;
          break;
        }
      }
      while (run < e.runs.size() && e.runs[run].start + e.runs[run].before.size() <= at) ++run;
      const bool changed = run < e.runs.size() && e.runs[run].start <= at;
      if (explained || !changed) continue;
      if (!in_record(abs, m)) return false;
      exact = false;  // the old bytes of that word are not known
    }
    if (exact && Crc32(restored.data(), restored.size()) != e.crc) return false;
  }
  return header_seen;
}

enum class Found {
  kNone,        // missing, empty or torn: nothing to do
  kNotJournal,  // a symbolic link or not a regular file: no journal of ours
  kLive,        // a whole journal, trusted
  kUnreadable,  // it cannot be read (errno)
  kUntrusted,   // it fails the trust rule (*why)
  kForeign,     // far larger than any journal
};

// Reads the journal beside the dataset without writing anything.
Found ReadJournal(DATASET *ds, Image *image, struct stat *st, std::string *why) {
  const int fd = dset::sys::calls.open(ds->journal->path.c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return Found::kNone;
    if (errno == ELOOP) return Found::kNotJournal;
    *why = strerror(errno);
    return Found::kUnreadable;
  }
  Found found = Found::kNone;
  struct stat file;
  if (dset::sys::calls.fstat(fd, st) != 0 || dset::sys::calls.fstat(ds->fd, &file) != 0) {
    *why = strerror(errno);
    found = Found::kUnreadable;
  } else if (!S_ISREG(st->st_mode)) {
    found = Found::kNotJournal;
  } else if (st->st_size == 0) {
    found = Found::kNone;
  } else if (*why = Distrust(*st, file); !why->empty()) {
    found = Found::kUntrusted;
  } else if (st->st_size > fmt::kJournalLargest) {
    found = Found::kForeign;
  } else {
    std::string bytes(static_cast<size_t>(st->st_size), '\0');
    if (!dset::sys::PreadFullyRaw(fd, bytes.data(), bytes.size(), 0)) {
      *why = strerror(errno);
      found = Found::kUnreadable;
    } else if (Decode(bytes, image)) {
      found = Found::kLive;
    }
  }
  const int saved = errno;
  dset::sys::calls.close(fd);
  errno = saved;
  return found;
}

void OverlayRead(int fd, off_t offset, char *buffer, size_t count) {
  const int64_t end = offset + static_cast<int64_t>(count);
  const auto lay = [&](int64_t at, const std::string &bytes) {
    const int64_t from = std::max<int64_t>(offset, at);
    const int64_t to = std::min<int64_t>(end, at + static_cast<int64_t>(bytes.size()));
    if (from < to)
      memcpy(buffer + (from - offset), bytes.data() + (from - at), static_cast<size_t>(to - from));
  };
  for (DATASET *ds : m_overlaid) {
    if (ds->fd != fd) continue;
    for (const Entry &e : ds->journal->seen.entries) {
      if (e.object()) {
        lay(e.offset, e.head);
        continue;
      }
      if (e.offset >= end || int64_t{e.offset} + e.length <= offset) continue;
      for (const Run &r : e.runs) lay(int64_t{e.offset} + r.start, r.before);
    }
  }
}

void SetOverlay(DATASET *ds, bool on) {
  JOURNAL *j = ds->journal;
  if (j->overlay == on) return;
  j->overlay = on;
  if (on) {
    m_overlaid.push_back(ds);
  } else {
    m_overlaid.erase(std::remove(m_overlaid.begin(), m_overlaid.end(), ds), m_overlaid.end());
    j->seen = Image{};
    j->seen_header.clear();
  }
  // Every read of the store and the file stream passes the overlay, the
  // bytes of records included, while any handle has one.
  dset::sys::read_overlay = m_overlaid.empty() ? nullptr : OverlayRead;
}

bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The file's header as it is on disk (empty when it cannot be read).
std::string RawHeader(int fd) {
  std::string header(DSETHDR_ALLOC, '\0');
  if (!dset::sys::PreadFullyRaw(fd, header.data(), header.size(), 0)) header.clear();
  return header;
}

// A journal that does not belong to the file as it is now is moved out of
// the way, never applied, and reported.
void SetAside(DATASET *ds) {
  const std::string aside = ds->journal->path + fmt::kStaleJournalSuffix;
  if (dset::sys::calls.rename(ds->journal->path.c_str(), aside.c_str()) == 0) {
    sync_directory_of(aside);
    dset::util::Message(DSET_MSG_DIAGNOSTIC, dset::util::kStderr,
                        "LIB journal: %s does not match %s; set aside as %s\n",
                        ds->journal->path.c_str(), ds->name, aside.c_str());
  } else {
    dset::util::Message(DSET_MSG_DIAGNOSTIC, dset::util::kStderr,
                        "LIB journal: %s does not match %s and could not be set aside\n",
                        ds->journal->path.c_str(), ds->name);
  }
}

// Removes the handle's emptied journal, under the header lock so that no
// other writer of the file is in the middle of filling it, but without
// waiting for that lock: a journal left empty holds nothing.
void RemoveIfEmpty(DATASET *ds) {
  JOURNAL *j = ds->journal;
  if (j->fd < 0 || j->live || j->blocked) return;
  if (try_header_lock(ds) != 0) return;
  struct stat named;
  if (FileSize(j->fd) == 0 && dset::sys::calls.stat(j->path.c_str(), &named) == 0 &&
      named.st_dev == j->device && named.st_ino == j->inode && named.st_size == 0 &&
      dset::sys::calls.unlink(j->path.c_str()) == 0)
    sync_directory_of(j->path);
  give_header_lock(ds);
}

}  // namespace

void journal_attach(DATASET *ds) {
  ds->journal = new JOURNAL;
  // The journal belongs to the file: every name of it must find the same
  // one, so it is named after the file's real path.
  std::string real = ds->name;
  std::vector<char> resolved(PATH_MAX + 1, '\0');
  if (dset::sys::calls.realpath(ds->name, resolved.data()) == 0) real = resolved.data();
  ds->journal->path = real + fmt::kJournalSuffix;
}

void journal_detach(DATASET *ds) {
  JOURNAL *j = ds->journal;
  if (j == nullptr) return;
  SetOverlay(ds, false);
  if (j->fd >= 0) {
    if (ds->mode != DS_MODE_READ) RemoveIfEmpty(ds);
    dset::sys::calls.close(j->fd);
  }
  delete j;
  ds->journal = nullptr;
}

bool journal_present(const DATASET *ds) {
  struct stat st;
  return ds->journal != nullptr && dset::sys::calls.stat(ds->journal->path.c_str(), &st) == 0 &&
         st.st_size > 0;
}

int journal_check(DATASET *ds) {
  JOURNAL *j = ds->journal;
  if (j == nullptr) return 0;
  const bool writer = ds->mode != DS_MODE_READ;
  const auto clear = [&] {
    SetOverlay(ds, false);
    j->blocked = false;
    j->refused = 0;
    return 0;
  };
  struct stat st;
  if (dset::sys::calls.stat(j->path.c_str(), &st) != 0 || st.st_size == 0) {
    // Nothing left behind (or another writer rolled it back meanwhile).
    return clear();
  }
  // A reader re-checks whenever the journal or the file's header changed:
  // a program that ignores journals may have written the file since.
  if (j->overlay && !writer && SameFile(st, j->seen_stat) && RawHeader(ds->fd) == j->seen_header)
    return 0;

  Image image;
  std::string why;
  switch (ReadJournal(ds, &image, &st, &why)) {
    case Found::kNotJournal:
      return clear();  // a writer's commits refuse it when opening the journal
    case Found::kUnreadable:
    case Found::kUntrusted: {
      // A journal that may be live but cannot be used: the file cannot be
      // trusted to be whole, and nothing may read or build on it.
      const int saved = errno;
      SetOverlay(ds, false);
      if (writer) {
        Untrusted(j, why);
        j->refused = DS_JOURNAL_UNTRUSTED;
        j->blocked = true;
        j->error = DS_JOURNAL_UNTRUSTED;
      } else {
        j->refused = DS_JOURNAL_PENDING;
      }
      errno = saved;
      return -1;
    }
    case Found::kNone:
      // Torn while it was written: the commit never touched the file.
      if (writer && OpenForWriting(ds) == 0) Empty(j->fd);
      return clear();
    case Found::kForeign:
      if (writer) SetAside(ds);
      return clear();
    case Found::kLive:
      break;
  }
  if (!Applies(ds->fd, image)) {
    if (writer) SetAside(ds);
    return clear();
  }
  if (writer) {
    if (RollBack(ds->fd, image) == 0) {
      // A journal this user may not write (a group member's, with this
      // user outside the group) is removed instead of emptied.
      const int code = dataset_errno;
      bool done = OpenForWriting(ds) == 0 && Empty(j->fd) == 0;
      if (!done && dset::sys::calls.unlink(j->path.c_str()) == 0)
        done = sync_directory_of(j->path) == 0;
      if (done) dataset_errno = code;  // the recovery succeeded after all
      if (done) {
        j->live = false;
        return clear();
      }
    }
    // The file could not be put back: show the old bytes over it and take
    // no commit until a later check succeeds.
    j->blocked = true;
    j->error = errno != 0 ? errno : EIO;
  }
  // A reader cannot write: it sees the file as it was before the
  // interrupted commit by laying the journal's old bytes over its reads.
  const int saved = errno;
  j->seen = std::move(image);
  j->seen_stat = st;
  j->seen_header = RawHeader(ds->fd);
  j->refused = 0;
  SetOverlay(ds, true);
  errno = saved;
  return writer ? -1 : 0;
}

int journal_refused(const DATASET *ds) { return ds->journal != nullptr ? ds->journal->refused : 0; }

int journal_blocked(const DATASET *ds) {
  if (ds->journal == nullptr || !ds->journal->blocked) return 0;
  return ds->journal->error != 0 ? ds->journal->error : EIO;
}

int journal_prepare(DATASET *ds) {
  if (ds->journal == nullptr || ds->journal_off || ds->mode == DS_MODE_READ) return 0;
  struct stat file;
  if (dset::sys::calls.fstat(ds->fd, &file) != 0) {
    dataset_errno = errno;
    return -1;
  }
  if (file.st_nlink > 1) return journal_hard_links(ds, file.st_nlink);
  return OpenForWriting(ds);
}

int journal_hard_links(const DATASET *ds, unsigned long links) {
  return Refuse(DS_HARD_LINKS,
                "the file has %lu hard links and a journal would protect only one of them (open it "
                "without a journal, or write a copy): %s",
                links, ds->name);
}

int journal_write(DATASET *ds, std::span<const SEGMENT> segments) {
  JOURNAL *j = ds->journal;
  Image &image = j->last;
  image = Image{};
  struct stat file;
  if (dset::sys::calls.fstat(ds->fd, &file) != 0) return -1;
  // Links made since the open: the journal would protect one name only.
  if (file.st_nlink > 1) return journal_hard_links(ds, file.st_nlink);
  const off_t size = file.st_size;
  if (size < DSETHDR_ALLOC || size > INT32_MAX) return -1;
  image.file_size = static_cast<uint32_t>(size);

  const std::string header = RawHeader(ds->fd);
  if (header.empty()) return -1;
  image.generation = GetWord(header, fmt::kGenerationOffset);
  // The header's range comes first: its old bytes against the header the
  // commit leaves, with every segment that touches it laid over in order.
  std::string leaves = header;
  for (const SEGMENT &seg : segments) {
    if (seg.seg_obj != nullptr || seg.seg_offset >= DSETHDR_ALLOC) continue;
    const int32_t n = std::min<int32_t>(seg.seg_len, DSETHDR_ALLOC - seg.seg_offset);
    if (n > 0)
      memcpy(&leaves[static_cast<size_t>(seg.seg_offset)], seg.seg_data, static_cast<size_t>(n));
  }
  image.entries.push_back(RangeEntry(0, header, leaves));

  for (const SEGMENT &seg : segments) {
    if (seg.seg_offset < DSETHDR_ALLOC && seg.seg_obj == nullptr &&
        seg.seg_offset + seg.seg_len <= DSETHDR_ALLOC)
      continue;  // inside the header's entry
    // What lies beyond the old end goes with the truncation; an offset
    // outside the file is the commit's to refuse, as without a journal.
    if (seg.seg_offset < 0 || seg.seg_offset >= size) continue;
    const int32_t wanted =
        seg.seg_obj != nullptr ? std::min(seg.seg_len, fmt::kJournalObjectHead) : seg.seg_len;
    const int32_t n = static_cast<int32_t>(std::min<off_t>(wanted, size - seg.seg_offset));
    std::string before(static_cast<size_t>(n), '\0');
    if (!dset::sys::PreadFullyRaw(ds->fd, before.data(), before.size(), seg.seg_offset))
      return -1;
    if (seg.seg_obj != nullptr) {
      Entry e;
      e.offset = seg.seg_offset;
      e.length = static_cast<uint32_t>(n);
      e.extent = seg.seg_len;
      e.head = std::move(before);
      image.entries.push_back(std::move(e));
      continue;
    }
    Entry e = RangeEntry(seg.seg_offset, before, std::string(seg.seg_data, static_cast<size_t>(n)));
    // A range the commit leaves as it is needs nothing to undo.
    if (!e.runs.empty()) image.entries.push_back(std::move(e));
  }

  if (OpenForWriting(ds) != 0) return -1;
  const std::string bytes = Encode(image);
  // The journal is empty between commits (a live one was rolled back by
  // the check at the header lock), so a short write leaves a torn journal
  // that no reader takes for a whole one.
  j->live = true;
  if (!dset::sys::PwriteFully(j->fd, bytes.data(), bytes.size(), 0) ||
      dset::sys::calls.fsync(j->fd) != 0) {
    const int saved = errno;
    if (Empty(j->fd) == 0) j->live = false;
    errno = saved;
    return -1;
  }
  return 0;
}

int journal_commit(DATASET *ds) {
  JOURNAL *j = ds->journal;
  if (Empty(j->fd) != 0) return -1;
  j->live = false;
  j->last = Image{};
  return 0;
}

int journal_abort(DATASET *ds) {
  JOURNAL *j = ds->journal;
  if (!j->live) return 0;
  const int saved = errno;
  int result = -1;
  // The rollback cuts the file back to its size before the commit: space
  // the commit added at the end goes with it.
  if (RollBack(ds->fd, j->last) == 0 && Empty(j->fd) == 0) {
    j->live = false;
    j->last = Image{};
    result = 0;
  } else {
    // Left live on disk: the next header lock of any writer rolls it back.
    j->blocked = true;
    j->error = errno;
  }
  errno = saved;
  return result;
}

int set_dataset_journal(DATASET *dataset, int on) {
  if (dataset == nullptr) {
    dataset_errno = EINVAL;
    return -1;
  }
  dataset->journal_off = on ? 0 : 1;
  // A handle that stops journaling leaves no empty journal behind.
  if (!on && dataset->journal != nullptr && dataset->journal->fd >= 0 &&
      dataset->mode != DS_MODE_READ && !dataset->journal->live && !dataset->journal->blocked) {
    RemoveIfEmpty(dataset);
    dset::sys::calls.close(dataset->journal->fd);
    dataset->journal->fd = -1;
  }
  return 0;
}

const char *journal_error_text(int code) {
  if (code == m_error_code && !m_error_text.empty()) return m_error_text.c_str();
  switch (code) {
    case DS_JOURNAL_UNTRUSTED:
      return "the journal beside the file is not trusted";
    case DS_JOURNAL_UNAVAILABLE:
      return "the journal beside the file cannot be created";
    case DS_HARD_LINKS:
      return "the file has more than one hard link; journaled writing needs one";
    default:
      return "journal error";
  }
}

int dataset_journal_state(DATASET *handle, char *path, size_t path_size) {
  if (handle == nullptr || handle->journal == nullptr) {
    dataset_errno = EINVAL;
    return -1;
  }
  if (path != nullptr && path_size > 0) {
    const size_t n = std::min(path_size - 1, handle->journal->path.size());
    memcpy(path, handle->journal->path.data(), n);
    path[n] = '\0';
  }
  // The lock only keeps writers out while the journal is read: a journal
  // the handle may not use is what this call reports, not a failure.
  if (take_header_lock_only(handle) != 0) return -1;
  Image image;
  struct stat st;
  std::string why;
  int state = DS_JOURNAL_UNUSABLE;
  switch (ReadJournal(handle, &image, &st, &why)) {
    case Found::kNone:
      state = DS_JOURNAL_NONE;
      break;
    case Found::kNotJournal:  // it keeps writers from journaling
    case Found::kUnreadable:
    case Found::kUntrusted:
      state = DS_JOURNAL_UNUSABLE;
      break;
    case Found::kForeign:
      state = DS_JOURNAL_STALE;
      break;
    case Found::kLive:
      state = Applies(handle->fd, image) ? DS_JOURNAL_LIVE : DS_JOURNAL_STALE;
      break;
  }
  give_header_lock(handle);
  return state;
}

int dataset_hard_links(DATASET *handle) {
  if (handle == nullptr) {
    dataset_errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (dset::sys::calls.fstat(handle->fd, &st) != 0) {
    dataset_errno = errno;
    return -1;
  }
  return st.st_nlink > INT32_MAX ? INT32_MAX : static_cast<int>(st.st_nlink);
}
