// Write transactions: overlays of pending segments, the commit and its
// failures, the block writers and new files.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dataset_testutil.h"
#include "xdr/xdr_file_int.h"

namespace {

using dstest::GetWord;
namespace fmt = dset::format;

// Several tests depend on this size: the abort messages below name 4108, which is 4096 plus the 8
// and 4 bytes appended there.
constexpr int kFileSize = 4096;

// Byte i of the scratch file.
char Pattern(int i) { return static_cast<char>('a' + i % 23); }

// Fixture with a patterned scratch file and an open descriptor. model_ is what the file should
// hold once the pending segments are committed, and original_ is what it held at the start. The
// open transaction and the table dset::sys::calls are global, so each test must leave both reset
// for the next one.
class TxnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("scratch");
    std::string bytes(kFileSize, '\0');
    for (int i = 0; i < kFileSize; ++i) bytes[i] = Pattern(i);
    ASSERT_TRUE(testutil::WriteFile(path_, bytes));
    fd_ = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
    model_ = original_ = bytes;
  }
  void TearDown() override {
    // The real calls come back first, so that the cleanup does not run into an injected failure.
    // Beginning a transaction then discards any that the test left open, and ending the empty one
    // closes it while fd_ is still valid.
    dset::sys::calls = dset::sys::RealCalls();
    begin_transaction(0);
    end_transaction(fd_);
    close(fd_);
  }

  // A byte segment of n copies of `fill` at `offset`, also applied to the
  // model of the file.
  void Segment(int32_t offset, int n, char fill) {
    std::string bytes(n, fill);
    RawSegment(offset, n, fill);
    // A segment that runs past the end grows the model first: 8 bytes at 4096 make it 4104 long,
    // and the replace then fills the new part.
    if (model_.size() < static_cast<size_t>(offset + n)) model_.resize(offset + n);
    model_.replace(offset, n, bytes);
  }

  // The same without the model, for offsets outside the file.
  static void RawSegment(int32_t offset, int n, char fill) {
    std::string bytes(n, fill);
    begin_segment(offset);
    // xdr_opaque pads to a multiple of four bytes, so n must be such a multiple for the segment to
    // match the model. On a failed assertion only this helper returns: end_segment is skipped and
    // the calling test goes on.
    ASSERT_TRUE(xdr_opaque(segment_stream(), bytes.data(), n));
    end_segment();
  }

  // A failed read is recorded without stopping the test, and the buffer is returned as it then
  // stands.
  std::string Read(int32_t offset, int32_t n) {
    std::string out(n, '\0');
    EXPECT_EQ(ds_read(fd_, offset, out.data(), n), 0) << offset << "+" << n;
    return out;
  }

  std::string File() { return testutil::ReadFile(path_); }

  testutil::TempDir dir_;
  std::string path_, model_, original_;
  int fd_ = -1;
};

TEST_F(TxnTest, ReadsSeePendingSegmentsTheLaterOneWinning) {
  ASSERT_EQ(begin_transaction(256), 0);
  Segment(100, 16, 'A');
  // A covers 100 to 115 and B covers 108 to 123, so bytes 108 to 115 must read as B.
  Segment(108, 16, 'B');
  Segment(40, 8, 'C');
  Segment(36, 4, 'D');  // touches C without overlapping it
  // The ranges include a lone last byte of a segment (47 and 123), bytes just past the last
  // segment (124), and a run from 30 to 49 that crosses file, D, C and file again.
  struct Range {
    int32_t offset, size;
  } ranges[] = {{100, 4}, {108, 8}, {96, 32}, {0, 200}, {123, 1}, {124, 4}, {30, 20}, {47, 1}};
  for (const Range &r : ranges) {
    SCOPED_TRACE(testing::Message() << r.offset << "+" << r.size);
    EXPECT_EQ(Read(r.offset, r.size), model_.substr(r.offset, r.size));
  }
  // Nothing has reached the file yet; after the commit it holds what the
  // reads showed.
  EXPECT_EQ(File(), original_);
  ASSERT_EQ(end_transaction(fd_), 0);
  EXPECT_EQ(File(), model_);
  EXPECT_FALSE(transaction_open());
  EXPECT_TRUE(pending_segments().empty());
}

