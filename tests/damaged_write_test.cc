// Writers on files whose header is damaged fail cleanly instead of stopping
// the program that links the library.
#include <gtest/gtest.h>

#include <string>

#include "dataset/format.h"
#include "testutil.h"
#include "writer_testutil.h"

namespace {

using writertest::Dataset;
using writertest::MakeAcquisition;
using writertest::Object;

TEST(DamagedWrite, RecordCountBeyondTheIndexChainIsRefused) {
  testutil::TempDir dir;
  const std::string path = dir.file("count.dset");
  ASSERT_TRUE(writertest::BuildDataset(path, 3));
  // One index block holds 64 entries; the header now claims 200 records.
  ASSERT_TRUE(writertest::PatchWord(path, dset::format::kNrecordsOffset, 200));
  const std::string before = testutil::ReadFile(path);

  Dataset ds(path, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  Object obj(MakeAcquisition("new", F_XPS, F_SPECTRUM, 4, 1.0f));
  EXPECT_EQ(write_new_object(ds, obj), -1);
  EXPECT_EQ(dataset_errno, DS_INCONSISTENT);
  EXPECT_EQ(obj->objno, 0);
  ds.Close();
  // Nothing reached the file but, at most, space taken at its end.
  const std::string after = testutil::ReadFile(path);
  ASSERT_GE(after.size(), before.size());
  EXPECT_EQ(after.substr(0, before.size()), before);
}

}  // namespace
