// Writers on files whose free list, free-space cache or index offsets are
// damaged: the write is refused with DS_INCONSISTENT, nothing is written
// and every record reads back as before; the program goes on.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dataset/dataset_int.h"
#include "dataset/format.h"
#include "testutil.h"
#include "writer_testutil.h"

namespace {

namespace fmt = dset::format;
using writertest::Dataset;
using writertest::EncodeObject;
using writertest::MakeAcquisition;
using writertest::Object;
using dstest::PutWord;

constexpr int32_t kHead = fmt::kFirstFreeHdr;
// Record 1's entry in the first index block.
constexpr int32_t kEntry1 = fmt::kFirstIndexBlock + fmt::EntryOffset(0);
constexpr int32_t kOldest1 = kEntry1 + fmt::kEntryOldestOffset;
constexpr int32_t kNewest1 = kEntry1 + fmt::kEntryNewestOffset;

// Three records; record 1 and 2 with processed versions, record 1's first
// processed version replaced, so that the list holds one free block F
// (cached) with record 2's processed version right behind it.
class DamagedSpace : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("space.dset");
    ASSERT_TRUE(writertest::BuildDataset(path_, 3));
    Dataset ds(path_, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    for (int r : {1, 2, 1}) {
      Object obj(MakeAcquisition("processed", 3, 0, 6, 100.0f * r));
      obj->objno = r;
      ASSERT_EQ(write_new_processed_version(ds, obj), 0);
    }
    const auto blocks = writertest::FreeBlocks(ds);
    ASSERT_EQ(blocks.size(), 1u);
    free_block_ = blocks[0].first;
    free_size_ = blocks[0].second;
    ASSERT_EQ(writertest::ReadHeader(ds).cache[0].offset, free_block_);
    newest1_ = writertest::ReadEntry(ds, 1).newest;
    ds.Close();
    records_ = Records();
  }

  // Both versions of records 1 to 3, encoded.
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    Dataset ds(path_, DS_MODE_READ);
    for (int r = 1; r <= 3; ++r) {
      for (int processed : {0, 1}) {
        Object obj(read_object(ds, r, processed));
        out.push_back(obj.get() != nullptr ? EncodeObject(obj) : "unreadable");
      }
    }
    return out;
  }

  testutil::TempDir dir_;
  std::string path_;

 public:
  int32_t free_block_ = 0, free_size_ = 0, newest1_ = 0;
  std::vector<std::string> records_;
};

struct Patch {
  const char *what;
  // (word offset, value) from the fixture's layout.
  std::function<std::pair<int32_t, int32_t>(const DamagedSpace &, int32_t file_size)> word;
};

// One call on a fresh write handle: its result.
using Call = std::function<int(DATASET *)>;

int NewRecord(DATASET *ds) {
  Object obj(MakeAcquisition("new", 3, 0, 2, 7.0f));
  return write_new_object(ds, obj);
}
int ProcessedVersionOf1(DATASET *ds) {
  Object obj(MakeAcquisition("again", 3, 0, 6, 9.0f));
  obj->objno = 1;
  return write_new_processed_version(ds, obj);
}
int RawVersionOf1(DATASET *ds) {
  Object obj(MakeAcquisition("raw", 3, 0, 3, 5.0f));
  obj->objno = 1;
  return write_new_raw_version(ds, obj);
}
int Reset1(DATASET *ds) { return reset_object(ds, 1); }

