// The buffered file XDR stream: windows, buffer loads and flushes, failures.
// Transfers go through a seam over read(2)/write(2) so that the tests can
// count calls and inject interrupted, short and failing transfers.
#include <arpa/inet.h>
#include <dset/xdr_file.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"
#include "util/sys.h"
#include "xdr/xdr_file_int.h"

namespace {

// What the seam saw, and what it should do to the next calls.
struct IoLog {
  std::vector<size_t> reads;  // sizes asked for, one per call
  std::vector<size_t> writes;
  int eintr_reads = 0;  // the next n reads fail with EINTR
  int eintr_writes = 0;
  bool short_transfers = false;  // move at most half of what is asked (at least 1)
  bool fail_writes = false;      // writes fail with EIO
  long write_budget = -1;        // bytes writes may still move before failing (-1: no limit)
};
IoLog g_io;

size_t Shorten(size_t count) { return g_io.short_transfers && count > 1 ? count / 2 : count; }

ssize_t LoggedRead(int fd, void *buffer, size_t count) {
  g_io.reads.push_back(count);
  if (g_io.eintr_reads > 0) {
    --g_io.eintr_reads;
    errno = EINTR;
    return -1;
  }
  return ::read(fd, buffer, Shorten(count));
}

ssize_t LoggedWrite(int fd, const void *buffer, size_t count) {
  g_io.writes.push_back(count);
  if (g_io.eintr_writes > 0) {
    --g_io.eintr_writes;
    errno = EINTR;
    return -1;
  }
  if (g_io.fail_writes || g_io.write_budget == 0) {
    errno = EIO;
    return -1;
  }
  size_t n = Shorten(count);
  if (g_io.write_budget > 0) {
    n = std::min(n, static_cast<size_t>(g_io.write_budget));
    g_io.write_budget -= static_cast<long>(n);
  }
  return ::write(fd, buffer, n);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>((k * 7 + k / 251) & 0xff);
  return s;
}

class XdrFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_io = IoLog{};
    dset::sys::calls.read = LoggedRead;
    dset::sys::calls.write = LoggedWrite;
  }
  void TearDown() override {
    dset::sys::calls = dset::sys::RealCalls();
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens a file holding `bytes` (read-write), with the offset at `offset`.
  int Open(const std::string &bytes, off_t offset = 0) {
    path_ = dir_.file("data");
    EXPECT_TRUE(testutil::WriteFile(path_, bytes));
    fd_ = ::open(path_.c_str(), O_RDWR);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::lseek(fd_, offset, SEEK_SET), offset);
    return fd_;
  }

  std::string Contents() const { return testutil::ReadFile(path_); }

  testutil::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(XdrFileTest, CreateAcceptsOnlyWindowsOfWholeUnits) {
  const int fd = Open("");
  const struct {
    int32_t length;
    bool ok;
  } cases[] = {{6, false}, {8, true}, {0, true}, {-4, false}, {3, false}, {0x100004, true}};
  for (const auto &c : cases) {
    for (const xdr_op op : {XDR_ENCODE, XDR_DECODE}) {
      SCOPED_TRACE(testing::Message() << "length " << c.length << " op " << op);
      XDR x;
      std::memset(&x, 0, sizeof x);
      ASSERT_EQ(xdrfile_create(&x, fd, c.length, 0, op), c.ok ? TRUE : FALSE);
      if (c.ok) {
        EXPECT_EQ(x.x_handy, XDRFILE_TAG);
        EXPECT_EQ(x.x_base, nullptr);
        EXPECT_EQ(x.x_op, op);
        XDR_DESTROY(&x);
      } else {
        EXPECT_EQ(x.x_private, nullptr);  // nothing was set up
      }
    }
  }
  EXPECT_TRUE(g_io.writes.empty());
}

