// What a version write leaves in the OBJECT when its commit fails.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "dataset/dataset_int.h"
#include "testutil.h"
#include "writer_testutil.h"

namespace {

using writertest::Dataset;
using writertest::MakeAcquisition;
using writertest::Object;

ssize_t FailingWrite(int, const void *, size_t) {
  errno = EIO;
  return -1;
}

TEST(VersionCommit, FailedCommitKeepsTheVersionItGave) {
  testutil::TempDir dir;
  Dataset ds(dir.file("commit.dset"), DS_MODE_CREATE);
  ASSERT_TRUE(ds);
  Object record(MakeAcquisition("r", 3, 0, 4));
  ASSERT_EQ(write_new_object(ds, record), 0);

  Object version(MakeAcquisition("v", 3, 0, 4));
  version->objno = record->objno;
  version->version = 3;
  dset::store::SetCommitIo(FailingWrite, nullptr);
  testing::internal::CaptureStderr();
  const int rc = write_new_raw_version(ds, version);
  testing::internal::GetCapturedStderr();
  dset::store::SetCommitIo(nullptr, nullptr);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(version->version, 4);

  // A failure before the commit puts it back.
  version->objno = 99;
  EXPECT_EQ(write_new_raw_version(ds, version), -1);
  EXPECT_EQ(version->version, 4);
}

}  // namespace
