// Write transactions: segments collected in memory and applied to the file
// in one pass with signals blocked, then synced (behind the journal of
// journal.cc for an open handle); the positioned read that sees pending
// segments; the block writers; and the creation of a new file.
#include <dset/xdr_file.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "dataset/dataset_int.h"
#include "util/message.h"

namespace fmt = dset::format;

namespace {

// The one transaction of the process. The names are the module's own:
// nothing outside this file touches them (see the calls in dataset_int.h).
char *m_xdr_buffer = nullptr;  // null while no transaction is open
XDR m_outstream;               // memory stream over m_xdr_buffer, encoding
SEGMENT m_seg[kMaxSegments];
int32_t m_segcnt = 0;
int32_t m_abort_flag = 0;  // 1: abandoned, end_transaction writes nothing

// Set when a segment was refused at the limit: the transaction is then
// abandoned, and its end reports the failure.
bool m_overflow = false;

// The segments of a batch while it commits (commit_segments), in place of
// m_seg; m_committing tells that they are.
std::span<const SEGMENT> m_batch_segments;
bool m_committing = false;
int64_t m_batch_base = -1;  // the file's size when the committing batch began
int64_t m_batch_end = -1;   // the end of the file as the committing batch leaves it

// The end of the file as the transaction's space at the end leaves it
// (0: nothing taken there). The file grows only at commit, after its
// journal is safe, so that a rollback or a failed commit cuts it back.
int64_t m_grown_end = 0;

void ClearTransaction() {
  m_segcnt = 0;
  m_overflow = false;
  m_batch_segments = {};
  m_committing = false;
  m_batch_base = -1;
  m_grown_end = 0;
  m_batch_end = -1;
  if (m_xdr_buffer != nullptr) {
    if (m_outstream.x_ops != nullptr && m_outstream.x_ops->x_destroy != nullptr)
      XDR_DESTROY(&m_outstream);
    free(m_xdr_buffer);
    m_xdr_buffer = nullptr;
  }
}

u_int StreamPosition() { return XDR_GETPOS(&m_outstream); }

// Owns the open transaction for the length of end_transaction: every way
// out of the call, each failure's included, closes it, so that no later
// read of the handle sees the segments of a commit that did not happen.
class TransactionOwner {
 public:
  TransactionOwner() = default;
  ~TransactionOwner() { ClearTransaction(); }
  TransactionOwner(const TransactionOwner &) = delete;
  TransactionOwner &operator=(const TransactionOwner &) = delete;
};

// Blocks every signal but the four fault signals for a scope.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    ok_ = sigfillset(&set) == 0 && sigdelset(&set, SIGILL) == 0 && sigdelset(&set, SIGFPE) == 0 &&
          sigdelset(&set, SIGBUS) == 0 && sigdelset(&set, SIGSEGV) == 0 &&
          dset::sys::calls.sigprocmask(SIG_SETMASK, &set, &previous_) == 0;
  }
  bool ok() const { return ok_; }
  // Puts the previous mask back; false when that fails.
  bool Restore() {
    if (!ok_) return true;
    ok_ = false;
    return dset::sys::calls.sigprocmask(SIG_SETMASK, &previous_, nullptr) == 0;
  }
  ~SignalBlock() { Restore(); }
  SignalBlock(const SignalBlock &) = delete;
  SignalBlock &operator=(const SignalBlock &) = delete;

 private:
  sigset_t previous_;
  bool ok_ = false;
};

// The first failure of a commit, with its errno kept for the caller.
struct CommitResult {
  int result = 0;
  int saved_errno = 0;
  void Fail(int err) {
    if (result == 0) saved_errno = err;
    result = -1;
  }
};