TEST_F(XdrFileTest, UnknownFieldResponseOnlyFromFileStreams) {
  const int fd = Open("");
  XDR file;
  ASSERT_TRUE(xdrfile_create(&file, fd, 8, 2, XDR_DECODE));
  EXPECT_EQ(xdrfile_unknown_field_response(&file), 2);
  XDR_DESTROY(&file);

  char buffer[16];
  XDR mem;
  xdrmem_create(&mem, buffer, sizeof buffer, XDR_DECODE);
  EXPECT_EQ(xdrfile_unknown_field_response(&mem), 0);
  // A memory stream whose byte count happens to equal the tag is still not a
  // file stream.
  mem.x_handy = XDRFILE_TAG;
  EXPECT_EQ(xdrfile_unknown_field_response(&mem), 0);
}

TEST_F(XdrFileTest, SmallWindowIsReadWithOneCall) {
  // An OBJECT with no fields: objno 3, version 0, reserved, two terminators.
  const std::string bytes("\0\0\0\3\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
  const int fd = Open(bytes + "trailing bytes that are not read");
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, 20, 0, XDR_DECODE));
  int32_t words[5];
  for (auto &w : words) ASSERT_TRUE(xdr_int(&x, &w));
  EXPECT_EQ(words[0], 3);
  EXPECT_EQ(xdr_getpos(&x), 20u);
  int32_t more;
  EXPECT_FALSE(xdr_int(&x, &more));  // end of the window
  XDR_DESTROY(&x);
  EXPECT_EQ(g_io.reads, std::vector<size_t>{20});
  EXPECT_TRUE(g_io.writes.empty());  // destroying a decode stream writes nothing
}

TEST_F(XdrFileTest, WindowLargerThanBufferIsReadInLoads) {
  const size_t length = 0x100004;
  const std::string data = Pattern(length + 100);
  const int fd = Open(data, 40);  // the window starts at offset 40
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, length, 0, XDR_DECODE));
  // A byte run that ends 4 bytes short of the first load, then two longs:
  // the second one comes from the second load.
  std::string got(length - 8, '\0');
  ASSERT_TRUE(xdr_opaque(&x, got.data(), static_cast<u_int>(got.size())));
  uint32_t a, b;
  ASSERT_TRUE(xdr_u_int(&x, &a));
  EXPECT_EQ(xdr_getpos(&x), length - 4);
  ASSERT_TRUE(xdr_u_int(&x, &b));
  EXPECT_EQ(xdr_getpos(&x), length);
  EXPECT_FALSE(xdr_u_int(&x, &b));
  XDR_DESTROY(&x);
  EXPECT_EQ(got, data.substr(40, length - 8));
  uint32_t want;
  std::memcpy(&want, data.data() + 40 + length - 4, 4);
  EXPECT_EQ(b, ntohl(want));
  EXPECT_EQ(g_io.reads, (std::vector<size_t>{0x100000, 4}));
}

TEST_F(XdrFileTest, ByteRunCrossingBufferBoundaryIsCopiedWhole) {
  const size_t length = 0x100000 + 64;
  const std::string data = Pattern(length);
  const int fd = Open(data);
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, length, 0, XDR_DECODE));
  std::string head(0x100000 - 32, '\0');
  std::string run(64, '\0');
  ASSERT_TRUE(xdr_getbytes(&x, head.data(), static_cast<u_int>(head.size())));
  ASSERT_TRUE(xdr_getbytes(&x, run.data(), 64));
  // More than what is left is refused before anything moves.
  char rest[64];
  EXPECT_FALSE(xdr_getbytes(&x, rest, 36));
  EXPECT_EQ(xdr_getpos(&x), 0x100000u + 32);
  ASSERT_TRUE(xdr_getbytes(&x, rest, 32));
  XDR_DESTROY(&x);
  EXPECT_EQ(run, data.substr(0x100000 - 32, 64));
  EXPECT_EQ(std::string(rest, 32), data.substr(length - 32));
}