// Runs `call` on the patched file: refused with DS_INCONSISTENT, the file
// as it was but for space taken at its end, every record as before.
void ExpectRefused(const std::string &path, const Call &call) {
  const std::string before = testutil::ReadFile(path);
  {
    Dataset ds(path, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    dataset_errno = 0;
    testing::internal::CaptureStderr();
    const int rc = call(ds);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(dataset_errno, DS_INCONSISTENT);
  }
  const std::string after = testutil::ReadFile(path);
  ASSERT_GE(after.size(), before.size());
  EXPECT_TRUE(after.compare(0, before.size(), before) == 0) << "the file was changed";
}

TEST_F(DamagedSpace, DamagedFreeListRefusesAllocationAndRelease) {
  const Patch patches[] = {
      {"list head size 500",
       [](auto &, int32_t) {
         return std::pair{kHead + 8, 500};
       }},
      {"list head size 3000",
       [](auto &, int32_t) {
         return std::pair{kHead + 8, 3000};
       }},
      {"list head forw_p 0",
       [](auto &, int32_t) {
         return std::pair{kHead, 0};
       }},
      {"list head forw_p inside the header",
       [](auto &, int32_t) {
         return std::pair{kHead, 100};
       }},
      {"list head back_p in the first index block",
       [](auto &, int32_t) {
         return std::pair{kHead + 4, 2000};
       }},
      {"free block raised over the next record",
       [](auto &t, int32_t) {
         return std::pair{t.free_block_ + 8, t.free_size_ + 196};
       }},
      {"free block size near 2^31",
       [](auto &t, int32_t) {
         return std::pair{t.free_block_ + 8, 0x7ffffff0};
       }},
      {"free block size negative",
       [](auto &t, int32_t) {
         return std::pair{t.free_block_ + 8, -8};
       }},
      {"free block size below a FREEHDR",
       [](auto &t, int32_t) {
         return std::pair{t.free_block_ + 8, 4};
       }},
      {"free block forw_p to itself",
       [](auto &t, int32_t) {
         return std::pair{t.free_block_, t.free_block_};
       }},
      {"free block forw_p past the end",
       [](auto &t, int32_t size) {
         return std::pair{t.free_block_, size + 100};
       }},
  };
  const std::string pristine = testutil::ReadFile(path_);
  for (const Patch &p : patches) {
    for (const auto &[name, call] :
         {std::pair<const char *, Call>{"new record", NewRecord}, {"reset", Reset1}}) {
      SCOPED_TRACE(std::string(p.what) + ", " + name);
      ASSERT_TRUE(testutil::WriteFile(path_, pristine));
      const auto [offset, value] = p.word(*this, static_cast<int32_t>(pristine.size()));
      ASSERT_TRUE(PutWord(path_, offset, value));
      ExpectRefused(path_, call);
      EXPECT_EQ(Records(), records_);
    }
  }
}

// With no cache entry to disagree with it, a free block raised over the
// record behind it is handed out by the walk; the writer sees that the
// space holds the start of an indexed version and refuses it.
TEST_F(DamagedSpace, UncachedFreeBlockOverARecordIsNotUsed) {
  ASSERT_TRUE(PutWord(path_, fmt::CacheEntryOffset(0) + 4, 0));
  const std::string uncached = testutil::ReadFile(path_);
  for (const int32_t raised : {free_size_ + 196, free_size_ + 40}) {
    SCOPED_TRACE(raised);
    ASSERT_TRUE(testutil::WriteFile(path_, uncached));
    ASSERT_TRUE(PutWord(path_, free_block_ + 8, raised));
    ExpectRefused(path_, NewRecord);
    EXPECT_EQ(Records(), records_);
  }
}

// Walks go by forward links: a stale back link (what a release whose
// commit stopped half-way leaves) is not used, and it is rewritten from the
// walk when its block is next written.
TEST_F(DamagedSpace, StaleBackLinkIsRepairedNotTrusted) {
  ASSERT_TRUE(PutWord(path_, free_block_ + 4, free_block_ - 40));
  {
    Dataset ds(path_, DS_MODE_WRITE);
    clear_free_cache(ds);  // the cached entry would be dropped for it anyway
    Object obj(MakeAcquisition("new", 3, 0, 2, 7.0f));
    ASSERT_EQ(write_new_object(ds, obj), 0);
    EXPECT_GE(writertest::ReadEntry(ds, obj->objno).oldest, free_block_);
    EXPECT_LT(writertest::ReadEntry(ds, obj->objno).oldest, free_block_ + free_size_);
    EXPECT_EQ(writertest::Consistent(ds), 1);
  }
  EXPECT_EQ(Records(), records_);
}

// The index chain is read before the record's space is taken: a chain
// link into the space the write is about to use (the file's end, a free
// block) fails the write instead of reading bytes still to be encoded or
// overwriting what the link names.
TEST_F(DamagedSpace, IndexLinkIntoTheSpaceOfTheNewRecordIsRefused) {
  constexpr int32_t kNext = fmt::kFirstIndexBlock + fmt::kNextOffset;
  const std::string pristine = testutil::ReadFile(path_);
  const struct {
    const char *what;
    int32_t next;
  } cases[] = {{"the end of the file", static_cast<int32_t>(pristine.size())},
               {"the free block", free_block_}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testutil::WriteFile(path_, pristine));
    ASSERT_TRUE(PutWord(path_, kNext, c.next));
    // Larger than an index block, so that the block the link names would
    // lie wholly inside the new record.
    ExpectRefused(path_, [](DATASET *ds) {
      Object obj(MakeAcquisition("large", 3, 0, 600, 7.0f));
      return write_new_object(ds, obj);
    });
  }
}