// Applies one segment at the descriptor's current offset (already at
// seg_offset). False when its bytes did not all reach the file.
// Only the open transaction's own segments (m_seg) hold OBJECTs, a
// batch's never: `i` indexes m_seg there.
bool ApplySegment(int fd, const SEGMENT &seg, int i, CommitResult &commit) {
  if (seg.seg_obj == nullptr) {
    const ssize_t n = dset::sys::WriteFully(fd, seg.seg_data, static_cast<size_t>(seg.seg_len));
    if (n != seg.seg_len) {
      commit.Fail(n < 0 ? errno : EIO);
      dset::util::Message(DSET_MSG_DIAGNOSTIC, dset::util::kStderr,
                          "LIB end_transaction(): wrote %d bytes, requested %d\n",
                          static_cast<int>(n), seg.seg_len);
      return false;
    }
    return true;
  }
  XDR stream;
  if (!xdrfile_create(&stream, fd, seg.seg_len, UNKNOWN_FIELDS_REJECT, XDR_ENCODE)) {
    commit.Fail(errno != 0 ? errno : ENOMEM);
    dset::util::Message(
        DSET_MSG_DIAGNOSTIC, dset::util::kStderr,
        "LIB end_transaction(): could not create XDR stream to serialise OBJECT.\n");
    return false;
  }
  const u_int start = XDR_GETPOS(&stream);
  OBJECT *object = seg.seg_obj;
  if (!xdr_OBJECT(&stream, &object)) {
    XDR_DESTROY(&stream);
    commit.Fail(EIO);
    dset::util::Message(DSET_MSG_DIAGNOSTIC, dset::util::kStderr,
                        "LIB end_transaction(): could not serialise OBJECT.\n");
    return false;
  }
  const u_int end = XDR_GETPOS(&stream);
  DS_ASSERT((int)(end - start) == m_seg[i].seg_len);
  errno = 0;
  XDR_DESTROY(&stream);  // writes the buffered rest
  // The final flush reports nothing: the descriptor's offset tells whether
  // the whole encoding reached the file.
  const off_t reached = dset::sys::calls.lseek(fd, 0, SEEK_CUR);
  if (reached != off_t{seg.seg_offset} + seg.seg_len) {
    commit.Fail(errno != 0 ? errno : EIO);
    dset::util::Message(DSET_MSG_DIAGNOSTIC, dset::util::kStderr,
                        "LIB end_transaction(): wrote %d bytes, requested %d\n",
                        reached < 0 ? -1 : static_cast<int>(reached - seg.seg_offset), seg.seg_len);
    return false;
  }
  return true;
}

// Encodes one block record as a byte segment of exactly `size` bytes;
// `check` is the text the size assertion names.
template <typename Record>
int WriteBlock(int32_t offset, bool_t (*codec)(XDR *, Record *), Record *record, u_int size,
               const char *check) {
  begin_segment(offset);
  const u_int start = StreamPosition();
  if (!codec(&m_outstream, record)) m_abort_flag = 1;
  const u_int end = StreamPosition();
  if (end - start != size) ds_assertion_failed(check, __LINE__);
  end_segment();
  return 0;
}

}  // namespace

XDR *segment_stream(void) { return m_xdr_buffer != nullptr ? &m_outstream : nullptr; }

std::span<const SEGMENT> pending_segments(void) {
  if (m_committing) return m_batch_segments;
  return std::span<const SEGMENT>(m_seg, static_cast<size_t>(m_segcnt));
}

bool transaction_open(void) { return m_xdr_buffer != nullptr; }

void write_length_word(int32_t offset, int32_t length) {
  begin_segment(offset);
  if (!xdr_int32_t(&m_outstream, &length)) m_abort_flag = 1;
  end_segment();
}

int begin_transaction(int size) {
  ClearTransaction();
  if (size < 0) return -1;
  m_xdr_buffer = static_cast<char *>(malloc(size > 0 ? size : 1));
  if (m_xdr_buffer == nullptr) return -1;
  xdrmem_create(&m_outstream, m_xdr_buffer, static_cast<u_int>(size), XDR_ENCODE);
  m_abort_flag = 0;
  m_segcnt = 0;
  m_overflow = false;
  m_grown_end = 0;
  return 0;
}

int64_t transaction_end(int fd) {
  // An open batch's writes took their space at the end before this one.
  return std::max(m_grown_end, m_committing ? int64_t{0} : batch_file_end(fd));
}

int64_t transaction_grow(int fd, int32_t n) {
  const int64_t end = dataset_file_size(fd);
  if (end < 0) return -1;
  if (n < 0 || end + n > INT32_MAX) return -1;
  m_grown_end = end + n;
  return end;
}