TEST_F(XdrFileTest, EncodedBytesMatchTheMemoryStream) {
  // The same primitives into a memory stream and a file stream.
  auto code = [](XDR *x) {
    int i = -2;
    u_int u = 0xfedcba98u;
    long l = -7;
    double d = 284.5;
    float f = 1.5f;
    char c = static_cast<char>(0xe9);
    char text[3] = {'a', 'b', 'c'};
    return xdr_int(x, &i) && xdr_u_int(x, &u) && xdr_long(x, &l) && xdr_double(x, &d) &&
           xdr_float(x, &f) && xdr_char(x, &c) && xdr_opaque(x, text, 3);
  };
  char mem_bytes[64];
  XDR mem;
  xdrmem_create(&mem, mem_bytes, sizeof mem_bytes, XDR_ENCODE);
  ASSERT_TRUE(code(&mem));
  const u_int n = xdr_getpos(&mem);
  ASSERT_EQ(n, 32u);

  const int fd = Open("");
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, static_cast<int32_t>(n), 0, XDR_ENCODE));
  ASSERT_TRUE(code(&x));
  EXPECT_EQ(xdr_getpos(&x), n);
  EXPECT_TRUE(g_io.writes.empty());  // all of it still buffered
  XDR_DESTROY(&x);
  EXPECT_EQ(g_io.writes, std::vector<size_t>{n});
  EXPECT_EQ(Contents(), std::string(mem_bytes, n));

  // And it decodes back to the same values.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  ASSERT_TRUE(xdrfile_create(&x, fd, static_cast<int32_t>(n), 0, XDR_DECODE));
  int i;
  u_int u;
  long l;
  double d;
  ASSERT_TRUE(xdr_int(&x, &i) && xdr_u_int(&x, &u) && xdr_long(&x, &l) && xdr_double(&x, &d));
  EXPECT_EQ(i, -2);
  EXPECT_EQ(u, 0xfedcba98u);
  EXPECT_EQ(static_cast<int32_t>(l), -7);
  EXPECT_EQ(d, 284.5);
  XDR_DESTROY(&x);
}

TEST_F(XdrFileTest, LongsMoveExactlyFourBytes) {
  const int fd = Open("");
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, 8, 0, XDR_ENCODE));
  const long wide = 0x123456789abcdef0L;
  ASSERT_TRUE(XDR_PUTLONG(&x, &wide));
  EXPECT_EQ(xdr_getpos(&x), 4u);
  const long minus_one = -1;
  ASSERT_TRUE(XDR_PUTLONG(&x, &minus_one));
  XDR_DESTROY(&x);
  EXPECT_EQ(Contents(), std::string("\x9a\xbc\xde\xf0\xff\xff\xff\xff", 8));
}

TEST_F(XdrFileTest, EncodingWindowCrossingBufferIsWrittenInPieces) {
  const size_t length = 0x100000 + 8;
  const std::string data = Pattern(length);
  const int fd = Open("header", 6);
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, length, 0, XDR_ENCODE));
  // Runs that do not line up with the buffer's end.
  size_t done = 0;
  for (const size_t piece : {size_t{1000}, size_t{0x100000 - 1004}, size_t{12}}) {
    ASSERT_TRUE(xdr_putbytes(&x, data.data() + done, static_cast<u_int>(piece)));
    done += piece;
  }
  EXPECT_EQ(xdr_getpos(&x), 0x100000u + 8);
  EXPECT_EQ(g_io.writes, std::vector<size_t>{0x100000});
  XDR_DESTROY(&x);
  EXPECT_EQ(g_io.writes, (std::vector<size_t>{0x100000, 8}));
  EXPECT_EQ(Contents(), "header" + data);
}

