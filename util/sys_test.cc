// The system-call table: the transfer loops, and the store's calls going
// through the table.
#include "util/sys.h"

#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fault_injection.h"
#include "testutil.h"

namespace {

TEST(SysCalls, WriteFullyContinuesPartialWritesAndReportsWhatReachedTheFile) {
  testutil::TempDir dir;
  const std::string path = dir.file("f");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  dset::sys::ScopedCalls restore;
  static int calls;
  calls = 0;
  dset::sys::calls.write = [](int f, const void *b, size_t n) -> ssize_t {
    if (++calls == 1) {
      errno = EINTR;
      return -1;
    }
    if (calls == 4) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(f, b, n > 3 ? 3 : n);  // at most 3 bytes a call
  };
  EXPECT_EQ(dset::sys::WriteFully(fd, "abcdefghij", 10), 6);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(testutil::ReadFile(path), "abcdef");
  calls = 1;
  EXPECT_EQ(dset::sys::WriteFully(fd, "kl", 2), 2);
  ::close(fd);
}

TEST(SysCalls, ReadFullyFailsAtTheEndOfTheFile) {
  testutil::TempDir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(testutil::WriteFile(path, "abc"));
  const int fd = ::open(path.c_str(), O_RDONLY);
  char buf[8];
  errno = 0;
  EXPECT_FALSE(dset::sys::ReadFully(fd, buf, 4));
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  EXPECT_TRUE(dset::sys::ReadFully(fd, buf, 3));
  ::close(fd);
}

// The positioned reads continue interrupted and partial reads, stop at the
// end of the file (PreadFully then fails with EIO), lay the overlay over
// exactly the bytes read at their offset, and never move the descriptor.
TEST(SysCalls, PositionedReadsContinueStopAtTheEndAndPassTheOverlay) {
  testutil::TempDir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(testutil::WriteFile(path, "0123456789"));
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  dset::sys::ScopedCalls restore;
  static int calls;
  calls = 0;
  dset::sys::calls.pread = [](int f, void *b, size_t n, off_t o) -> ssize_t {
    if (++calls == 1) {
      errno = EINTR;
      return -1;
    }
    return ::pread(f, b, n > 3 ? 3 : n, o);  // at most 3 bytes a call
  };
  // The overlay marks what it was handed: offset and count.
  static std::string seen;
  seen.clear();
  struct OverlayReset {
    ~OverlayReset() { dset::sys::read_overlay = nullptr; }
  } reset;
  dset::sys::read_overlay = [](int, off_t offset, char *buffer, size_t count) {
    seen += std::to_string(offset) + "+" + std::to_string(count) + ";";
    buffer[0] = '*';
  };
  const struct {
    off_t offset;
    size_t count;
    ssize_t up_to;  // PreadUpTo's answer
    std::string bytes;
    std::string overlaid;
  } cases[] = {
      {1, 7, 7, "*234567", "1+7;"},
      {6, 8, 4, "*789", "6+4;"},
      {10, 4, 0, "", ""},  // at the end: nothing read, nothing overlaid
      {0, 0, 0, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offset);
    char buf[16] = {};
    seen.clear();
    EXPECT_EQ(dset::sys::PreadUpTo(fd, buf, c.count, c.offset), c.up_to);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(c.up_to)), c.bytes);
    EXPECT_EQ(seen, c.overlaid);
    errno = 0;
    const bool whole = dset::sys::PreadFully(fd, buf, c.count, c.offset);
    EXPECT_EQ(whole, static_cast<size_t>(c.up_to) == c.count);
    if (!whole) {
      EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
  }
  dset::sys::calls.pread = [](int, void *, size_t, off_t) -> ssize_t {
    errno = EBADF;
    return -1;
  };
  char buf[4];
  EXPECT_EQ(dset::sys::PreadUpTo(fd, buf, 4, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(dset::sys::PreadFully(fd, buf, 4, 0));
  ::close(fd);
}

TEST(SysCalls, TheStoreOpensLocksAndSyncsThroughTheTable) {
  testutil::TempDir dir;
  const std::string path = dir.file("x.dset");
  faults::Injector injector;
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_CREATE, 0);
  ASSERT_NE(ds, nullptr);
  EXPECT_GE(injector.count(faults::kOpen), 1);
  EXPECT_GE(injector.count(faults::kFcntlLock), 1);
  // The new file's layout, its name in the directory, the journal's name.
  EXPECT_EQ(injector.count(faults::kFsync), 3);
  close_dataset(ds);
  // A failing open is the open's failure, with its reason.
  injector.FailAt(faults::kOpen, injector.count(faults::kOpen) + 1, EMFILE);
  EXPECT_EQ(open_dataset(path.c_str(), DS_MODE_READ, 0), nullptr);
  EXPECT_EQ(dataset_errno, EMFILE);
}

}  // namespace

namespace {

// A header lock the system refuses fails the store's operation, readers
// and writers alike, and the handle works again once the lock can be had;
// the host program is never ended for it.
TEST(SysCalls, RefusedHeaderLockFailsTheOperationNotTheProcess) {
  testutil::TempDir dir;
  const std::string path = dir.file("lock.dset");
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_CREATE, 0);
  ASSERT_NE(ds, nullptr);
  OBJECT *obj = obj_create();
  ASSERT_EQ(obj_dupe_put_string(obj, AID_region_name, "first"), 0);
  ASSERT_EQ(write_new_object(ds, obj), 0);
  ENTRY_INFO items[4];
  {
    faults::Injector injector;
    injector.FailAt(faults::kFcntlLock, 1, ENOLCK, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_object(ds, 1, 0), nullptr);
    EXPECT_EQ(dataset_errno, ENOLCK);
    EXPECT_EQ(get_index_entries(ds, 1, 4, items), -1);
    EXPECT_EQ(write_new_object(ds, obj), -1);
    EXPECT_EQ(verify_dataset(ds, 0, 0, 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to lock dataset header"), std::string::npos);
  }
  OBJECT *back = read_object(ds, 1, 0);
  EXPECT_NE(back, nullptr);
  obj_destroy(back);
  EXPECT_EQ(get_index_entries(ds, 1, 4, items), 1);
  EXPECT_EQ(verify_dataset(ds, 0, 0, 0), 1);
  obj_destroy(obj);
  close_dataset(ds);
}

}  // namespace
