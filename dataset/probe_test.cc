// is_dataset_file and dataset_lock_holder: what they answer, and that they
// never give back a lock of a file this process holds open.
#include <dset/probe.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dataset_testutil.h"

namespace {

using dstest::CreateEmpty;
using dstest::HoldingChild;
using dstest::RunInChild;

TEST(IsDatasetFile, AnswersFromTheFirstWord) {
  testutil::TempDir dir;
  const std::string d = dir.path();
  ASSERT_TRUE(CreateEmpty(d + "/real.dset"));
  ASSERT_TRUE(testutil::WriteFile(d + "/empty.dset", ""));
  ASSERT_TRUE(testutil::WriteFile(d + "/short.dset", std::string("\0\0", 2)));
  // The magic number in the wrong byte order.
  ASSERT_TRUE(testutil::WriteFile(d + "/swapped.dset", std::string("\x01\xDE\0\0", 4)));
  ASSERT_TRUE(testutil::WriteFile(d + "/text.txt", "hello, world\n"));
  ASSERT_EQ(mkdir((d + "/dir.dset").c_str(), 0700), 0);
  const struct {
    const char *name;
    int answer;
  } cases[] = {{"real.dset", 1},    {"empty.dset", 0}, {"short.dset", 0},
               {"swapped.dset", 0}, {"text.txt", 0},   {"dir.dset", 0}};
  for (const auto &c : cases) EXPECT_EQ(is_dataset_file((d + "/" + c.name).c_str()), c.answer) << c.name;

  dataset_errno = 0;
  EXPECT_EQ(is_dataset_file((d + "/missing.dset").c_str()), -1);
  EXPECT_EQ(dataset_errno, ENOENT);
  EXPECT_EQ(is_dataset_file(nullptr), -1);
  EXPECT_EQ(dataset_errno, EINVAL);
  // Taken as given: the store would append ".dset" to "real", this does not.
  EXPECT_EQ(is_dataset_file((d + "/real").c_str()), -1);
}

TEST(IsDatasetFile, UnreadableFileIsAnErrorNotAnAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
  testutil::TempDir dir;
  const std::string path = dir.path() + "/private.dset";
  ASSERT_TRUE(CreateEmpty(path));
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const int rc = RunInChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 9;
    dataset_errno = 0;
    return is_dataset_file(path.c_str()) == -1 && dataset_errno == EACCES ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(DatasetLockHolder, NamesTheOtherProcessThatBlocksTheMode) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/held.dset";
  ASSERT_TRUE(CreateEmpty(path));
  EXPECT_EQ(dataset_lock_holder(path.c_str(), DS_MODE_READ), 0);
  EXPECT_EQ(dataset_lock_holder(path.c_str(), DS_MODE_WRITE), 0);
  {
    HoldingChild reader(path, DS_MODE_READ);
    ASSERT_TRUE(reader.opened());
    EXPECT_EQ(dataset_lock_holder(path.c_str(), DS_MODE_READ), 0);  // readers share
    const pid_t holder = dataset_lock_holder(path.c_str(), DS_MODE_WRITE);
    EXPECT_GT(holder, 0);
    EXPECT_NE(holder, getpid());
  }
  {
    HoldingChild writer(path, DS_MODE_WRITE);
    ASSERT_TRUE(writer.opened());
    EXPECT_GT(dataset_lock_holder(path.c_str(), DS_MODE_READ), 0);
    EXPECT_GT(dataset_lock_holder(path.c_str(), DS_MODE_WRITE), 0);
  }
  EXPECT_EQ(dataset_lock_holder(path.c_str(), DS_MODE_WRITE), 0);

  const int modes[] = {0, DS_MODE_CREATE, 7};
  for (int mode : modes) {
    EXPECT_EQ(dataset_lock_holder(path.c_str(), mode), -1) << mode;
    EXPECT_EQ(dataset_errno, EINVAL);
  }
  EXPECT_EQ(dataset_lock_holder((dir.path() + "/missing.dset").c_str(), DS_MODE_READ), -1);
  EXPECT_EQ(dataset_errno, ENOENT);
}

// Record locks belong to the process: a probe that opened and closed a
// descriptor of its own would give back the handle's open lock, and another
// process could then open the file for writing under the reader.
TEST(DatasetProbes, KeepTheLocksOfAFileThisProcessHoldsOpen) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/mine.dset";
  ASSERT_TRUE(CreateEmpty(path));
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_WRITE, UNKNOWN_FIELDS_KEEP);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(is_dataset_file(path.c_str()), 1);
  EXPECT_EQ(dataset_lock_holder(path.c_str(), DS_MODE_WRITE), 0);  // its own lock
  const pid_t me = getpid();
  const int rc = RunInChild([&] { return dataset_lock_holder(path.c_str(), DS_MODE_READ) == me ? 0 : 1; });
  EXPECT_EQ(rc, 0) << "the parent's open lock was given back";
  close_dataset(ds);
}

}  // namespace