void begin_segment(int32_t offset) {
  DS_ASSERT(m_xdr_buffer != nullptr);
  if (m_segcnt >= kMaxSegments) {
    dset::util::Message(DSET_MSG_DIAGNOSTIC, dset::util::kStderr,
                        "LIB begin_segment(): segment count limit exceeded\n");
    // A transaction missing a segment would leave the file half-changed.
    m_overflow = true;
    m_abort_flag = 1;
    return;
  }
  SEGMENT &seg = m_seg[m_segcnt];
  seg.seg_offset = offset;
  seg.seg_data = m_xdr_buffer + StreamPosition();
  seg.seg_len = 0;
  seg.seg_obj = nullptr;
}

void end_segment(void) {
  if (m_abort_flag || m_segcnt >= kMaxSegments) return;
  SEGMENT &seg = m_seg[m_segcnt];
  seg.seg_len = static_cast<int32_t>(StreamPosition() - (seg.seg_data - m_xdr_buffer));
  ++m_segcnt;
}

void create_obj_segment(int32_t offset, OBJECT *object, int32_t length) {
  DS_ASSERT(m_xdr_buffer != nullptr);
  if (m_segcnt >= kMaxSegments) {
    dset::util::Message(DSET_MSG_DIAGNOSTIC, dset::util::kStderr,
                        "LIB create_obj_segment(): segment count limit exceeded\n");
    m_overflow = true;
    m_abort_flag = 1;
    return;
  }
  m_seg[m_segcnt++] = SEGMENT{offset, length, nullptr, object};
}

void abandon_transaction(void) { m_abort_flag = 1; }

int end_transaction(int fd) {
  // Declared first, so that it closes the transaction after the signal
  // mask is back (the blocks below end before it).
  TransactionOwner owner;
  if (m_abort_flag) return m_overflow ? -1 : 0;
  // A write inside a batch adds its segments to the batch, which commits
  // them all at its end.
  if (!m_committing && batch_on_fd(fd)) return batch_absorb(pending_segments());
  // The commit of an open handle is journaled (unless the handle turned
  // that off); a file being laid out by create_dataset has no handle yet.
  DATASET *dataset = dataset_for_fd(fd);
  if (dataset != nullptr) {
    if (const int blocked = journal_blocked(dataset); blocked != 0) {
      // A live journal could not be rolled back: writing on would build on
      // a half-changed file.
      errno = blocked;
      return -1;
    }
    if (dataset->journal_off) dataset = nullptr;
  }
  SignalBlock signals;
  if (!signals.ok()) return -1;

  // A batch's new space lies past the size the file had when it began:
  // nothing refers to it before the commit, so the journal need not keep
  // its bytes. The file is cut back to that size while the journal is
  // written (which then records that size and none of the new space) and
  // grown again after.
  int64_t grown = -1;
  if (m_committing) {
    const int64_t size = dataset_file_size(fd);
    if (size < 0) return -1;
    grown = std::max(size, m_batch_end);
    if (dataset != nullptr && size > m_batch_base &&
        dset::sys::calls.ftruncate(fd, m_batch_base) != 0)
      return -1;
    if (dataset == nullptr) m_batch_base = size;  // no journal: grown in place below
  }
  if (dataset != nullptr && journal_write(dataset, pending_segments()) != 0) {
    const int saved = errno;
    dset::util::MessageErrno(DSET_MSG_DIAGNOSTIC, "LIB end_transaction(): journal write failed");
    signals.Restore();
    errno = saved;
    return -1;
  }

  if (grown > m_batch_base && dset::sys::calls.ftruncate(fd, grown) != 0) {
    const int saved = errno;
    if (dataset != nullptr) journal_abort(dataset);
    signals.Restore();
    errno = saved;
    return -1;
  }

  CommitResult commit;
  const std::span<const SEGMENT> segments = pending_segments();
  // The space the transaction took at the end joins the file now, with the
  // journal (which holds the old size) safely written; a batch's was
  // joined above.
  bool grown_to_fit = true;
  const int64_t needed = m_grown_end;
  if (needed > 0) {
    struct stat st;
    if (dset::sys::calls.fstat(fd, &st) != 0 ||
        (needed > st.st_size && dset::sys::calls.ftruncate(fd, needed) != 0)) {
      commit.Fail(errno);
      dset::util::MessageErrno(DSET_MSG_DIAGNOSTIC,
                               "LIB end_transaction(): the file could not be grown");
      grown_to_fit = false;
    }
  }
  // Segments go to the file strictly in creation order; callers create the
  // header's segment last. A segment that fails to reach the file ends the
  // pass, so that the index and header written after it never point at
  // bytes that are not there.
  for (int i = 0; grown_to_fit && i < static_cast<int>(segments.size()); ++i) {
    const SEGMENT &seg = segments[static_cast<size_t>(i)];
    struct stat st;
    if (dset::sys::calls.fstat(fd, &st) != 0) {
      dset::util::MessageErrno(DSET_MSG_DIAGNOSTIC, "fstat failed");
      const int saved = errno;
      if (dataset != nullptr) journal_abort(dataset);
      signals.Restore();
      errno = saved;
      return -1;
    }
    const int file_size = static_cast<int>(st.st_size);
    if (seg.seg_offset < 0 || seg.seg_offset > st.st_size) {
      dset::util::Message(DSET_MSG_FATAL, dset::util::kStderr,
                          "LIB end_transaction(): preposterous file offset %d: file_size = %d\n",
                          seg.seg_offset, file_size);
      abort();
    }
    if (dset::sys::calls.lseek(fd, seg.seg_offset, SEEK_SET) == static_cast<off_t>(-1)) {
      dset::util::Message(DSET_MSG_DIAGNOSTIC, dset::util::kStderr,
                          "LIB end_transaction(): lseek() failed: offset %d: file_size = %d\n",
                          seg.seg_offset, file_size);
      commit.Fail(errno);  // an I/O fault fails the commit; it never ends the host
      break;
    }
    if (!ApplySegment(fd, seg, i, commit)) break;
  }
  if (dset::sys::calls.fsync(fd) != 0) {
    const int saved = errno;
    dset::util::MessageErrno(DSET_MSG_DIAGNOSTIC, "fsync failed");
    commit.Fail(saved);
  }
  if (dataset != nullptr) {
    // Emptying the journal is the commit point; until it has reached the
    // disk a crash rolls the commit back, so a failure to empty it fails
    // the commit, and a failed commit is rolled back at once.
    if (commit.result == 0 && journal_commit(dataset) != 0) {
      commit.Fail(errno);
      dset::util::MessageErrno(DSET_MSG_DIAGNOSTIC,
                               "LIB end_transaction(): journal could not be emptied");
    }
    if (commit.result != 0) journal_abort(dataset);
  }
  // Closed before signals are let in again, so that no handler sees the
  // segments as pending. A commit that reached its commit point stands
  // even when the old mask cannot be put back: reporting it failed would
  // have the caller write it a second time.
  ClearTransaction();
  const bool restored = signals.Restore();
  if (commit.result != 0) {
    errno = commit.saved_errno;
    return -1;
  }
  if (!restored) {
    dset::util::MessageErrno(DSET_MSG_DIAGNOSTIC,
                             "LIB end_transaction(): signal mask not restored");
  }
  return 0;
}

