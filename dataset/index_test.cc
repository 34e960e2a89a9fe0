// Index lookup and record reading: record numbers across index blocks,
// batches of entries, version-1 files, and the failures of each reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dataset_testutil.h"

namespace {

using dstest::BuildDataset;
using dstest::PutWord;
using dstest::RecordPlan;
namespace fmt = dset::format;

// The tests share one read handle, ds_. Open builds a file and opens it, a test may then patch the
// file's bytes through path_, and the readers are called on the handle. Most tests end by checking
// that lock_depth is back to 0, since a reader that keeps the header lock would block writers of
// the file.
class IndexTest : public ::testing::Test {
 protected:
  void TearDown() override { close_dataset(ds_); }

  // Builds `n` records at a fresh path and opens them for reading.
  void Open(int n, int version = fmt::kVersion, std::function<RecordPlan(int)> plan = nullptr) {
    // The counter gives each Open in a test its own file (d1.dset, d2.dset), so a loop that
    // damages one file starts its next round with a whole one.
    path_ = dir_.file("d" + std::to_string(++files_) + ".dset");
    ASSERT_TRUE(BuildDataset(path_, n, version, plan));
    Reopen();
  }
  void Reopen() {
    // Closing first also drops the index blocks the old handle has loaded. A test that patches the
    // index after reading it must come through here to see the change.
    close_dataset(ds_);
    ds_ = open_dataset(path_.c_str(), DS_MODE_READ, UNKNOWN_FIELDS_REJECT);
    ASSERT_NE(ds_, nullptr) << dataset_perror("open");
  }
  // File offset of record r's raw version.
  int32_t OffsetOf(int r) {
    DSETHDR h;
    IENTRY *e;
    INDEX_PAGE *p;
    if (get_index_page(ds_, r, &e, &p, &h) != 0) return -1;
    // On success get_index_page leaves the header lock with its caller, so it is given back here.
    // The entry lies inside a page of the handle's chain, not in a copy of its own, and is read
    // after the release.
    release_header_lock(ds_);
    return e->oldest;
  }