TEST_F(XdrFileTest, WritingPastTheWindowFailsAndKeepsWhatFits) {
  const int fd = Open("");
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, 8, 0, XDR_ENCODE));
  int v = 1;
  ASSERT_TRUE(xdr_int(&x, &v));
  char run[8] = {'w', 'x', 'y', 'z', 'q', 'q', 'q', 'q'};
  EXPECT_FALSE(xdr_putbytes(&x, run, 8));  // refused whole: only 4 bytes left
  EXPECT_EQ(xdr_getpos(&x), 4u);
  ASSERT_TRUE(xdr_putbytes(&x, run, 4));
  v = 2;
  EXPECT_FALSE(xdr_int(&x, &v));  // the window is full
  EXPECT_FALSE(xdr_putbytes(&x, run, 1));
  EXPECT_EQ(xdr_getpos(&x), 8u);
  XDR_DESTROY(&x);
  EXPECT_EQ(Contents(), std::string("\0\0\0\1wxyz", 8));
}

TEST_F(XdrFileTest, LengthNotMultipleOfFourInTheFileEndsTheRead) {
  // The window promises 8 bytes but the file ends after 6.
  const int fd = Open(std::string("\0\0\0\5\0\0", 6));
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, 8, 0, XDR_DECODE));
  int v;
  EXPECT_FALSE(xdr_int(&x, &v));
  XDR_DESTROY(&x);
}

TEST_F(XdrFileTest, UnitsOutOfStepAreRefused) {
  const int fd = Open(Pattern(16));
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, 16, 0, XDR_DECODE));
  char two[2];
  ASSERT_TRUE(xdr_getbytes(&x, two, 2));
  int v;
  EXPECT_FALSE(xdr_int(&x, &v));
  XDR_DESTROY(&x);

  ASSERT_TRUE(xdrfile_create(&x, fd, 16, 0, XDR_ENCODE));
  ASSERT_TRUE(xdr_putbytes(&x, two, 2));
  EXPECT_FALSE(xdr_int(&x, &v));
  XDR_DESTROY(&x);
}

TEST_F(XdrFileTest, SetPositionAndInlineAreNotSupported) {
  const int fd = Open(Pattern(16));
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, 16, 0, XDR_DECODE));
  int v;
  ASSERT_TRUE(xdr_int(&x, &v));
  EXPECT_FALSE(xdr_setpos(&x, 0));
  EXPECT_EQ(xdr_getpos(&x), 4u);
  EXPECT_EQ(xdr_inline(&x, 4), nullptr);
  ASSERT_NE(x.x_ops->x_control, nullptr);
  EXPECT_FALSE(x.x_ops->x_control(&x, 0, nullptr));
  XDR_DESTROY(&x);
}

TEST_F(XdrFileTest, InterruptedTransfersAreRepeated) {
  const std::string data = Pattern(12);
  const int fd = Open(data);
  g_io.eintr_reads = 2;
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, 12, 0, XDR_DECODE));
  uint32_t v;
  ASSERT_TRUE(xdr_u_int(&x, &v));
  uint32_t want;
  std::memcpy(&want, data.data(), 4);
  EXPECT_EQ(v, ntohl(want));
  XDR_DESTROY(&x);
  EXPECT_EQ(g_io.reads, (std::vector<size_t>{12, 12, 12}));

  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  g_io.eintr_writes = 1;
  ASSERT_TRUE(xdrfile_create(&x, fd, 4, 0, XDR_ENCODE));
  v = 0x01020304;
  ASSERT_TRUE(xdr_u_int(&x, &v));
  XDR_DESTROY(&x);
  EXPECT_EQ(g_io.writes, (std::vector<size_t>{4, 4}));
  EXPECT_EQ(Contents().substr(0, 4), "\x01\x02\x03\x04");
}