int commit_segments(int fd, std::span<const SEGMENT> segments, int64_t base, int64_t end) {
  if (begin_transaction(0) != 0) return -1;
  m_batch_segments = segments;
  m_committing = true;
  m_batch_base = base;
  m_batch_end = end;
  return end_transaction(fd);
}

int ds_read(int fd, int32_t offset, void *buffer, int32_t size) {
  // Positioned: nothing may rely on the descriptor's offset after a read.
  if (size < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  char *out = static_cast<char *>(buffer);
  if (!m_committing && batch_covers(fd, offset, size)) {
    // The batch holds every byte: the file has nothing to add.
  } else if (!m_committing && batch_read_file(fd, offset, out, size)) {
    // The file's bytes as the batch found them, kept since.
  } else if (int64_t{offset} + size <= transaction_end(fd)) {
    // Space the transaction (or the open batch) took at the end is zeros
    // until its commit.
    const ssize_t n = dset::sys::PreadUpTo(fd, out, static_cast<size_t>(size), offset);
    if (n < 0) return -1;
    memset(out + n, 0, static_cast<size_t>(size - n));
  } else if (!dset::sys::PreadFully(fd, out, static_cast<size_t>(size), offset)) {
    return -1;
  }
  // Lay the pending segments over the bytes, later ones over earlier ones,
  // exactly as the commit will leave them in the file: an open batch's
  // first, then the open transaction's.
  if (!m_committing) batch_overlay(fd, offset, out, size);
  for (const SEGMENT &seg : pending_segments()) {
    int64_t d, s;
    if (offset > seg.seg_offset) {
      d = 0;
      s = int64_t{offset} - seg.seg_offset;
    } else {
      d = int64_t{seg.seg_offset} - offset;
      s = 0;
    }
    const int64_t n = std::min<int64_t>(size - d, seg.seg_len - s);
    if (n <= 0) continue;
    if (seg.seg_obj != nullptr) {
      // No operation reads a record in the transaction that writes it.
      DS_PANIC_EXIT();
    }
    memcpy(out + d, seg.seg_data + s, static_cast<size_t>(n));
  }
  return 0;
}

int write_dsethdr(DSETHDR *header) {
  memset(header->spare, 0, sizeof header->spare);
  return WriteBlock(0, xdr_DSETHDR, header, DSETHDR_ALLOC,
                    "end - start == DSETHDR_ALLOC");
}

int write_index_block(int32_t offset, IBLOCK *block) {
  return WriteBlock(offset, xdr_IBLOCK, block, IBLOCK_ALLOC,
                    "end - start == IBLOCK_ALLOC");
}

int write_freehdr(int32_t offset, FREEHDR *freehdr) {
  return WriteBlock(offset, xdr_FREEHDR, freehdr, FREEHDR_ALLOC,
                    "end - start == FREEHDR_ALLOC");
}

namespace {

// A name for the new file's layout beside `path`, in the same directory
// (so that it can be linked into place), short enough for any directory.
std::string TemporaryName(const std::string &path, unsigned attempt) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  char name[64];
  snprintf(name, sizeof name, ".dset-new-%ld-%u", static_cast<long>(getpid()), attempt);
  return (slash == std::string::npos ? "" : dir) + name;
}

// Gives the laid-out file at `temp` the name `path` unless that exists
// (EEXIST): a rename that never replaces a file, else a link (which never
// does either), else a rename after a look. 0 or -1 (errno).
int LinkIntoPlace(const std::string &temp, const char *path) {
  // One step where the file system has it: a crash leaves one name or the
  // other, never both (a second link would keep journaled writers off).
  if (dset::sys::calls.rename_noreplace(temp.c_str(), path) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
  if (dset::sys::calls.link(temp.c_str(), path) == 0) {
    dset::sys::calls.unlink(temp.c_str());
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return -1;
  // Without links: the name is checked, then taken by a rename.
  struct stat st;
  if (dset::sys::calls.stat(path, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return dset::sys::calls.rename(temp.c_str(), path);
}

}  // namespace

int create_dataset(const char *path) {
  // The layout is made whole under a temporary name and synced, then
  // linked into place and the directory synced: a crash leaves either no
  // file or a whole empty dataset, never a part of one. A file that
  // appeared at the name meanwhile is someone else's: EEXIST.
  std::string temp;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = TemporaryName(path, attempt);
    fd = dset::sys::calls.open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  auto fail = [&]() {
    const int saved = errno;
    dset::sys::calls.unlink(temp.c_str());
    dset::sys::calls.close(fd);
    errno = saved;
    return -1;
  };
  if (begin_transaction(fmt::kFreshFileSize) != 0) return fail();

  DSETHDR header;
  memset(&header, 0, sizeof header);
  header.magic = fmt::kMagic;
  header.version = fmt::kVersion;
  header.generation = fmt::kFirstGeneration;
  header.free_p = fmt::kFirstFreeHdr;
  header.index_p = fmt::kFirstIndexBlock;
  header.nrecords = 0;
  write_dsethdr(&header);

  FREEHDR head{fmt::kFirstFreeHdr, fmt::kFirstFreeHdr, FREEHDR_ALLOC};
  write_freehdr(header.free_p, &head);

  IBLOCK block;
  memset(&block, 0, sizeof block);
  write_index_block(header.index_p, &block);

  // end_transaction syncs the layout before the name is given.
  if (end_transaction(fd) != 0) return fail();
  if (LinkIntoPlace(temp, path) != 0) return fail();
  if (sync_directory_of(path) != 0) {
    // The file is whole; only its name might not survive a power cut.
    const int saved = errno;
    dset::sys::calls.unlink(path);
    dset::sys::calls.close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}