TEST_F(TxnTest, ReadMustLieInTheFileEvenWhereSegmentsCoverIt) {
  ASSERT_EQ(begin_transaction(64), 0);
  // The segment covers 4092 to 4107, but the file still ends at 4096. The 8-byte read from 4092 is
  // therefore refused although pending data covers all of it, while the 4 bytes up to the end can
  // be read.
  Segment(kFileSize - 4, 16, 'E');
  std::string buf(8, '\0');
  EXPECT_EQ(ds_read(fd_, kFileSize - 4, buf.data(), 8), -1);
  EXPECT_EQ(ds_read(fd_, -4, buf.data(), 8), -1);
  EXPECT_EQ(Read(kFileSize - 4, 4), "EEEE");
}

TEST_F(TxnTest, ReadsUpToAPendingObjectButNeverIntoIt) {
  OBJECT *obj = obj_create();
  ASSERT_EQ(begin_transaction(64), 0);
  // The object takes bytes 200 to 219. It is encoded only at commit, so until then there are no
  // bytes to show for that range. Reads that end at 199 or start at 220 work; one that touches
  // byte 200 or 219 ends the process.
  create_obj_segment(200, obj, 20);
  EXPECT_EQ(Read(180, 20), model_.substr(180, 20));
  EXPECT_EQ(Read(220, 8), model_.substr(220, 8));
  // The exit happens in a child process, so the transaction of the test itself stays open for the
  // checks that follow.
  EXPECT_EXIT(Read(181, 20), testing::ExitedWithCode(1),
              "^Panic exit: error at line [0-9]+ in file: txn.cc\n");
  EXPECT_EXIT(Read(219, 1), testing::ExitedWithCode(1), "Panic exit");
  // The pending segment refers to obj, so the transaction is discarded before obj is destroyed.
  begin_transaction(0);
  obj_destroy(obj);
}

TEST_F(TxnTest, SegmentAtTheEndGrowsTheFileOneBeyondAborts) {
  ASSERT_EQ(begin_transaction(64), 0);
  Segment(kFileSize, 8, 'G');
  Segment(kFileSize + 8, 4, 'H');  // at the end once the one before is in
  ASSERT_EQ(end_transaction(fd_), 0);
  EXPECT_EQ(File(), model_);
  // The file now has 4096 + 8 + 4 = 4108 bytes. A segment at 4108 would append; 4109 would leave a
  // gap of one byte and aborts the commit.
  EXPECT_DEATH(
      {
        begin_transaction(64);
        RawSegment(kFileSize + 13, 4, 'I');
        end_transaction(fd_);
      },
      "LIB end_transaction\\(\\): preposterous file offset 4109: file_size = 4108");
  EXPECT_DEATH(
      {
        begin_transaction(64);
        RawSegment(-1, 4, 'I');
        end_transaction(fd_);
      },
      "preposterous file offset -1: file_size = 4108");
}

TEST_F(TxnTest, AbandonedOrReplacedTransactionWritesNothing) {
  // Segment changes model_ even when its transaction is later dropped, so the model is no use here
  // and the file is compared with its own earlier content.
  const std::string before = File();
  ASSERT_EQ(begin_transaction(64), 0);
  Segment(10, 8, 'J');
  abandon_transaction();
  // Ending an abandoned transaction counts as success, unlike ending one that had a segment
  // refused.
  EXPECT_EQ(end_transaction(fd_), 0);
  EXPECT_EQ(File(), before);

  ASSERT_EQ(begin_transaction(64), 0);
  Segment(10, 8, 'K');
  ASSERT_EQ(begin_transaction(64), 0);  // discards the open one
  EXPECT_EQ(Read(10, 8), before.substr(10, 8));
  EXPECT_EQ(end_transaction(fd_), 0);
  EXPECT_EQ(File(), before);
}