  testutil::TempDir dir_;
  std::string path_;
  int files_ = 0;
  DATASET *ds_ = nullptr;
};

// Plan: every even record also has a processed version.
RecordPlan EvenProcessed(int r) {
  RecordPlan p;
  // The version number equals the record number, so a read that lands on the wrong record shows up
  // in the version as well as in objno.
  p.version = r;
  p.processed = r % 2 == 0;
  p.name = "rec" + std::to_string(r);
  return p;
}

TEST_F(IndexTest, EveryRecordReadsBackInEitherVersion) {
  // 130 records fill two blocks of 64 and put two entries in a third, so the loop crosses both
  // block borders.
  Open(130, fmt::kVersion, EvenProcessed);
  for (int r = 1; r <= 130; ++r) {
    SCOPED_TRACE(r);
    for (int processed : {0, 1}) {
      OBJECT *obj = read_object(ds_, r, processed);
      ASSERT_NE(obj, nullptr) << dataset_perror("read");
      EXPECT_EQ(obj->objno, r);
      // One version: both choices read the same record.
      EXPECT_EQ(obj->version, processed && r % 2 == 0 ? dstest::ProcessedVersion(r) : r);
      // The planned name is kept in the index entry, not in the object, so the object comes back
      // without fields.
      EXPECT_FALSE(obj_has_at_least_one_field(obj));
      obj_destroy(obj);
    }
  }
  EXPECT_EQ(ds_->lock_depth, 0);
}

// The OBJECT's encoding, for comparing OBJECTs byte for byte.
std::string Encoding(OBJECT *obj) {
  const int n = obj_calculate_xdr_size(obj);
  // A size of -1 converted to size_t would ask for an enormous string, so zero and negative sizes
  // give an empty one.
  std::string bytes(n > 0 ? n : 0, '\0');
  XDR x;
  xdrmem_create(&x, bytes.data(), bytes.size(), XDR_ENCODE);
  EXPECT_TRUE(xdr_OBJECT(&x, &obj));
  return bytes;
}

TEST_F(IndexTest, RecordWrittenAsAnObjectSegmentReadsBackExactly) {
  // A small record and one larger than the file stream's 1 MiB buffer.
  for (int values : {40, 300000}) {
    SCOPED_TRACE(values);
    path_ = dir_.file("o" + std::to_string(values) + ".dset");
    OBJECT *obj = obj_create();
    std::vector<float> counts(values);
    // The values run from 1500 to 2476, which a float holds exactly, and repeat every 977 items.
    // That period is odd, so data displaced by a power of two items would not match. 300000 floats
    // take 1200000 bytes, more than the 1048576 of the stream's buffer.
    for (int i = 0; i < values; ++i) counts[i] = 1500.0f + static_cast<float>(i % 977);
    ASSERT_EQ(obj_put_int(obj, FID_no_abscissa_values, values), 0);
    ASSERT_EQ(obj_dupe_put_float_array(obj, FID_ordinate_values, values, counts.data()), 0);
    ASSERT_EQ(obj_dupe_put_string(obj, AID_sample_name, "Silicon wafer"), 0);
    ASSERT_EQ(obj_dupe_put_string(obj, AID_region_name, "Survey"), 0);
    obj->objno = 1;
    // The size is taken after the last field is put, because it becomes both the length word on
    // disk and the length of the object segment.
    int32_t length = obj_calculate_xdr_size(obj);
    ASSERT_GT(length, 0);

    // One record at the end of a new file, and its index entry.
    const int fd = create_dataset(path_.c_str());
    ASSERT_GE(fd, 0);
    DSETHDR h;
    IBLOCK block;
    ASSERT_EQ(read_dsethdr(fd, &h), 0);
    ASSERT_EQ(read_index_block(fd, h.index_p, &block), 0);
    // The sum covers the length word, the index block and the header. The object is not counted,
    // because create_obj_segment passes the OBJECT itself; obj therefore has to stay alive until
    // end_transaction.
    ASSERT_EQ(begin_transaction(4 + IBLOCK_ALLOC + DSETHDR_ALLOC), 0);
    begin_segment(fmt::kFreshFileSize);
    ASSERT_TRUE(xdr_int32_t(segment_stream(), &length));
    end_segment();
    create_obj_segment(fmt::kFreshFileSize + 4, obj, length);
    // Equal offsets mean the record has a single version, which is why the vital bit set next is
    // the raw one.
    block.entries[0].oldest = block.entries[0].newest = fmt::kFreshFileSize;
    block.entries[0].vital = VITAL_RAW;
    write_index_block(h.index_p, &block);
    h.nrecords = 1;
    h.generation = 2;
    write_dsethdr(&h);
    ASSERT_EQ(end_transaction(fd), 0);
    close(fd);
    // The index block and header are rewritten in place, so the file grows by just the length word
    // and the object.
    EXPECT_EQ(testutil::ReadFile(path_).size(),
              static_cast<size_t>(fmt::kFreshFileSize + 4 + length));

    Reopen();
    OBJECT *back = read_object(ds_, 1, 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Encoding(back), Encoding(obj));
    char *name = nullptr;
    ASSERT_EQ(obj_get_string(back, AID_region_name, &name), 0);
    EXPECT_STREQ(name, "Survey");
    obj_destroy(back);
    obj_destroy(obj);
  }
}

TEST_F(IndexTest, RecordNumbersMapToBlocksOf64Entries) {
  Open(130);
  struct Case {
    // The page is (record - 1) / 64 and the entry is the remainder: record 64 gives 63 / 64, page
    // 0 entry 63, while record 129 gives 128 / 64, page 2 entry 0.
    int record, page, entry;
  } cases[] = {{1, 0, 0}, {64, 0, 63}, {65, 1, 0}, {128, 1, 63}, {129, 2, 0}, {130, 2, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.record);
    DSETHDR h;
    IENTRY *entry = nullptr;
    INDEX_PAGE *page = nullptr;
    ASSERT_EQ(get_index_page(ds_, c.record, &entry, &page, &h), 0);
    EXPECT_EQ(ds_->lock_depth, 1) << "handed to the caller";
    release_header_lock(ds_);
    // The chain is walked after the lookup, when the wanted block is in it. Comparing pointers
    // shows that the caller gets the handle's own page and entry, not copies.
    INDEX_PAGE *expected = ds_->index_chain;
    for (int i = 0; i < c.page; ++i) expected = expected->next;
    EXPECT_EQ(page, expected);
    EXPECT_EQ(entry, &page->block.entries[c.entry]);
    EXPECT_EQ(std::string(entry->name), "rec" + std::to_string(c.record));
    EXPECT_EQ(h.nrecords, 130);
  }
}

TEST_F(IndexTest, NumbersOutsideTheRecordsAreOutOfRange) {
  Open(10);
  // INT32_MIN is here because computing r - 1 for it would overflow.
  for (int r : {0, -1, 11, INT32_MIN}) {
    SCOPED_TRACE(r);
    dataset_errno = 0;
    EXPECT_EQ(read_object(ds_, r, 0), nullptr);
    EXPECT_EQ(dataset_errno, DS_RANGE);
    ENTRY_INFO item;
    dataset_errno = 0;
    // A first number below 1 is not moved up to 1: starting at 0, five entries would reach records
    // 1 to 4, yet the result is 0. Nothing is stored, so one item is room enough.
    EXPECT_EQ(get_index_entries(ds_, r, 5, &item), 0);
    EXPECT_EQ(ds_->lock_depth, 0);
  }
}

TEST_F(IndexTest, BatchesOfEntries) {
  Open(130);
  struct Case {
    // The count is the smaller of max and the records left: from 101 there are 130 - 101 + 1 = 30.
    // The batch from 60 takes five entries from each of two blocks. A start just past the end, or
    // a max of zero or less, gives an empty batch and no error.
    int first, max, count;
  } cases[] = {{101, 200, 30}, {1, 200, 130}, {1, 64, 64}, {60, 10, 10},
               {130, 5, 1},    {131, 5, 0},   {1, 0, 0},   {5, -3, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "," << c.max);
    std::vector<ENTRY_INFO> items(200);
    ASSERT_EQ(get_index_entries(ds_, c.first, c.max, items.data()), c.count);
    for (int i = 0; i < c.count; ++i) {
      EXPECT_EQ(std::string(items[i].name), "rec" + std::to_string(c.first + i));
      EXPECT_EQ(items[i].vital, VITAL_RAW);
    }
    EXPECT_EQ(ds_->lock_depth, 0);
  }
}

TEST_F(IndexTest, EntryNamesAreCutTo15Characters) {
  Open(2, fmt::kVersion, [](int r) {
    RecordPlan p;
    p.name = r == 1 ? std::string(15, 'x') : "short";
    return p;
  });
  // Fill the stored name to all 16 bytes, as a damaged file might.
  ASSERT_TRUE(dstest::PatchFile(
      path_, fmt::kFirstIndexBlock + fmt::EntryOffset(0) + fmt::kEntryNameOffset + 15, "y", 1));
  ENTRY_INFO items[2];
  ASSERT_EQ(get_index_entries(ds_, 1, 2, items), 2);
  // The patch replaced the terminator at index 15, so the reader has to stop after 15 characters
  // and end the string itself; the y must not appear.
  EXPECT_EQ(std::string(items[0].name), std::string(15, 'x'));
  EXPECT_EQ(std::string(items[1].name), "short");
}

// Equal offsets give the raw bit and different ones the processed bit, whatever was stored, and
// the other bits stay. With both offsets 2832, PROCESSED | SPEC becomes RAW | SPEC. The entry is
// changed in place and its own address returned.
TEST(CorrectVital, BitsFollowTheOffsets) {
  struct Case {
    int32_t oldest, newest, vital, expected;
  } cases[] = {
      {2832, 2832, VITAL_PROCESSED | VITAL_SPEC, VITAL_RAW | VITAL_SPEC},
      {2832, 2832, VITAL_RAW, VITAL_RAW},
      {2832, 4000, VITAL_RAW | 0x30000, VITAL_PROCESSED | 0x30000},
      {2832, 4000, 0, VITAL_PROCESSED},
  };
  for (const Case &c : cases) {
    IENTRY e{};
    e.oldest = c.oldest;
    e.newest = c.newest;
    e.vital = c.vital;
    EXPECT_EQ(correct_vital(&e), &e);
    EXPECT_EQ(e.vital, c.expected);
  }
}

// Stored bits that disagree with the offsets: wrong in every record.
RecordPlan WrongBits(int r) {
  RecordPlan p = EvenProcessed(r);
  // Record 1 has no processed version but is stored as processed, and record 2 the reverse. The
  // acquisition bit is correct in both and must survive a correction.
  p.vital = (p.processed ? VITAL_RAW : VITAL_PROCESSED) | VITAL_ACQUISITION;
  return p;
}

TEST_F(IndexTest, VersionOneFilesDeriveRawAndProcessedFromTheOffsets) {
  Open(70, fmt::kVersionDerivedVital, WrongBits);
  std::vector<ENTRY_INFO> items(70);
  ASSERT_EQ(get_index_entries(ds_, 1, 70, items.data()), 70);
  for (int r = 1; r <= 70; ++r) {
    const int32_t expected = (r % 2 == 0 ? VITAL_PROCESSED : VITAL_RAW) | VITAL_ACQUISITION;
    EXPECT_EQ(items[r - 1].vital, expected) << r;
  }
  // The corrected copy keeps a valid checksum: a handle that trusts its
  // copy (no re-read) still passes the check.
  ds_->generation = INT32_MAX;
  OBJECT *obj = read_object(ds_, 70, 1);
  ASSERT_NE(obj, nullptr);
  obj_destroy(obj);
  // Records 65 to 70 are the whole content of the second block, the same one record 70 was just
  // read from.
  EXPECT_EQ(get_index_entries(ds_, 65, 6, items.data()), 6);

  // In version 2 the stored bits are reported as they are.
  Open(2, fmt::kVersion, WrongBits);
  ASSERT_EQ(get_index_entries(ds_, 1, 2, items.data()), 2);
  EXPECT_EQ(items[0].vital, VITAL_PROCESSED | VITAL_ACQUISITION);
  EXPECT_EQ(items[1].vital, VITAL_RAW | VITAL_ACQUISITION);
}

TEST_F(IndexTest, DamagedRecordsAreNotRead) {
  // Each bad length breaks one rule only: 21 is small but leaves 1 when divided by 4, 0xfffffff0
  // is -16 as a signed word, and 0x7ffffff0 is positive and a multiple of 4 but too large for the
  // file.
  struct Case {
    const char *name;
    int32_t where;  // from the record's offset
    uint32_t value;
  } cases[] = {
      {"length not a multiple of 4", 0, 21},
      {"negative length", 0, 0xfffffff0u},
      {"length beyond the file", 0, 0x7ffffff0u},
      {"unknown field ID", 4 + 12, 0x7ffffff0u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Open(3);
    const int32_t at = OffsetOf(2);
    ASSERT_GT(at, 0);
    ASSERT_TRUE(PutWord(path_, at + c.where, c.value));
    // The captured text is discarded. Each capture must be ended before the next round, since
    // googletest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    dataset_errno = 12345;
    EXPECT_EQ(read_object(ds_, 2, 0), nullptr);
    testing::internal::GetCapturedStderr();
    // Damage inside a record is reported by the null result alone; dataset_errno keeps the value
    // set before the call.
    EXPECT_EQ(dataset_errno, 12345);
    EXPECT_EQ(ds_->lock_depth, 0);
    OBJECT *others[2] = {read_object(ds_, 1, 0), read_object(ds_, 3, 0)};
    EXPECT_TRUE(others[0] != nullptr && others[1] != nullptr);
    obj_destroy(others[0]);
    obj_destroy(others[1]);
  }
}

TEST_F(IndexTest, EntryWithoutAnOffsetIsInconsistent) {
  Open(3);
  ASSERT_TRUE(
      PutWord(path_, fmt::kFirstIndexBlock + fmt::EntryOffset(1) + fmt::kEntryNewestOffset, 0));
  // Entry index 1 belongs to record 2. Only its newest offset was cleared, so the raw read, which
  // goes by the oldest offset, still works, and the processed read fails.
  OBJECT *raw = read_object(ds_, 2, 0);
  EXPECT_NE(raw, nullptr);
  obj_destroy(raw);
  EXPECT_EQ(read_object(ds_, 2, 1), nullptr);
  EXPECT_EQ(dataset_errno, DS_INCONSISTENT);
  EXPECT_EQ(ds_->lock_depth, 0);
}

TEST_F(IndexTest, ChainShorterThanTheRecordsIsInconsistent) {
  Open(130);
  // The second block says it is the last.
  const int32_t second = [&] {
    std::vector<ENTRY_INFO> all(200);
    get_index_entries(ds_, 1, 200, all.data());  // reads the whole chain
    return ds_->index_chain->next->offset;
  }();
  ASSERT_TRUE(PutWord(path_, second + fmt::kNextOffset, 0));
  Reopen();
  // The header still counts 130 records, so 129 is in range, but the chain now ends at record 128.
  // That makes it an inconsistency, not DS_RANGE.
  EXPECT_EQ(read_object(ds_, 129, 0), nullptr);
  EXPECT_EQ(dataset_errno, DS_INCONSISTENT);
  std::vector<ENTRY_INFO> items(200);
  dataset_errno = 0;
  // A batch stops where the chain ends; the next one reports the damage.
  EXPECT_EQ(get_index_entries(ds_, 101, 200, items.data()), 28);
  // The batch from 101 could deliver 101 to 128, which is 28 entries. This one has no entry to
  // deliver although the header promises some, so it returns -1 instead of an empty batch.
  EXPECT_EQ(get_index_entries(ds_, 129, 200, items.data()), -1);
  EXPECT_EQ(dataset_errno, DS_INCONSISTENT);
  EXPECT_EQ(get_index_entries(ds_, 1, 128, items.data()), 128);
  // In a list the record without an entry is only left out.
  const int records[] = {129, 1};
  OBJECT *objects[2];
  EXPECT_EQ(read_object_list(ds_, records, objects, 2, 0), 0);
  EXPECT_EQ(objects[0], nullptr);
  ASSERT_NE(objects[1], nullptr);
  EXPECT_EQ(objects[1]->objno, 1);
  obj_destroy(objects[1]);
  EXPECT_EQ(ds_->lock_depth, 0);
}

TEST_F(IndexTest, ListLeavesNumbersWithoutRecordsEmpty) {
  Open(10);
  const int records[] = {1, 999, 2, 0};
  // The array is left uninitialized, so the null checks below show that the call itself fills the
  // slots of missing records. Results keep the positions of their numbers.
  OBJECT *objects[4];
  dataset_errno = 77;
  ASSERT_EQ(read_object_list(ds_, records, objects, 4, 1), 0);
  EXPECT_EQ(dataset_errno, 77) << "a successful call leaves no code behind";
  ASSERT_TRUE(objects[0] != nullptr && objects[2] != nullptr);
  EXPECT_EQ(objects[0]->objno, 1);
  EXPECT_EQ(objects[2]->objno, 2);
  EXPECT_EQ(objects[1], nullptr);
  EXPECT_EQ(objects[3], nullptr);
  obj_destroy(objects[0]);
  obj_destroy(objects[2]);
  EXPECT_EQ(ds_->lock_depth, 0);
}

TEST_F(IndexTest, ListFailsAsAWholeWhenOneRecordFails) {
  Open(3);
  const int32_t at = OffsetOf(2);
  // The damaged record stands between two good ones, so objects already read must be freed and
  // their slots set to null when the list fails.
  ASSERT_TRUE(PutWord(path_, at + 4 + 12, 0x7ffffff0u));  // an unknown field ID
  const int records[] = {1, 2, 3};
  OBJECT *objects[3];
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_object_list(ds_, records, objects, 3, 0), -1);
  testing::internal::GetCapturedStderr();
  for (OBJECT *o : objects) EXPECT_EQ(o, nullptr);
  EXPECT_EQ(ds_->lock_depth, 0);
  // Nothing is left allocated (the sanitizer build checks for leaks).
}

TEST_F(IndexTest, UnreadableHeaderFailsEveryReader) {
  Open(3);
  ASSERT_TRUE(dstest::Truncate(path_, 1000));
  // This pointer is only compared, never followed. It tells a call that fails before touching the
  // slots from one that clears them, as a failure on a single record does.
  OBJECT *sentinel = reinterpret_cast<OBJECT *>(0x1);
  OBJECT *objects[1] = {sentinel};
  const int records[] = {1};
  dataset_errno = 12345;
  EXPECT_EQ(read_object(ds_, 1, 0), nullptr);
  EXPECT_EQ(read_object_list(ds_, records, objects, 1, 0), -1);
  EXPECT_EQ(objects[0], sentinel) << "slots untouched";
  ENTRY_INFO item;
  EXPECT_EQ(get_index_entries(ds_, 1, 1, &item), -1);
  EXPECT_EQ(get_next_object_number(ds_), -1);
  EXPECT_EQ(dataset_errno, 12345);
  EXPECT_EQ(ds_->lock_depth, 0);
}

TEST_F(IndexTest, NextObjectNumberFollowsTheRecords) {
  Open(0);
  // The next number is the record count plus one, so an empty file starts at 1.
  EXPECT_EQ(get_next_object_number(ds_), 1);
  Open(130);
  EXPECT_EQ(get_next_object_number(ds_), 131);
  EXPECT_EQ(ds_->lock_depth, 0);
}

}  // namespace
