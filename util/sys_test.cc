// The system-call table: the transfer loops, and the store's calls going
// through the table.
#include "util/sys.h"

#include <dset/dataset.h>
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

TEST(SysCalls, TheStoreOpensLocksAndSyncsThroughTheTable) {
  testutil::TempDir dir;
  const std::string path = dir.file("x.dset");
  faults::Injector injector;
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_CREATE, 0);
  ASSERT_NE(ds, nullptr);
  EXPECT_GE(injector.count(faults::kOpen), 1);
  EXPECT_GE(injector.count(faults::kFcntlLock), 1);
  EXPECT_EQ(injector.count(faults::kFsync), 1);  // the new file's layout
  close_dataset(ds);
  // A failing open is the open's failure, with its reason.
  injector.FailAt(faults::kOpen, injector.count(faults::kOpen) + 1, EMFILE);
  EXPECT_EQ(open_dataset(path.c_str(), DS_MODE_READ, 0), nullptr);
  EXPECT_EQ(dataset_errno, EMFILE);
}

}  // namespace