TEST_F(TxnTest, SegmentBeyondTheLimitIsRefusedAndTheCommitWritesNothing) {
  const std::string before = File();
  for (bool object : {false, true}) {
    SCOPED_TRACE(object);
    ASSERT_EQ(begin_transaction(1024), 0);
    for (int i = 0; i < kMaxSegments; ++i) Segment(4 * i, 4, 'L');
    EXPECT_EQ(pending_segments().size(), size_t{kMaxSegments});
    testing::internal::CaptureStderr();
    OBJECT *obj = obj_create();
    if (object) {
      create_obj_segment(512, obj, 20);
    } else {
      // After the refusal the helper still encodes its bytes and calls end_segment; neither may
      // add a segment or disturb the pending ones.
      Segment(512, 4, 'M');
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, object ? "LIB create_obj_segment(): segment count limit exceeded\n"
                          : "LIB begin_segment(): segment count limit exceeded\n");
    EXPECT_EQ(pending_segments().size(), size_t{kMaxSegments});
    // The transaction lacks a change it was asked for: it must not half
    // apply, and its end reports the failure.
    EXPECT_EQ(end_transaction(fd_), -1);
    EXPECT_EQ(File(), before);
    obj_destroy(obj);
  }
}

TEST_F(TxnTest, ObjectSegmentIsEncodedAtCommitStraightIntoTheFile) {
  OBJECT *obj = obj_create();
  obj->objno = 7;
  ASSERT_EQ(begin_transaction(64), 0);
  Segment(996, 4, 'N');
  create_obj_segment(1000, obj, obj_calculate_xdr_size(obj));
  obj->version = 3;  // the OBJECT is taken as it is at commit
  ASSERT_EQ(end_transaction(fd_), 0);
  const std::string file = File();
  // This OBJECT encodes to five four-byte words, objno and version first. It fills 1000 to 1019,
  // which is why the bytes from 1020 on must be unchanged.
  const uint32_t expected[] = {7, 3, 0, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetWord(file, 1000 + 4 * i), expected[i]) << i;
  EXPECT_EQ(file.substr(996, 4), "NNNN");
  EXPECT_EQ(file.substr(1020), model_.substr(1020));
  obj_destroy(obj);
}

TEST_F(TxnTest, ObjectWhoseEncodingIsLongerThanItsSegmentFailsTheCommit) {
  OBJECT *obj = obj_create();
  ASSERT_EQ(begin_transaction(64), 0);
  // The encoding needs 20 bytes and the segment has 12, so serialising fails and the commit
  // returns -1.
  create_obj_segment(1000, obj, 12);
  Segment(0, 4, 'O');  // after the failure: not applied
  testing::internal::CaptureStderr();
  EXPECT_EQ(end_transaction(fd_), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "LIB end_transaction(): could not serialise OBJECT.\n");
  EXPECT_EQ(File().substr(0, 4), original_.substr(0, 4));
  EXPECT_FALSE(transaction_open());
  // The opposite mismatch, 20 bytes encoded into a segment of 24, is not reported as a failed
  // commit but stops the process with an assertion.
  EXPECT_DEATH(
      {
        begin_transaction(64);
        create_obj_segment(1000, obj, 24);
        end_transaction(fd_);
      },
      "Assertion failed: \\(int\\)\\(end - start\\) == m_seg\\[i\\].seg_len, file dataset, line");
  obj_destroy(obj);
}

// Injected failures of the commit's system calls.
int g_write_calls = 0, g_fail_write_at = 0, g_fsync_calls = 0;
// Cleared by the first intercepted write or fsync that finds the signals unblocked, and never set
// again by the hooks; a test must set it to true before its commit.
bool g_signals_blocked = true;

bool SignalsBlockedNow() {
  sigset_t mask;
  // With a null new set the call only reports the current mask and changes nothing.
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) && sigismember(&mask, SIGALRM) &&
         !sigismember(&mask, SIGSEGV) && !sigismember(&mask, SIGBUS) &&
         !sigismember(&mask, SIGFPE) && !sigismember(&mask, SIGILL);
}

