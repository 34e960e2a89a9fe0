// The rollback journal beside a dataset file: written and synced before a
// commit touches the file, emptied and synced as the commit point, and
// rolled back by the next writer (or laid over reads by a reader) when a
// crash left it live. Its format and protocol are in doc/file_format.md.
// Every transfer here is positioned, so that neither the journal's writes
// nor a rollback move a descriptor's offset, and reads the bytes as they
// are in the files (never through the reader's overlay).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dataset/dataset_int.h"
#include "util/message.h"

namespace {

constexpr uint32_t kJournalMagic = 0x44534A31;  // "DSJ1"
constexpr uint32_t kJournalVersion = 1;
constexpr size_t kFixedSize = 24;  // magic .. entry count
constexpr size_t kEntryHead = 12;  // offset, length, flags
constexpr uint32_t kHasAfter = 1;  // the entry carries the bytes the commit writes
constexpr uint32_t kObject = 2;    // the head of a record written at commit; its extent follows
// A record's new space is free space, where only the head of a free block
// (its FREEHDR) is structure: that much of an OBJECT segment's old bytes is
// kept, never its whole extent.
constexpr int32_t kObjectHeadKept = FREEHDR_ALLOC;

// One range of the file as the journal keeps it.
struct Entry {
  int32_t offset = 0;
  std::string before;  // the file's bytes before the commit
  std::string after;   // the bytes the commit writes; empty when unknown
  bool has_after = false;
  int32_t extent = 0;  // a record's whole length: bytes the check cannot know
};

// A journal read back or about to be written.
struct Image {
  uint32_t file_size = 0;   // the file's size before the commit
  uint32_t generation = 0;  // the header's generation before the commit
  std::vector<Entry> entries;
};

}  // namespace

struct JOURNAL {
  std::string path;  // "<dataset name>-journal"
  int fd = -1;       // the journal kept open by a writer, or -1
  dev_t device = 0;  //   its identity, to notice it was replaced
  ino_t inode = 0;
  Image last;                // the journal of the commit in progress
  bool live = false;         // `last` is on disk and not yet emptied
  bool blocked = false;      // a live journal could not be rolled back
  int error = 0;             //   why (errno)
  bool overlay = false;      // `seen` is laid over this handle's reads
  Image seen;                // the live journal found at the last check
  struct stat seen_stat {};  // the journal file as it was then
};