TEST_F(DamagedSpace, RecordCountAtTheLargestNumberIsRefused) {
  ASSERT_TRUE(PutWord(path_, fmt::kNrecordsOffset, INT32_MAX));
  Dataset ds(path_, DS_MODE_WRITE);
  dataset_errno = 0;
  EXPECT_EQ(get_next_object_number(ds), -1);
  EXPECT_EQ(dataset_errno, DS_INCONSISTENT);
  EXPECT_EQ(NewRecord(ds), -1);
}

// A release refused after the entry was changed puts the handle's cached
// entry back: the same handle goes on reading the version still in place.
TEST_F(DamagedSpace, RefusedReleaseLeavesTheHandlesEntryAsItWas) {
  ASSERT_TRUE(PutWord(path_, kHead + 8, 500));
  Dataset ds(path_, DS_MODE_WRITE);
  for (const Call &call : {Call(Reset1), Call(ProcessedVersionOf1)}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(ds), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(writertest::ReadEntry(ds, 1).newest, newest1_);
    Object back(read_object(ds, 1, 1));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(EncodeObject(back), records_[1]);
  }
}

TEST_F(DamagedSpace, DamagedListPrintsTheAllocatorMessage) {
  ASSERT_TRUE(PutWord(path_, kHead + 8, 500));
  Dataset ds(path_, DS_MODE_WRITE);
  testing::internal::CaptureStderr();
  EXPECT_EQ(NewRecord(ds), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "LIB allocate(): free list error\n");
}

TEST_F(DamagedSpace, ReplacedVersionOutsideTheRecordAreaIsNotReleased) {
  struct Case {
    const char *what;
    int32_t word;                                // the entry word patched
    std::function<int32_t(int32_t size)> value;  // from the file's size
  } const cases[] = {
      {"newest 0", kNewest1, [](int32_t) { return 0; }},
      {"newest inside the header", kNewest1, [](int32_t) { return 512; }},
      {"newest on the list head", kNewest1, [](int32_t) { return kHead; }},
      {"newest in the first index block", kNewest1, [](int32_t) { return 2000; }},
      {"newest's length word past the end", kNewest1, [](int32_t size) { return size - 2; }},
      {"newest negative", kNewest1, [](int32_t) { return -4; }},
      {"oldest in the first index block", kOldest1, [](int32_t) { return 1500; }},
      {"oldest 0", kOldest1, [](int32_t) { return 0; }},
  };
  const std::string pristine = testutil::ReadFile(path_);
  for (const Case &c : cases) {
    const bool oldest = c.word == kOldest1;
    const std::vector<std::pair<const char *, Call>> calls =
        oldest ? std::vector<std::pair<const char *, Call>>{{"raw version", RawVersionOf1}}
               : std::vector<std::pair<const char *, Call>>{
                     {"reset", Reset1}, {"processed version", ProcessedVersionOf1}};
    for (const auto &[name, call] : calls) {
      SCOPED_TRACE(std::string(c.what) + ", " + name);
      ASSERT_TRUE(testutil::WriteFile(path_, pristine));
      ASSERT_TRUE(PutWord(path_, c.word, c.value(static_cast<int32_t>(pristine.size()))));
      ExpectRefused(path_, call);
      // The free list and its cache are as they were.
      Dataset ds(path_, DS_MODE_READ);
      EXPECT_EQ(writertest::FreeBlocks(ds),
                (std::vector<std::pair<int32_t, int32_t>>{{free_block_, free_size_}}));
      EXPECT_EQ(writertest::ReadHeader(ds).cache[0].size, free_size_);
    }
  }
}

TEST_F(DamagedSpace, ReplacedVersionWhoseLengthRunsPastTheEndIsNotReleased) {
  ASSERT_TRUE(PutWord(path_, newest1_, 0x7ffffff0));
  for (const Call &call : {Call(Reset1), Call(ProcessedVersionOf1)}) {
    ExpectRefused(path_, call);
  }
}

}  // namespace