ssize_t CountingWrite(int fd, const void *buffer, size_t count) {
  g_signals_blocked = g_signals_blocked && SignalsBlockedNow();
  // The count is raised before the comparison, so the first write is number 1 and a
  // g_fail_write_at of 0 never fails.
  if (++g_write_calls == g_fail_write_at) {
    errno = ENOSPC;
    return -1;
  }
  return write(fd, buffer, count);
}

// Writes all but two bytes of a request, then makes no progress with the
// rest (a full disk).
ssize_t ShortWrite(int fd, const void *buffer, size_t count) {
  // Remembers where the unwritten tail starts. For 8 bytes the first call writes 6, and the retry
  // at buffer + 6 is recognised and gets 0, giving a total of 6.
  static const void *rest = nullptr;
  if (buffer == rest) return 0;
  const size_t n = count > 2 ? count - 2 : count;
  rest = static_cast<const char *>(buffer) + n;
  return write(fd, buffer, n);
}

int FailingFsync(int) {
  ++g_fsync_calls;
  errno = EIO;
  return -1;
}

int CountingFsync(int fd) {
  g_signals_blocked = g_signals_blocked && SignalsBlockedNow();
  ++g_fsync_calls;
  return fsync(fd);
}

TEST_F(TxnTest, CommitBlocksSignalsAndSyncsOnce) {
  g_write_calls = g_fsync_calls = 0;
  g_fail_write_at = 0;
  g_signals_blocked = true;
  dset::sys::calls.write = CountingWrite;
  dset::sys::calls.fsync = CountingFsync;
  ASSERT_EQ(begin_transaction(64), 0);
  Segment(0, 8, 'P');
  Segment(64, 8, 'Q');
  ASSERT_EQ(end_transaction(fd_), 0);
  // One write for each segment, but a single sync for the whole commit.
  EXPECT_EQ(g_write_calls, 2);
  EXPECT_EQ(g_fsync_calls, 1);
  EXPECT_TRUE(g_signals_blocked);
  EXPECT_FALSE(SignalsBlockedNow());  // the previous mask is back
  EXPECT_EQ(File(), model_);
}

TEST_F(TxnTest, CommitStopsAtTheFirstSegmentThatFailsToReachTheFile) {
  struct Case {
    const char *name;
    ssize_t (*write_fn)(int, const void *, size_t);
    bool first_applied;  // R goes in before the failing segment S
    std::string message;
    int err;
  } cases[] = {
      {"failed", CountingWrite, true, "LIB end_transaction(): wrote -1 bytes, requested 8\n",
       ENOSPC},
      {"short", ShortWrite, false, "LIB end_transaction(): wrote 6 bytes, requested 8\n", EIO},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_write_calls = 0;
    // Makes CountingWrite fail on S, the second write. ShortWrite ignores this and cuts the first
    // write it sees, which is why its case leaves R out.
    g_fail_write_at = 2;
    // Taken anew for each case, because the first one leaves RRRR in the file.
    const std::string before = File();
    ASSERT_EQ(begin_transaction(64), 0);
    if (c.first_applied) Segment(0, 4, 'R');
    Segment(8, 8, 'S');
    Segment(16, 4, 'T');  // stands for the header, written last
    dset::sys::calls.write = c.write_fn;
    testing::internal::CaptureStderr();
    EXPECT_EQ(end_transaction(fd_), -1);
    // The short write sets no errno of its own, so EIO has to come from the commit.
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    dset::sys::calls = dset::sys::RealCalls();
    const std::string file = File();
    EXPECT_EQ(file.substr(0, 4), c.first_applied ? "RRRR" : before.substr(0, 4));
    EXPECT_EQ(file.substr(16, 4), before.substr(16, 4)) << "segment after the failure written";
    EXPECT_FALSE(transaction_open());
  }
}

ssize_t FailingStreamWrite(int, const void *, size_t) {
  errno = EIO;
  return -1;
}