namespace {

// Handles with an overlay, for ds_read's lookup by descriptor.
std::vector<DATASET *> m_overlaid;

uint32_t Crc32(const unsigned char *p, size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutWord(std::string &out, uint32_t v) {
  char b[4];
  dset::format::EncodeWord(v, b);
  out.append(b, 4);
}

uint32_t GetWord(const std::string &in, size_t at) {
  return dset::format::DecodeWord(in.data() + at);
}

void PutPadded(std::string &out, const std::string &bytes) {
  out += bytes;
  out.append((4 - bytes.size() % 4) % 4, '\0');
}

size_t Padded(size_t n) { return (n + 3) / 4 * 4; }

std::string Encode(const Image &image) {
  std::string out;
  PutWord(out, kJournalMagic);
  PutWord(out, kJournalVersion);
  PutWord(out, 0);  // total length, filled in below
  PutWord(out, image.file_size);
  PutWord(out, image.generation);
  PutWord(out, static_cast<uint32_t>(image.entries.size()));
  for (const Entry &e : image.entries) {
    PutWord(out, static_cast<uint32_t>(e.offset));
    PutWord(out, static_cast<uint32_t>(e.before.size()));
    PutWord(out, (e.has_after ? kHasAfter : 0) | (e.extent > 0 ? kObject : 0));
    if (e.extent > 0) PutWord(out, static_cast<uint32_t>(e.extent));
    PutPadded(out, e.before);
    if (e.has_after) PutPadded(out, e.after);
  }
  const uint32_t total = static_cast<uint32_t>(out.size() + 4);
  out[8] = static_cast<char>(total >> 24);
  out[9] = static_cast<char>(total >> 16);
  out[10] = static_cast<char>(total >> 8);
  out[11] = static_cast<char>(total);
  PutWord(out, Crc32(reinterpret_cast<const unsigned char *>(out.data()), out.size()));
  return out;
}

// False for anything but a whole journal whose checksum holds: an empty
// file, an emptied one, or one torn by a crash while it was written.
bool Decode(const std::string &in, Image *image) {
  if (in.size() < kFixedSize + 4 || GetWord(in, 0) != kJournalMagic ||
      GetWord(in, 4) != kJournalVersion)
    return false;
  const uint32_t total = GetWord(in, 8);
  if (total < kFixedSize + 4 || total > in.size() || total % 4 != 0) return false;
  if (Crc32(reinterpret_cast<const unsigned char *>(in.data()), total - 4) !=
      GetWord(in, total - 4))
    return false;
  image->file_size = GetWord(in, 12);
  image->generation = GetWord(in, 16);
  const uint32_t count = GetWord(in, 20);
  image->entries.clear();
  size_t at = kFixedSize;
  const size_t end = total - 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (end - at < kEntryHead) return false;
    Entry e;
    const uint32_t offset = GetWord(in, at), length = GetWord(in, at + 4),
                   flags = GetWord(in, at + 8);
    at += kEntryHead;
    if (flags & kObject) {
      if (end - at < 4 || GetWord(in, at) > INT32_MAX) return false;
      e.extent = static_cast<int32_t>(GetWord(in, at));
      at += 4;
    }
    // A commit keeps only ranges inside the file as it found it.
    if (offset > INT32_MAX || length > end - at || Padded(length) > end - at ||
        uint64_t{offset} + length > image->file_size)
      return false;
    e.offset = static_cast<int32_t>(offset);
    e.before.assign(in, at, length);
    at += Padded(length);
    if (flags & kHasAfter) {
      if (Padded(length) > end - at) return false;
      e.after.assign(in, at, length);
      e.has_after = true;
      at += Padded(length);
    }
    image->entries.push_back(std::move(e));
  }
  return at == end;
}

off_t FileSize(int fd) {
  struct stat st;
  return dset::sys::calls.fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Syncs the directory that holds `path`, so that a new name in it lasts.
int SyncDirectory(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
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

// A journal may only be trusted when it is a plain file with one name,
// owned by this user or by the dataset's owner: anything else may have been
// planted to make a writer copy chosen bytes into the dataset.
bool Trusted(const struct stat &st, const DATASET *ds) {
  struct stat file;
  const bool have_file = dset::sys::calls.fstat(ds->fd, &file) == 0;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         (st.st_uid == geteuid() || (have_file && st.st_uid == file.st_uid));
}

// Opens the journal for reading and writing, creating it when missing
// (never through a symbolic link, never over a file of another owner).
// Keeps it open in the handle's state. 0 or -1 (errno).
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
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = false;
  int fd = dset::sys::calls.open(j->path.c_str(), flags, 0);
  if (fd < 0 && errno == ENOENT) {
    struct stat file;
    // Nobody may read a journal that could not read the dataset.
    mode_t mode = 0600;
    if (dset::sys::calls.fstat(ds->fd, &file) == 0) mode = file.st_mode & 0660;
    fd = dset::sys::calls.open(j->path.c_str(), flags | O_CREAT | O_EXCL, mode | 0600);
    created = fd >= 0;
  }
  if (fd < 0) return -1;
  struct stat st;
  if (dset::sys::calls.fstat(fd, &st) != 0) {
    const int saved = errno;
    dset::sys::calls.close(fd);
    errno = saved;
    return -1;
  }
  if (!Trusted(st, ds)) {
    dset::sys::calls.close(fd);
    // An empty one holds nothing to lose (another user's writer left it,
    // or someone linked it there): its name is taken over. Anything else
    // is refused.
    if (!S_ISREG(st.st_mode) || st.st_size != 0 || retried ||
        dset::sys::calls.unlink(j->path.c_str()) != 0) {
      errno = EPERM;
      return -1;
    }
    return OpenForWriting(ds, true);
  }
  // The journal's name must survive a power cut as surely as its bytes.
  if (created && SyncDirectory(j->path) != 0) {
    const int saved = errno;
    dset::sys::calls.close(fd);
    errno = saved;
    return -1;
  }
  j->fd = fd;
  j->device = st.st_dev;
  j->inode = st.st_ino;
  return 0;
}

int Empty(int fd) {
  if (dset::sys::calls.ftruncate(fd, 0) != 0) return -1;
  return dset::sys::calls.fsync(fd);
}

// Puts the file back as the journal found it. 0 or -1 (errno).
int RollBack(int fd, const Image &image) {
  for (const Entry &e : image.entries)
    if (!dset::sys::PwriteFully(fd, e.before.data(), e.before.size(), e.offset)) return -1;
  const off_t size = FileSize(fd);
  if (size < 0) return -1;
  if (size > static_cast<off_t>(image.file_size) &&
      dset::sys::calls.ftruncate(fd, static_cast<off_t>(image.file_size)) != 0)
    return -1;
  return dset::sys::calls.fsync(fd);
}

// True when every journaled range of the file still holds, word by word,
// its old bytes or bytes some segment of the commit writes there (records
// written at commit count as anything): the file is the one the journal
// was written against, part-way through that commit. Anything else means
// the file was written since by a program that knows nothing of journals.
bool Applies(int fd, const Image &image) {
  const off_t size = FileSize(fd);
  if (size < 0) return false;
  const auto written = [&](int64_t at, const char *now, size_t n) {
    for (const Entry &e : image.entries) {
      if (e.extent > 0 && at >= e.offset &&
          at + static_cast<int64_t>(n) <= int64_t{e.offset} + e.extent)
        return true;
      if (e.has_after && at >= e.offset &&
          at + static_cast<int64_t>(n) <=
              int64_t{e.offset} + static_cast<int64_t>(e.after.size()) &&
          memcmp(now, &e.after[static_cast<size_t>(at - e.offset)], n) == 0)
        return true;
    }
    return false;
  };
  bool header_seen = false;
  for (const Entry &e : image.entries) {
    if (!e.has_after) continue;
    if (e.offset == 0) header_seen = true;
    // A crash may lose the growth of the file that came before the commit:
    // what lies beyond the end now was never written.
    if (off_t{e.offset} >= size) continue;
    std::string now(
        static_cast<size_t>(std::min<off_t>(static_cast<off_t>(e.before.size()), size - e.offset)),
        '\0');
    if (!dset::sys::PreadFullyRaw(fd, now.data(), now.size(), e.offset)) return false;
    for (size_t at = 0; at < now.size(); at += 4) {
      const size_t n = std::min<size_t>(4, now.size() - at);
      if (memcmp(&now[at], &e.before[at], n) != 0 &&
          !written(int64_t{e.offset} + static_cast<int64_t>(at), &now[at], n))
        return false;
    }
  }
  return header_seen;
}

// No commit's journal comes near this: its ranges are the blocks of one
// transaction buffer (twice) and a few record heads.
constexpr off_t kLargestJournal = 1 << 20;

enum class Found { kNone, kLive, kUnreadable, kForeign };

// Reads the journal beside the dataset without writing anything.
Found ReadJournal(DATASET *ds, Image *image, struct stat *st) {
  const int fd = dset::sys::calls.open(ds->journal->path.c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? Found::kNone : Found::kUnreadable;
  Found found = Found::kNone;
  if (dset::sys::calls.fstat(fd, st) != 0) {
    found = Found::kUnreadable;
  } else if (!Trusted(*st, ds)) {
    errno = EPERM;
    found = Found::kUnreadable;
  } else if (st->st_size > kLargestJournal) {
    found = Found::kForeign;
  } else if (st->st_size > 0) {
    std::string bytes(static_cast<size_t>(st->st_size), '\0');
    if (!dset::sys::PreadFullyRaw(fd, bytes.data(), bytes.size(), 0))
      found = Found::kUnreadable;
    else if (Decode(bytes, image))
      found = Found::kLive;
  }
  const int saved = errno;
  dset::sys::calls.close(fd);
  errno = saved;
  return found;
}

void OverlayRead(int fd, off_t offset, char *buffer, size_t count) {
  for (DATASET *ds : m_overlaid) {
    if (ds->fd != fd) continue;
    for (const Entry &e : ds->journal->seen.entries) {
      const int64_t from = std::max<int64_t>(offset, e.offset);
      const int64_t to =
          std::min<int64_t>(offset + static_cast<int64_t>(count),
                            int64_t{e.offset} + static_cast<int64_t>(e.before.size()));
      if (from < to)
        memcpy(buffer + (from - offset), e.before.data() + (from - e.offset),
               static_cast<size_t>(to - from));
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

// A journal that does not belong to the file as it is now is moved out of
// the way, never applied, and reported.
void SetAside(DATASET *ds) {
  const std::string aside = ds->journal->path + ".stale";
  if (dset::sys::calls.rename(ds->journal->path.c_str(), aside.c_str()) == 0)
    dset::util::Message(DSET_MSG_DIAGNOSTIC, dset::util::kStderr,
                        "LIB journal: %s does not match %s; set aside as %s\n",
                        ds->journal->path.c_str(), ds->name, aside.c_str());
  else
    dset::util::Message(DSET_MSG_DIAGNOSTIC, dset::util::kStderr,
                        "LIB journal: %s does not match %s and could not be set aside\n",
                        ds->journal->path.c_str(), ds->name);
}

}  // namespace

void journal_attach(DATASET *ds) {
  ds->journal = new JOURNAL;
  ds->journal->path = std::string(ds->name) + "-journal";
}

void journal_detach(DATASET *ds) {
  JOURNAL *j = ds->journal;
  if (j == nullptr) return;
  SetOverlay(ds, false);
  if (j->fd >= 0) {
    // An emptied journal is removed, under the header lock so that no other
    // writer of the file is in the middle of filling it.
    if (ds->mode != DS_MODE_READ && !j->live && !j->blocked) {
      struct stat named;
      if (take_header_lock(ds) == 0) {
        if (FileSize(j->fd) == 0 && dset::sys::calls.stat(j->path.c_str(), &named) == 0 &&
            named.st_dev == j->device && named.st_ino == j->inode && named.st_size == 0)
          dset::sys::calls.unlink(j->path.c_str());
        give_header_lock(ds);
      }
    }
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
  struct stat st;
  if (dset::sys::calls.stat(j->path.c_str(), &st) != 0 || st.st_size == 0) {
    // Nothing left behind (or another writer rolled it back meanwhile).
    SetOverlay(ds, false);
    j->blocked = false;
    return 0;
  }
  if (j->overlay && ds->mode == DS_MODE_READ && SameFile(st, j->seen_stat)) return 0;

  Image image;
  const Found found = ReadJournal(ds, &image, &st);
  if (found == Found::kUnreadable) {
    // A journal that may be live but cannot be read: the file cannot be
    // trusted to be whole, and a writer must not build on it.
    const int saved = errno;
    SetOverlay(ds, false);
    j->blocked = ds->mode != DS_MODE_READ;
    j->error = saved;
    errno = saved;
    return -1;
  }
  if (found == Found::kNone) {
    // Torn while it was written: the commit never touched the file.
    SetOverlay(ds, false);
    if (ds->mode != DS_MODE_READ && OpenForWriting(ds) == 0) Empty(j->fd);
    j->blocked = false;
    return 0;
  }
  if (found == Found::kForeign || !Applies(ds->fd, image)) {
    SetOverlay(ds, false);
    if (ds->mode != DS_MODE_READ) SetAside(ds);
    j->blocked = false;
    return 0;
  }
  if (ds->mode != DS_MODE_READ) {
    if (RollBack(ds->fd, image) == 0 && OpenForWriting(ds) == 0 && Empty(j->fd) == 0) {
      SetOverlay(ds, false);
      j->blocked = false;
      j->live = false;
      return 0;
    }
    // The file could not be put back: show the old bytes over it and take
    // no commit until a later check succeeds.
    j->blocked = true;
    j->error = errno;
  }
  // A reader cannot write: it sees the file as it was before the
  // interrupted commit by laying the journal's old bytes over its reads.
  const int saved = errno;
  j->seen = std::move(image);
  j->seen_stat = st;
  SetOverlay(ds, true);
  errno = saved;
  return ds->mode == DS_MODE_READ ? 0 : -1;
}

int journal_blocked(const DATASET *ds) {
  if (ds->journal == nullptr || !ds->journal->blocked) return 0;
  return ds->journal->error != 0 ? ds->journal->error : EIO;
}

int journal_write(DATASET *ds, std::span<const SEGMENT> segments) {
  JOURNAL *j = ds->journal;
  Image &image = j->last;
  image = Image{};
  const off_t size = FileSize(ds->fd);
  if (size < 0 || size > INT32_MAX) return -1;
  image.file_size = static_cast<uint32_t>(size);

  std::string header(DSETHDR_ALLOC, '\0');
  if (size < DSETHDR_ALLOC || !dset::sys::PreadFullyRaw(ds->fd, header.data(), header.size(), 0))
    return -1;
  image.generation = GetWord(header, 8);
  // The header's range comes first: its old bytes and the header the commit
  // leaves, with every segment that touches it laid over in order.
  Entry head;
  head.offset = 0;
  head.before = header;
  head.after = header;
  head.has_after = true;
  for (const SEGMENT &seg : segments) {
    if (seg.seg_obj != nullptr || seg.seg_offset >= DSETHDR_ALLOC) continue;
    const int32_t n = std::min<int32_t>(seg.seg_len, DSETHDR_ALLOC - seg.seg_offset);
    if (n > 0)
      memcpy(&head.after[static_cast<size_t>(seg.seg_offset)], seg.seg_data,
             static_cast<size_t>(n));
  }
  image.entries.push_back(std::move(head));

  for (const SEGMENT &seg : segments) {
    if (seg.seg_offset < DSETHDR_ALLOC && seg.seg_obj == nullptr &&
        seg.seg_offset + seg.seg_len <= DSETHDR_ALLOC)
      continue;  // inside the header's entry
    // What lies beyond the old end goes with the truncation; an offset
    // outside the file is the commit's to refuse, as without a journal.
    if (seg.seg_offset < 0 || seg.seg_offset >= size) continue;
    const int32_t wanted =
        seg.seg_obj != nullptr ? std::min(seg.seg_len, kObjectHeadKept) : seg.seg_len;
    const int32_t n = static_cast<int32_t>(std::min<off_t>(wanted, size - seg.seg_offset));
    Entry e;
    e.offset = seg.seg_offset;
    e.before.assign(static_cast<size_t>(n), '\0');
    if (!dset::sys::PreadFullyRaw(ds->fd, e.before.data(), e.before.size(), seg.seg_offset))
      return -1;
    if (seg.seg_obj == nullptr) {
      e.after.assign(seg.seg_data, static_cast<size_t>(n));
      e.has_after = true;
    } else {
      e.extent = seg.seg_len;
    }
    image.entries.push_back(std::move(e));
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
  return 0;
}

namespace {

// The last journal refusal's text, for dataset_perror.
int m_error_code = 0;
std::string m_error_text;

}  // namespace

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
  HeaderLockGuard lock(handle);
  if (!lock.held()) return -1;
  Image image;
  struct stat st;
  switch (ReadJournal(handle, &image, &st)) {
    case Found::kNone:
      return DS_JOURNAL_NONE;
    case Found::kUnreadable:
      return DS_JOURNAL_UNUSABLE;
    case Found::kForeign:
      return DS_JOURNAL_STALE;
    case Found::kLive:
      break;
  }
  return Applies(handle->fd, image) ? DS_JOURNAL_LIVE : DS_JOURNAL_STALE;
}
