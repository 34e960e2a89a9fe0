// Version writes and commit failures: what the OBJECT keeps, and that the
// handle's later writes still leave a consistent file.
#include <errno.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Runs `write` with every write of the commit failing.
template <typename Write>
int WithFailingCommit(Write write) {
  dset::store::SetCommitIo(FailingWrite, nullptr);
  testing::internal::CaptureStderr();
  const int rc = write();
  testing::internal::GetCapturedStderr();
  dset::store::SetCommitIo(nullptr, nullptr);
  return rc;
}

TEST(VersionCommit, FailedCommitKeepsTheVersionItGave) {
  testutil::TempDir dir;
  Dataset ds(dir.file("commit.dset"), DS_MODE_CREATE);
  ASSERT_TRUE(ds);
  Object record(MakeAcquisition("r", F_XPS, F_SPECTRUM, 4));
  ASSERT_EQ(write_new_object(ds, record), 0);

  Object version(MakeAcquisition("v", F_XPS, F_SPECTRUM, 4));
  version->objno = record->objno;
  version->version = 3;
  EXPECT_EQ(WithFailingCommit([&] { return write_new_raw_version(ds, version); }), -1);
  EXPECT_EQ(version->version, 4);

  // A failure before the commit puts it back.
  version->objno = 99;
  EXPECT_EQ(write_new_raw_version(ds, version), -1);
  EXPECT_EQ(version->version, 4);
}

// After a failed commit the handle writes on what the file holds, not on
// the entry, block or offsets that never reached it.
class AfterFailedCommit : public testing::Test {
 protected:
  // The file's storage report and record `record`'s newest version, read
  // through a new handle, must match `expected`.
  void ExpectFileHolds(int record, OBJECT *expected) {
    ds_.reset();
    Dataset fresh(path_, DS_MODE_READ);
    ASSERT_TRUE(fresh);
    const writertest::Report report = writertest::RunReport(fresh);
    EXPECT_EQ(report.result, 1) << report.out;
    Object back(read_object(fresh, record, 1));
    ASSERT_NE(back.get(), nullptr) << "record " << record;
    EXPECT_EQ(writertest::EncodeObject(back), writertest::EncodeObject(expected));
  }

  testutil::TempDir dir_;
  std::string path_ = dir_.file("retry.dset");
  std::unique_ptr<Dataset> ds_;
};

TEST_F(AfterFailedCommit, NewRecordNeedingANewIndexBlock) {
  ds_ = std::make_unique<Dataset>(path_, DS_MODE_CREATE);
  ASSERT_TRUE(*ds_);
  ASSERT_EQ(writertest::WriteRecords(*ds_, 64), 64);
  Object lost(MakeAcquisition("lost", F_XPS, F_SPECTRUM, 4));
  EXPECT_EQ(WithFailingCommit([&] { return write_new_object(*ds_, lost); }), -1);

  Object again(MakeAcquisition("again", F_XPS, F_SPECTRUM, 4));
  ASSERT_EQ(write_new_object(*ds_, again), 0);
  EXPECT_EQ(again->objno, 65);
  ExpectFileHolds(65, again);
}

TEST_F(AfterFailedCommit, ProcessedVersion) {
  ds_ = std::make_unique<Dataset>(path_, DS_MODE_CREATE);
  ASSERT_TRUE(*ds_);
  ASSERT_EQ(writertest::WriteRecords(*ds_, 2), 2);
  ASSERT_TRUE(ds_->Reopen(DS_MODE_WRITE));
  // The second processed version frees the first one's space, which the
  // failed write then takes whole.
  for (int i = 0; i < 2; ++i) {
    Object processed(MakeAcquisition("processed", F_XPS, F_SPECTRUM, 8));
    processed->objno = 1;
    ASSERT_EQ(write_new_processed_version(*ds_, processed), 0);
  }
  Object lost(MakeAcquisition("lost", F_XPS, F_SPECTRUM, 8));
  lost->objno = 1;
  EXPECT_EQ(WithFailingCommit([&] { return write_new_processed_version(*ds_, lost); }), -1);

  Object again(MakeAcquisition("again", F_XPS, F_SPECTRUM, 12));
  again->objno = 1;
  ASSERT_EQ(write_new_processed_version(*ds_, again), 0);
  ExpectFileHolds(1, again);
}

TEST_F(AfterFailedCommit, Reset) {
  ds_ = std::make_unique<Dataset>(path_, DS_MODE_CREATE);
  ASSERT_TRUE(*ds_);
  ASSERT_EQ(writertest::WriteRecords(*ds_, 1), 1);
  ASSERT_TRUE(ds_->Reopen(DS_MODE_WRITE));
  Object first(MakeAcquisition("first", F_XPS, F_SPECTRUM, 8));
  first->objno = 1;
  ASSERT_EQ(write_new_processed_version(*ds_, first), 0);
  const IENTRY entry = writertest::ReadEntry(*ds_, 1);
  const int32_t processed_size = writertest::ReadLength(*ds_, entry.newest) + 4;
  EXPECT_EQ(WithFailingCommit([&] { return reset_object(*ds_, 1); }), -1);

  // The processed version is still the file's newest: replacing it gives
  // its space back.
  Object again(MakeAcquisition("again", F_XPS, F_SPECTRUM, 12));
  again->objno = 1;
  ASSERT_EQ(write_new_processed_version(*ds_, again), 0);
  EXPECT_EQ(writertest::FreeBlocks(*ds_),
            (std::vector<std::pair<int32_t, int32_t>>{{entry.newest, processed_size}}));
  ExpectFileHolds(1, again);
}

}  // namespace