TEST_F(TxnTest, ObjectThatDoesNotReachTheFileFailsTheCommit) {
  OBJECT *obj = obj_create();
  ASSERT_EQ(begin_transaction(64), 0);
  create_obj_segment(1000, obj, 20);
  Segment(0, 4, 'U');
  dset::sys::calls.write = FailingStreamWrite;
  testing::internal::CaptureStderr();
  EXPECT_EQ(end_transaction(fd_), -1);
  testing::internal::GetCapturedStderr();
  dset::sys::calls = dset::sys::RealCalls();
  // An object's bytes go through the same replaceable write call, and its failure must not be
  // lost. With each write failing, the file stays exactly as it was.
  EXPECT_EQ(File(), original_);
  obj_destroy(obj);
}

TEST_F(TxnTest, FailedSyncFailsTheCommit) {
  g_fsync_calls = 0;
  dset::sys::calls.fsync = FailingFsync;
  ASSERT_EQ(begin_transaction(64), 0);
  Segment(0, 4, 'V');
  testing::internal::CaptureStderr();
  EXPECT_EQ(end_transaction(fd_), -1);
  // The file's content is not checked, since the segment may already be in it when the sync fails.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("fsync"), std::string::npos);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(g_fsync_calls, 1);
  EXPECT_FALSE(transaction_open());
}

TEST_F(TxnTest, HeaderWriterZeroesTheSpareWords) {
  DSETHDR header;
  memset(&header, 0, sizeof header);
  header.magic = fmt::kMagic;
  header.nrecords = 5;
  // A nonzero fill, so that the zeros found later can only come from write_dsethdr, which clears
  // the caller's struct as well as the stored words.
  for (int32_t &w : header.spare) w = 0x5a5a5a5a;
  ASSERT_EQ(begin_transaction(DSETHDR_ALLOC), 0);
  write_dsethdr(&header);
  for (int32_t w : header.spare) ASSERT_EQ(w, 0);
  ASSERT_EQ(end_transaction(fd_), 0);
  const std::string file = File();
  EXPECT_EQ(GetWord(file, fmt::kNrecordsOffset), 5u);
  EXPECT_EQ(file.substr(fmt::kSpareOffset, DSETHDR_ALLOC - fmt::kSpareOffset),
            std::string(DSETHDR_ALLOC - fmt::kSpareOffset, '\0'));
  // write_dsethdr bypasses the model, which still holds the original pattern and so shows that
  // nothing past the header block was touched.
  EXPECT_EQ(file.substr(DSETHDR_ALLOC), model_.substr(DSETHDR_ALLOC));
}

TEST_F(TxnTest, BlockThatDoesNotFitTheBufferIsAnAssertion) {
  IBLOCK block{};
  EXPECT_DEATH(
      {
        begin_transaction(IBLOCK_ALLOC - 4);
        write_index_block(0, &block);
      },
      "^Assertion failed: end - start == IBLOCK_ALLOC, file dataset, line [0-9]+\n");
}

// Has no scratch file, since create_dataset must make the file itself; only the system calls need
// restoring.
class CreateTest : public ::testing::Test {
 protected:
  void TearDown() override { dset::sys::calls = dset::sys::RealCalls(); }
  testutil::TempDir dir_;
};

TEST_F(CreateTest, RefusesAnExistingFile) {
  const std::string path = dir_.file("there.dset");
  ASSERT_TRUE(testutil::WriteFile(path, "keep me"));
  EXPECT_EQ(create_dataset(path.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testutil::ReadFile(path), "keep me");
}

TEST_F(CreateTest, FailedCommitLeavesNoFileBehind) {
  const std::string path = dir_.file("new.dset");
  // Creation gets as far as the sync and fails there, so the new file has to be removed again.
  dset::sys::calls.fsync = FailingFsync;
  testing::internal::CaptureStderr();
  EXPECT_EQ(create_dataset(path.c_str()), -1);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  // Through the open as well, with the reason kept.
  EXPECT_EQ(open_dataset(path.c_str(), DS_MODE_CREATE, 0), nullptr);
  testing::internal::GetCapturedStderr();
  // This is the errno of FailingFsync. A file left over from the first attempt would have given
  // EEXIST instead, and removing the new file must not replace the reason.
  EXPECT_EQ(dataset_errno, EIO);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

}  // namespace