TEST_F(XdrFileTest, PartialTransfersAreContinued) {
  const std::string data = Pattern(64);
  const int fd = Open(data);
  g_io.short_transfers = true;
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, 64, 0, XDR_DECODE));
  std::string got(64, '\0');
  ASSERT_TRUE(xdr_getbytes(&x, got.data(), 64));
  XDR_DESTROY(&x);
  EXPECT_EQ(got, data);

  const std::string out = Pattern(32).substr(0, 32);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  ASSERT_TRUE(xdrfile_create(&x, fd, 32, 0, XDR_ENCODE));
  ASSERT_TRUE(xdr_putbytes(&x, out.data(), 32));
  XDR_DESTROY(&x);
  EXPECT_EQ(Contents().substr(0, 32), out);
}

TEST_F(XdrFileTest, FailedFinalFlushWarns) {
  const int fd = Open("");
  g_io.fail_writes = true;
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, 4, 0, XDR_ENCODE));
  int v = 9;
  ASSERT_TRUE(xdr_int(&x, &v));
  testing::internal::CaptureStderr();
  XDR_DESTROY(&x);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: error at line 726 in file: xdr_file\n");
  EXPECT_EQ(Contents(), "");
}

TEST_F(XdrFileTest, FailedFlushFailsThePutThatNeedsRoom) {
  const size_t length = 0x100000 + 4;
  const int fd = Open("");
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, length, 0, XDR_ENCODE));
  const std::string data = Pattern(0x100000);
  ASSERT_TRUE(xdr_putbytes(&x, data.data(), 0x100000));
  g_io.fail_writes = true;
  int v = 1;
  EXPECT_FALSE(xdr_int(&x, &v));
  testing::internal::CaptureStderr();
  XDR_DESTROY(&x);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: error at line 726 in file: xdr_file\n");
}

// A flush that wrote part of the buffer and then failed ends the stream's
// output: neither a later put nor destroy sends the buffer again from the
// moved offset, so nothing is written outside the bytes already placed,
// and the position counts exactly those.
TEST_F(XdrFileTest, FlushFailingPartWayIsNeverResent) {
  const off_t start = 1024;
  const std::string before(start + 0x300000, '\xAA');
  const int fd = Open(before, start);
  const int32_t length = 0x100000 + 8;  // more than one buffer
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, length, 0, XDR_ENCODE));
  const std::string data = Pattern(0x100000);
  ASSERT_TRUE(xdr_putbytes(&x, data.data(), 0x100000));  // fills the buffer
  g_io.write_budget = 4096;
  int v = 1;
  EXPECT_FALSE(xdr_int(&x, &v));  // needs room: the flush stops after 4096 bytes
  EXPECT_EQ(xdr_getpos(&x), 4096u);
  EXPECT_FALSE(xdr_int(&x, &v));  // no second attempt
  g_io.write_budget = -1;         // even with the disk healthy again
  testing::internal::CaptureStderr();
  XDR_DESTROY(&x);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: error at line 726 in file: xdr_file\n");
  const std::string after = Contents();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.compare(start, 4096, data, 0, 4096), 0);
  EXPECT_TRUE(
      after.compare(start + 4096, std::string::npos, before, start + 4096, std::string::npos) == 0)
      << "bytes after the part written were overwritten";
}

TEST_F(XdrFileTest, BytesLeftFollowsTheWindowAndMemoryBuffers) {
  const int fd = Open(Pattern(32));
  XDR x;
  ASSERT_TRUE(xdrfile_create(&x, fd, 24, 0, XDR_DECODE));
  EXPECT_EQ(dset::xdr::BytesLeft(&x), 24);
  int v;
  ASSERT_TRUE(xdr_int(&x, &v));
  EXPECT_EQ(dset::xdr::BytesLeft(&x), 20);
  XDR_DESTROY(&x);

  alignas(4) char buffer[17] = {};
  for (char *base : {buffer, buffer + 1}) {  // aligned and unaligned memory streams
    XDR mem;
    xdrmem_create(&mem, base, 16, XDR_DECODE);
    ASSERT_TRUE(xdr_int(&mem, &v));
    EXPECT_EQ(dset::xdr::BytesLeft(&mem), 12);
  }
}

}  // namespace
