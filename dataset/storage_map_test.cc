// The storage map through its public calls: the regions and their gaps,
// the rows with both versions, findings, carving of records that nothing
// refers to (also in a file the store refuses), and a lying record count
// on a file with a hole that adds nothing to the map.
#include <dset/storage_map.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "writer_testutil.h"

namespace {

using writertest::Dataset;
using writertest::MakeAcquisition;
using writertest::Object;

// Owns one map for a scope. The destructor frees it also when a failed ASSERT returns from the
// test early, so tests make a map and then check map.map for null before using the arrow.
struct MapOwner {
  DSET_STORAGE_MAP *map;
  explicit MapOwner(DSET_STORAGE_MAP *m) : map(m) {}
  ~MapOwner() { dataset_free_storage_map(map); }
  DSET_STORAGE_MAP *operator->() const { return map; }
};

class StorageMapTest : public testing::Test {
 protected:
  // Builds a new file with records r1, r2 and so on and returns its path, with its handle closed.
  // With processed set, the file is reopened for writing and record 1 gets a second version, so
  // Write(3, true) leaves three records but four stored versions.
  std::string Write(int records, bool processed) {
    const std::string path = dir_.file("f" + std::to_string(++n_) + ".dset");
    Dataset ds(path, DS_MODE_CREATE);
    for (int r = 1; r <= records; ++r) {
      Object obj(MakeAcquisition((std::string(1, 'r') += std::to_string(r)).c_str(), F_XPS, F_SPECTRUM, r));
      EXPECT_EQ(write_new_object(ds, obj), 0);
    }
    ds.Close();
    if (processed) {
      Dataset w(path, DS_MODE_WRITE);
      Object obj(MakeAcquisition("r1", F_XPS, F_SPECTRUM, 7));
      // Ties the new version to the record written first, the one the tests find at rows[0].
      obj->objno = 1;
      EXPECT_EQ(write_new_processed_version(w, obj), 0);
    }
    return path;
  }
  testutil::TempDir dir_;
  // Raised before each use, so that two files of one test never share a name.
  int n_ = 0;
};

TEST_F(StorageMapTest, FreshFileIsHeaderFreeHeadIndexBlockAndEnd) {
  const std::string path = Write(0, false);
  Dataset ds(path, DS_MODE_READ);
  MapOwner map(dataset_storage_map(ds, 0));
  ASSERT_NE(map.map, nullptr);
  struct Expected {
    int kind;
    int64_t offset, size;
  };
  // Each region starts where the one before it ends: 0 + 1024 = 1024, + 12 = 1036, + 1796 = 2832,
  // which is also the file size. Hence every gap is 0. The index block's 1796 bytes are 4 bytes
  // and 64 entries of 28.
  const std::vector<Expected> want = {{DSET_REGION_HEADER, 0, 1024},
                                      {DSET_REGION_FREE, 1024, 12},
                                      {DSET_REGION_INDEX, 1036, 1796},
                                      {DSET_REGION_END_OF_FILE, 2832, 0}};
  // Must stop the test on a mismatch, since the loop indexes both lists by the same k.
  ASSERT_EQ(map->region_count, want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(map->regions[k].kind, want[k].kind) << k;
    EXPECT_EQ(map->regions[k].offset, want[k].offset) << k;
    EXPECT_EQ(map->regions[k].size, want[k].size) << k;
    EXPECT_EQ(map->regions[k].gap, 0) << k;
  }
  EXPECT_EQ(map->consistent, 1);
  EXPECT_EQ(map->finding_count, 0u);
  EXPECT_EQ(map->row_count, 0u);
  EXPECT_EQ(map->index_complete, 1);
  EXPECT_EQ(map->free_count, 1u);
  EXPECT_EQ(map->block_count, 1u);
  EXPECT_EQ(map->file_size, 2832);
  EXPECT_EQ(map->carved_done, 0);
}

TEST_F(StorageMapTest, RowsGiveBothVersionsWithTheirLengthsAndTheReportAgrees) {
  const std::string path = Write(3, true);
  Dataset ds(path, DS_MODE_READ);
  MapOwner map(dataset_storage_map(ds, 0));
  ASSERT_NE(map.map, nullptr);
  ASSERT_EQ(map->row_count, 3u);
  const DSET_MAP_ROW &first = map->rows[0];
  EXPECT_STREQ(first.name, "r1");
  EXPECT_NE(first.newest, first.oldest);
  EXPECT_EQ(first.oldest_length, writertest::ReadLength(ds, first.oldest));
  EXPECT_EQ(first.newest_length, writertest::ReadLength(ds, first.newest));
  // Record 3 was written once, so both ends of its row name the same place.
  EXPECT_EQ(map->rows[2].newest, map->rows[2].oldest);
  int versions = 0;
  for (size_t k = 0; k < map->region_count; ++k) {
    const DSET_MAP_REGION &r = map->regions[k];
    if (r.kind != DSET_REGION_RECORD) continue;
    ++versions;
    if (r.record == 1 && r.is_newest) {
      EXPECT_EQ(r.offset, first.newest);
    }
    // The last region has no successor to measure a gap against.
    if (k + 1 < map->region_count) {
      EXPECT_EQ(r.gap, map->regions[k + 1].offset - r.offset - r.size);
    }
  }
  // Three raw versions and the processed one of record 1.
  EXPECT_EQ(versions, 4);
  EXPECT_EQ(map->consistent, verify_dataset(ds, 0, 0, 0));
}

TEST_F(StorageMapTest, CarvingFindsTheRecordOfAnEntryPointedElsewhere) {
  const std::string path = Write(3, false);
  const std::string bytes = testutil::ReadFile(path);
  // The index block starts at 1036, its entries 4 bytes later, and each takes 28 bytes, so this is
  // 1068. The words at +20 and +24 are then overwritten with those of record 1's entry, which
  // leaves record 2's bytes in the file with no entry pointing at them.
  const size_t entry2 = 1036 + 4 + 28;  // record 2's entry
  // Read before the overwrite, as the carved offset is later checked against it.
  const uint32_t own = dstest::GetWord(bytes, entry2 + 20);
  ASSERT_TRUE(dstest::PutWord(path, entry2 + 20, dstest::GetWord(bytes, 1036 + 4 + 20)));
  ASSERT_TRUE(dstest::PutWord(path, entry2 + 24, dstest::GetWord(bytes, 1036 + 4 + 24)));

  Dataset ds(path, DS_MODE_READ);
  MapOwner plain(dataset_storage_map(ds, 0));
  ASSERT_NE(plain.map, nullptr);
  EXPECT_EQ(plain->carved_done, 0);
  EXPECT_EQ(plain->consistent, 0);  // two entries, one place: an overlap
  MapOwner map(dataset_storage_map(ds, DSET_MAP_CARVE));
  ASSERT_NE(map.map, nullptr);
  EXPECT_EQ(map->carved_done, 1);
  ASSERT_EQ(map->carved_count, 1u);
  EXPECT_EQ(map->carved[0].offset, own);
  EXPECT_EQ(map->carved[0].objno, 2);
  EXPECT_STREQ(map->carved[0].name, "r2");
  Object carved(dataset_read_carved(map.map, 0, UNKNOWN_FIELDS_KEEP));
  ASSERT_NE(carved.get(), nullptr);
  Object expected(MakeAcquisition("r2", F_XPS, F_SPECTRUM, 2));
  // Number and version are copied over so that the comparison of encodings tests the rest of the
  // object; the number was already checked above.
  expected->objno = carved->objno;
  expected->version = carved->version;
  EXPECT_EQ(writertest::EncodeObject(carved), writertest::EncodeObject(expected));
  // One record was carved, so index 1 is just past the end.
  EXPECT_EQ(dataset_read_carved(map.map, 1, UNKNOWN_FIELDS_KEEP), nullptr);
}

TEST_F(StorageMapTest, FileTheStoreRefusesIsCarvedWhole) {
  const std::string path = Write(5, true);
  std::string bytes = testutil::ReadFile(path);
  // Flipping one bit changes the byte whatever its value was.
  bytes[2] = static_cast<char>(bytes[2] ^ 0x40);  // the magic number
  ASSERT_TRUE(testutil::WriteFile(path, bytes));
  EXPECT_EQ(open_dataset(path.c_str(), DS_MODE_READ, UNKNOWN_FIELDS_KEEP), nullptr);
  MapOwner map(dataset_storage_map_file(path.c_str()));
  ASSERT_NE(map.map, nullptr);
  EXPECT_EQ(map->consistent, 0);
  // The header's count is still reported although the magic number is wrong.
  EXPECT_EQ(map->nrecords, 5);
  ASSERT_EQ(map->carved_count, 6u);  // five raw versions and one processed
  for (size_t k = 0; k < map->carved_count; ++k) {
    Object o(dataset_read_carved(map.map, k, UNKNOWN_FIELDS_KEEP));
    EXPECT_NE(o.get(), nullptr) << k;
  }
  EXPECT_EQ(dataset_storage_map_file(dir_.file("missing.dset").c_str()), nullptr);
  EXPECT_EQ(dataset_errno, ENOENT);
}

TEST_F(StorageMapTest, LyingCountOnAFileWithAHoleAddsNothing) {
  const std::string path = Write(2, false);
  // The largest signed 32-bit value, against two records really written.
  ASSERT_TRUE(dstest::PutWord(path, 20, 0x7fffffffu));  // nrecords
  // Extends the file to 67108864 bytes; the added range reads as zeros, so the file's size alone
  // does not expose the count.
  ASSERT_EQ(truncate(path.c_str(), 64 << 20), 0);
  Dataset ds(path, DS_MODE_READ);
  MapOwner map(dataset_storage_map(ds, DSET_MAP_CARVE));
  ASSERT_NE(map.map, nullptr);
  EXPECT_LE(map->row_count, 64u);  // the one block the chain has
  EXPECT_EQ(map->index_complete, 0);
  EXPECT_LE(map->region_count, 70u);
  EXPECT_EQ(map->carved_count, 0u);
  // The finding may stand at any index and beside others, so the whole list is searched.
  bool short_chain = false;
  for (size_t k = 0; k < map->finding_count; ++k)
    short_chain = short_chain || map->findings[k].kind == DSET_FIND_CHAIN_SHORT;
  EXPECT_TRUE(short_chain);
}

}  // namespace
