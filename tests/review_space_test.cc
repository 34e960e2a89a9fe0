// Free space over long sequences of writes and resets: the cache must keep
// naming free blocks of their true size, whatever stale offsets its empty
// entries still hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dataset/dataset_int.h"
#include "dataset/format.h"
#include "testutil.h"
#include "writer_testutil.h"

namespace {

using writertest::Dataset;
using writertest::MakeAcquisition;
using writertest::Object;
using writertest::ReadEntry;
using writertest::ReadHeader;
using writertest::RunReport;

class SpaceTest : public testing::Test {
 protected:
  void SetUp() override {
    {
      Dataset create(path_, DS_MODE_CREATE);
      ASSERT_TRUE(create);
    }
    ds_ = std::make_unique<Dataset>(path_, DS_MODE_WRITE);
    ASSERT_TRUE(*ds_);
  }
  DATASET *ds() const { return ds_->get(); }

  int AddRecord() {
    Object obj(MakeAcquisition("rec", F_XPS, F_SPECTRUM, 4));
    EXPECT_EQ(write_new_object(ds(), obj), 0);
    return obj->objno;
  }
  // A processed version of `record` taking `bytes` of the file (length
  // word included); -1 when no OBJECT of the builder has that size.
  int AddProcessed(int record, int32_t bytes) {
    for (int n = 0; n < 4096; ++n) {
      Object obj(MakeAcquisition("p", F_XPS, F_SPECTRUM, n));
      if (obj_calculate_xdr_size(obj) + 4 != bytes) continue;
      obj->objno = record;
      return write_new_processed_version(ds(), obj);
    }
    ADD_FAILURE() << "no OBJECT of " << bytes << " bytes";
    return -1;
  }

  testutil::TempDir dir_;
  std::string path_ = dir_.file("space.dset");
  std::unique_ptr<Dataset> ds_;
};

TEST_F(SpaceTest, MergesUpdateTheCacheEntryInUseNotAStaleOne) {
  constexpr int32_t kT = 100;  // bytes of each processed version
  for (int r = 1; r <= 5; ++r) ASSERT_EQ(AddRecord(), r);
  // Processed versions p1..p5 side by side at the end of the file.
  for (int r = 1; r <= 5; ++r) ASSERT_EQ(AddProcessed(r, kT), 0);
  const int32_t p1 = ReadEntry(ds(), 1).newest;
  const int32_t p2 = ReadEntry(ds(), 2).newest;
  ASSERT_EQ(ReadEntry(ds(), 5).newest, p1 + 4 * kT);

  ASSERT_EQ(reset_object(ds(), 2), 0);  // p2 free: cache entry 0
  ASSERT_EQ(reset_object(ds(), 4), 0);  // p4 free: cache entry 1
  ASSERT_EQ(AddProcessed(2, kT), 0);    // takes all of p2: entry 0 empty, still at p2
  ASSERT_EQ(ReadEntry(ds(), 2).newest, p2);
  ASSERT_EQ(reset_object(ds(), 3), 0);  // p3 joins p4: entry 1 moves to p3
  ASSERT_EQ(reset_object(ds(), 2), 0);  // p2 joins them: entry 1 moves to p2
  ASSERT_EQ(reset_object(ds(), 1), 0);  // p1 joins them: the entry naming p2 moves to p1
  DSETHDR h = ReadHeader(ds());
  int live = 0;
  for (const FREE_CACHE &c : h.cache) {
    if (c.size == 0) continue;
    ++live;
    EXPECT_EQ(c.offset, p1);
    EXPECT_EQ(c.size, 4 * kT);
  }
  EXPECT_EQ(live, 1);
  writertest::Report r = RunReport(ds());
  ASSERT_EQ(r.result, 1) << r.out;

  // Using the cache afterwards finds only free space.
  ASSERT_EQ(AddProcessed(1, 4 * kT - 24), 0);  // leaves 24 bytes cached at p1
  ASSERT_EQ(AddProcessed(3, kT), 0);           // too big for them: the file grows
  r = RunReport(ds());
  EXPECT_EQ(r.result, 1) << r.out;
}

TEST_F(SpaceTest, RecordTooLargeForAnyFileIsRefusedBeforeSpaceIsTaken) {
  // A char array claiming enough elements for an encoding of 2147483644
  // bytes: with its length word the record would need 2^31 bytes. Only the
  // count is looked at before the write is refused, so a small block does.
  Object obj(obj_create());
  ASSERT_NE(obj.get(), nullptr);
  ASSERT_EQ(obj_dupe_put_string(obj, writertest::kRegionName, "x"), 0);
  FIELD *field = get_field(obj, writertest::kRegionName);
  ASSERT_NE(field, nullptr);
  const int32_t saved = field->count;
  field->count = 0;
  const int32_t base = obj_calculate_xdr_size(obj);
  field->count = (2147483644 - base) / 4;
  ASSERT_EQ(obj_calculate_xdr_size(obj), 2147483644);

  const std::string before = testutil::ReadFile(path_);
  EXPECT_EQ(write_new_object(ds(), obj), -1);
  field->count = saved;
  EXPECT_EQ(obj->objno, 0);
  EXPECT_EQ(testutil::ReadFile(path_), before);
  EXPECT_EQ(RunReport(ds()).result, 1);
}

}  // namespace
