// Writing records and versions, resetting, the identity texts, and what
// each leaves in the file. Every test ends with a consistent storage
// report.
#include <dset/vital.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dataset/dataset_int.h"
#include "dataset/format.h"
#include "testutil.h"
#include "fault_injection.h"
#include "writer_testutil.h"

namespace {

namespace fmt = dset::format;
using writertest::Dataset;
using writertest::EncodeObject;
using writertest::FreeBlocks;
using writertest::MakeAcquisition;
using writertest::Object;
using writertest::ReadEntry;
using writertest::ReadHeader;
using writertest::ReadLength;

using Blocks = std::vector<std::pair<int32_t, int32_t>>;

class WriteTest : public testing::Test {
 protected:
  void SetUp() override { Open(DS_MODE_CREATE); }
  void TearDown() override {
    if (check_consistent_ && ds_ && *ds_) {
      const writertest::Report r = writertest::RunReport(*ds_);
      EXPECT_EQ(r.result, 1) << r.out;
    }
  }
  void Open(int mode) {
    ds_.reset();
    ds_ = std::make_unique<Dataset>(path_, mode);
    ASSERT_TRUE(*ds_) << dataset_perror("open");
  }
  DATASET *ds() const { return ds_->get(); }

  // A new record of `n_values` values; returns its number.
  int AddRecord(int n_values, const char *name = "rec") {
    Object obj(MakeAcquisition(name, F_XPS, F_SPECTRUM, n_values));
    EXPECT_EQ(write_new_object(ds(), obj), 0);
    return obj->objno;
  }
  // Writes a version of record `record` with `n_values` values.
  int AddVersion(int record, int n_values, bool raw, int32_t version = 0) {
    Object obj(MakeAcquisition("version", F_XPS, F_SPECTRUM, n_values, 100.0f));
    obj->objno = record;
    obj->version = version;
    return raw ? write_new_raw_version(ds(), obj) : write_new_processed_version(ds(), obj);
  }
  // The record's size in the file: its length word and the OBJECT.
  int32_t RecordSize(int32_t offset) { return ReadLength(ds(), offset) + 4; }

  testutil::TempDir dir_;
  std::string path_ = dir_.file("write.dset");
  std::unique_ptr<Dataset> ds_;
  bool check_consistent_ = true;
};

TEST_F(WriteTest, FirstRecordGoesToTheEndOfANewFile) {
  Object obj(MakeAcquisition("survey", F_XPS, F_SPECTRUM, 8));
  const int32_t length = obj_calculate_xdr_size(obj);
  ASSERT_EQ(write_new_object(ds(), obj), 0);
  EXPECT_EQ(obj->objno, 1);
  EXPECT_EQ(obj->version, 0);

  const DSETHDR h = ReadHeader(ds());
  EXPECT_EQ(h.nrecords, 1);
  EXPECT_EQ(h.generation, 2u);
  const IENTRY e = ReadEntry(ds(), 1);
  EXPECT_EQ(e.oldest, fmt::kFreshFileSize);
  EXPECT_EQ(e.newest, fmt::kFreshFileSize);
  EXPECT_EQ(e.vital, 0x30045);
  EXPECT_EQ(std::string(e.name, sizeof e.name), std::string("survey\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(ReadLength(ds(), e.oldest), length);
  EXPECT_EQ(writertest::FileSize(path_), fmt::kFreshFileSize + 4 + length);

  // The record reads back byte for byte, also through a fresh handle.
  const std::string written = EncodeObject(obj);
  ASSERT_TRUE(ds_->Reopen(DS_MODE_READ));
  Object back(read_object(ds(), 1, 0));
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(EncodeObject(back), written);
}

TEST_F(WriteTest, RecordsReadBackExactly) {
  std::vector<std::string> written;
  for (int i = 0; i < 10; ++i) {
    Object obj(MakeAcquisition(("r" + std::to_string(i)).c_str(), i % 9, i % 6, i * 7,
                               static_cast<float>(i)));
    ASSERT_EQ(write_new_object(ds(), obj), 0);
    EXPECT_EQ(obj->objno, i + 1);
    written.push_back(EncodeObject(obj));
  }
  ASSERT_TRUE(ds_->Reopen(DS_MODE_READ));
  for (int i = 0; i < 10; ++i) {
    for (int processed = 0; processed < 2; ++processed) {
      Object back(read_object(ds(), i + 1, processed));
      ASSERT_NE(back.get(), nullptr) << "record " << i + 1;
      EXPECT_EQ(EncodeObject(back), written[static_cast<size_t>(i)]) << "record " << i + 1;
    }
  }
}

TEST_F(WriteTest, SixtyFifthRecordAddsAnIndexBlockAfterTheRecord) {
  ASSERT_EQ(writertest::WriteRecords(ds(), 64), 64);
  EXPECT_EQ(ds()->index_chain->next, nullptr);
  const uint32_t generation = ReadHeader(ds()).generation;

  Object obj(MakeAcquisition("sixty-five", F_XPS, F_SPECTRUM, 3));
  ASSERT_EQ(write_new_object(ds(), obj), 0);
  EXPECT_EQ(obj->objno, 65);

  const DSETHDR h = ReadHeader(ds());
  EXPECT_EQ(h.nrecords, 65);
  EXPECT_EQ(h.generation, generation + 1);
  const IENTRY e = ReadEntry(ds(), 65);
  IBLOCK first{};
  ASSERT_EQ(read_index_block(ds()->fd, h.index_p, &first), 0);
  // The block follows the record, both taken from the end of the file.
  EXPECT_EQ(first.next, e.oldest + RecordSize(e.oldest));
  IBLOCK second{};
  ASSERT_EQ(read_index_block(ds()->fd, first.next, &second), 0);
  EXPECT_EQ(second.next, 0);
  EXPECT_EQ(second.entries[0].oldest, e.oldest);
  EXPECT_EQ(std::string(second.entries[0].name), "sixty-five");
  EXPECT_EQ(second.entries[1].oldest, 0);
  EXPECT_EQ(writertest::FileSize(path_), first.next + IBLOCK_ALLOC);

  // A fresh handle finds record 65 through the new block.
  const std::string written = EncodeObject(obj);
  ASSERT_TRUE(ds_->Reopen(DS_MODE_READ));
  Object back(read_object(ds(), 65, 0));
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(EncodeObject(back), written);
}

// The segments of one write reach the file in a fixed order (the writes of
// the commit, which runs with signals blocked; the file's growth at
// allocation comes before and is left out).
std::vector<std::pair<long, size_t>> g_writes;
ssize_t RecordingWrite(int fd, const void *buffer, size_t count) {
  if (faults::SignalsBlocked())
    g_writes.emplace_back(static_cast<long>(lseek(fd, 0, SEEK_CUR)), count);
  return write(fd, buffer, count);
}

TEST_F(WriteTest, NewIndexBlockSegmentsComeInOrder) {
  ASSERT_EQ(writertest::WriteRecords(ds(), 64), 64);
  const int32_t end = static_cast<int32_t>(writertest::FileSize(path_));
  Object obj(MakeAcquisition("x", F_XPS, F_SPECTRUM, 1));
  const int32_t length = obj_calculate_xdr_size(obj);
  g_writes.clear();
  int rc;
  {
    dset::sys::ScopedCalls restore;
    dset::sys::calls.write = RecordingWrite;
    rc = write_new_object(ds(), obj);
  }
  ASSERT_EQ(rc, 0);
  const std::vector<std::pair<long, size_t>> expected = {
      {end, 4},                               // length word
      {end + 4, static_cast<size_t>(length)},  // the record, through its stream
      {fmt::kFirstIndexBlock, IBLOCK_ALLOC},  // previous last block, new next
      {end + 4 + length, IBLOCK_ALLOC},       // the new block with the entry
      {0, DSETHDR_ALLOC}};                    // header last
  EXPECT_EQ(g_writes, expected);
}

TEST_F(WriteTest, ProcessedVersionsReleaseOnlyTheirPredecessor) {
  Open(DS_MODE_WRITE);
  const int r = AddRecord(10);
  const int32_t first = ReadEntry(ds(), r).oldest;
  const uint32_t generation = ReadHeader(ds()).generation;

  // First processed version: the raw one stays, nothing is released.
  ASSERT_EQ(AddVersion(r, 6, false), 0);
  IENTRY e = ReadEntry(ds(), r);
  EXPECT_EQ(e.oldest, first);
  EXPECT_NE(e.newest, first);
  EXPECT_EQ(e.vital & (VITAL_RAW | VITAL_PROCESSED), VITAL_PROCESSED);
  EXPECT_EQ(e.vital & ~(VITAL_RAW | VITAL_PROCESSED), 0x30041);
  EXPECT_EQ(FreeBlocks(ds()), Blocks{});
  EXPECT_EQ(ReadHeader(ds()).generation, generation + 1);

  // Second: the first processed version's space goes back to the list.
  const int32_t p1 = e.newest;
  const int32_t p1_size = RecordSize(p1);
  ASSERT_EQ(AddVersion(r, 6, false), 0);
  e = ReadEntry(ds(), r);
  EXPECT_EQ(e.oldest, first);
  EXPECT_GT(e.newest, p1);
  EXPECT_EQ(FreeBlocks(ds()), (Blocks{{p1, p1_size}}));
  EXPECT_EQ(ReadHeader(ds()).generation, generation + 2);
}

TEST_F(WriteTest, RawVersionKeepsTheOnlyVersionAsNewest) {
  const int r = AddRecord(10);
  const int32_t first = ReadEntry(ds(), r).oldest;
  Object obj(MakeAcquisition("raw", F_XPS, F_SPECTRUM, 4));
  obj->objno = r;
  obj->version = 0;
  ASSERT_EQ(write_new_raw_version(ds(), obj), 0);
  EXPECT_EQ(obj->version, 1);
  const IENTRY e = ReadEntry(ds(), r);
  EXPECT_EQ(e.newest, first);
  EXPECT_NE(e.oldest, first);
  EXPECT_EQ(e.vital & (VITAL_RAW | VITAL_PROCESSED), VITAL_RAW);
  EXPECT_EQ(FreeBlocks(ds()), Blocks{});
  // The name stays that of the first version.
  EXPECT_STREQ(e.name, "rec");
}

TEST_F(WriteTest, RawVersionOfAProcessedRecordReleasesThePreviousRaw) {
  Open(DS_MODE_WRITE);
  const int r = AddRecord(10);
  const int32_t raw0 = ReadEntry(ds(), r).oldest;
  const int32_t raw0_size = RecordSize(raw0);
  ASSERT_EQ(AddVersion(r, 4, false), 0);
  const int32_t processed = ReadEntry(ds(), r).newest;
  ASSERT_EQ(AddVersion(r, 4, true), 0);
  const IENTRY e = ReadEntry(ds(), r);
  EXPECT_EQ(e.newest, processed);
  EXPECT_EQ(FreeBlocks(ds()), (Blocks{{raw0, raw0_size}}));
  EXPECT_EQ(e.vital & (VITAL_RAW | VITAL_PROCESSED), VITAL_RAW);
}

TEST_F(WriteTest, ResetDropsTheProcessedVersion) {
  Open(DS_MODE_WRITE);
  const int r = AddRecord(10);
  // A single version: nothing to do, nothing written.
  std::string before = testutil::ReadFile(path_);
  EXPECT_EQ(reset_object(ds(), r), 0);
  EXPECT_EQ(testutil::ReadFile(path_), before);

  ASSERT_EQ(AddVersion(r, 4, false), 0);
  const IENTRY e0 = ReadEntry(ds(), r);
  const int32_t processed_size = RecordSize(e0.newest);
  const uint32_t generation = ReadHeader(ds()).generation;
  EXPECT_EQ(reset_object(ds(), r), 0);
  const IENTRY e = ReadEntry(ds(), r);
  EXPECT_EQ(e.newest, e.oldest);
  EXPECT_EQ(e.vital, e0.vital);  // still marked processed
  EXPECT_EQ(ReadHeader(ds()).generation, generation + 1);
  EXPECT_EQ(FreeBlocks(ds()), (Blocks{{e0.newest, processed_size}}));

  // After a reset the raw version is current for both reads.
  Object raw(read_object(ds(), r, 0));
  Object newest(read_object(ds(), r, 1));
  ASSERT_NE(raw.get(), nullptr);
  ASSERT_NE(newest.get(), nullptr);
  EXPECT_EQ(EncodeObject(raw), EncodeObject(newest));

  // A raw version after the reset keeps the old record as newest.
  ASSERT_EQ(AddVersion(r, 4, true), 0);
  EXPECT_EQ(ReadEntry(ds(), r).newest, e0.oldest);
}

TEST_F(WriteTest, ReleasedSpaceIsReusedByLaterRecords) {
  Open(DS_MODE_WRITE);
  const int r = AddRecord(50);
  ASSERT_EQ(AddVersion(r, 50, false), 0);
  const int32_t p1 = ReadEntry(ds(), r).newest;
  const int32_t p1_size = RecordSize(p1);
  ASSERT_EQ(reset_object(ds(), r), 0);
  EXPECT_EQ(FreeBlocks(ds()), (Blocks{{p1, p1_size}}));
  const long size = writertest::FileSize(path_);
  // A record no larger takes the freed block's tail, and with fewer than
  // 20 bytes left over the whole block.
  const int r2 = AddRecord(50);
  const int32_t r2_at = ReadEntry(ds(), r2).oldest;
  const int32_t r2_size = RecordSize(r2_at);
  ASSERT_LE(p1_size - r2_size, 16);
  EXPECT_EQ(r2_at, p1 + p1_size - r2_size);
  EXPECT_EQ(writertest::FileSize(path_), size);
  EXPECT_EQ(FreeBlocks(ds()), Blocks{});
}

// ---- modes and arguments ----

enum class Op { kNew, kRaw, kProcessed, kReset, kIdentity };
struct ModeCase {
  int mode;
  Op op;
  bool allowed;
  bool warns;  // when refused
};
std::ostream &operator<<(std::ostream &os, const ModeCase &c) {
  return os << "mode " << c.mode << " op " << static_cast<int>(c.op);
}

class WriteModes : public WriteTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(WriteModes, OnlyAllowedOperationsWrite) {
  const ModeCase &c = GetParam();
  const int r = AddRecord(4);
  ASSERT_EQ(AddVersion(r, 4, true), 0);  // so that a reset has work
  if (c.mode != DS_MODE_CREATE) Open(c.mode);
  const std::string before = testutil::ReadFile(path_);
  dataset_errno = 0;

  Object obj(MakeAcquisition("m", F_XPS, F_SPECTRUM, 2));
  obj->objno = r;
  obj->version = 5;
  testing::internal::CaptureStderr();
  int rc = -2;
  switch (c.op) {
    case Op::kNew:
      rc = write_new_object(ds(), obj);
      break;
    case Op::kRaw:
      rc = write_new_raw_version(ds(), obj);
      break;
    case Op::kProcessed:
      rc = write_new_processed_version(ds(), obj);
      break;
    case Op::kReset:
      rc = reset_object(ds(), r);
      break;
    case Op::kIdentity:
      rc = add_dataset_identity(ds(), "id", "comment");
      break;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  if (c.allowed) {
    EXPECT_EQ(rc, 0) << dataset_perror("write");
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(dataset_errno, EACCES);
    EXPECT_EQ(testutil::ReadFile(path_), before);
    EXPECT_EQ(obj->version, 5);
    EXPECT_EQ(err.rfind("Warning: error at line ", 0) == 0, c.warns) << err;
    if (c.warns) {
      EXPECT_NE(err.find(" in file: dataset\n"), std::string::npos) << err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteModes,
                         testing::Values(ModeCase{DS_MODE_CREATE, Op::kNew, true, false},
                                         ModeCase{DS_MODE_CREATE, Op::kRaw, true, false},
                                         ModeCase{DS_MODE_CREATE, Op::kProcessed, false, false},
                                         ModeCase{DS_MODE_CREATE, Op::kReset, false, false},
                                         ModeCase{DS_MODE_CREATE, Op::kIdentity, true, false},
                                         ModeCase{DS_MODE_WRITE, Op::kProcessed, true, false},
                                         ModeCase{DS_MODE_WRITE, Op::kReset, true, false},
                                         ModeCase{DS_MODE_READ, Op::kNew, false, false},
                                         ModeCase{DS_MODE_READ, Op::kRaw, false, true},
                                         ModeCase{DS_MODE_READ, Op::kProcessed, false, false},
                                         ModeCase{DS_MODE_READ, Op::kReset, false, false},
                                         ModeCase{DS_MODE_READ, Op::kIdentity, false, false}));

TEST_F(WriteTest, NullObjectWarnsAndLeavesTheErrorCode) {
  using Writer = int (*)(DATASET *, OBJECT *);
  for (Writer writer : {Writer{write_new_object}, Writer{write_new_raw_version},
                        Writer{write_new_processed_version}}) {
    dataset_errno = 12345;
    testing::internal::CaptureStderr();
    EXPECT_EQ(writer(ds(), nullptr), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Warning: error at line ", 0), 0u) << err;
    EXPECT_EQ(dataset_errno, 12345);
  }
}

TEST_F(WriteTest, VersionOfARecordThatDoesNotExistIsRefusedBeforeAnySpaceIsTaken) {
  Open(DS_MODE_WRITE);
  ASSERT_EQ(writertest::WriteRecords(ds(), 3), 3);
  const std::string before = testutil::ReadFile(path_);
  // 0: never written; 4: beyond the last record but inside the first block;
  // 200: beyond the index chain.
  for (int32_t objno : {0, -1, 4, 200}) {
    for (bool raw : {true, false}) {
      dataset_errno = 0;
      EXPECT_EQ(AddVersion(objno, 4, raw, 7), -1) << objno;
      EXPECT_EQ(dataset_errno, DS_RANGE) << objno;
      EXPECT_EQ(testutil::ReadFile(path_), before) << objno;
    }
  }
  Object obj(MakeAcquisition("x", F_XPS, F_SPECTRUM, 1));
  obj->objno = 4;
  obj->version = 7;
  EXPECT_EQ(write_new_processed_version(ds(), obj), -1);
  EXPECT_EQ(obj->version, 7);
  EXPECT_EQ(reset_object(ds(), 4), -1);
  EXPECT_EQ(dataset_errno, DS_RANGE);
}

// A header that claims more records than its index holds (128 in one
// block of 3): the new record's block would not follow the chain, and
// appending one would file it in record 65's slot.
TEST_F(WriteTest, NewIndexBlockThatWouldNotFollowTheChainIsRefused) {
  check_consistent_ = false;
  ASSERT_EQ(writertest::WriteRecords(ds(), 3), 3);
  ds_.reset();
  std::string bytes = testutil::ReadFile(path_);
  fmt::EncodeWord(128, &bytes[fmt::kNrecordsOffset]);
  ASSERT_TRUE(testutil::WriteFile(path_, bytes));
  Open(DS_MODE_WRITE);
  Object obj(MakeAcquisition("late", F_XPS, F_SPECTRUM, 4));
  dataset_errno = 0;
  EXPECT_EQ(write_new_object(ds(), obj), -1);
  EXPECT_EQ(dataset_errno, DS_INCONSISTENT);
  EXPECT_EQ(obj->objno, 0);
  EXPECT_TRUE(testutil::ReadFile(path_) == bytes) << "the refused write wrote";
}

// A header without an index chain: the end of the index is reported as
// damage, with its code, like a chain that ends too soon.
TEST_F(WriteTest, HeaderWithoutAnIndexChainIsDamageAtTheEndOfTheIndex) {
  check_consistent_ = false;
  ASSERT_EQ(writertest::WriteRecords(ds(), 3), 3);
  ds_.reset();
  std::string bytes = testutil::ReadFile(path_);
  fmt::EncodeWord(0, &bytes[fmt::kIndexPOffset]);
  ASSERT_TRUE(testutil::WriteFile(path_, bytes));
  Open(DS_MODE_READ);
  ENTRY_INFO items[4];
  for (int first : {4, 0}) {
    dataset_errno = 0;
    EXPECT_EQ(get_index_entries(ds(), first, 4, items), -1) << first;
    EXPECT_EQ(dataset_errno, DS_INCONSISTENT) << first;
  }
}

TEST_F(WriteTest, UnreadableReplacedVersionFailsTheWrite) {
  Open(DS_MODE_WRITE);
  const int r = AddRecord(4);
  ASSERT_EQ(AddVersion(r, 4, false), 0);
  // Point the processed version past the end of the file.
  const long newest_at = fmt::kFirstIndexBlock + fmt::EntryOffset(0) + fmt::kEntryNewestOffset;
  ASSERT_TRUE(dstest::PutWord(path_, newest_at, 0x7ffffff0));
  Open(DS_MODE_WRITE);  // a fresh handle reads the damaged block
  const std::string before = testutil::ReadFile(path_);

  Object obj(MakeAcquisition("p", F_XPS, F_SPECTRUM, 1));
  obj->objno = r;
  obj->version = 1;
  dataset_errno = 0;
  EXPECT_EQ(write_new_processed_version(ds(), obj), -1);
  EXPECT_EQ(dataset_errno, DS_INCONSISTENT);
  EXPECT_EQ(obj->version, 1);
  // Nothing written: the file only grew by the abandoned record's space.
  const std::string after = testutil::ReadFile(path_);
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(ReadEntry(ds(), r).newest, 0x7ffffff0);

  dataset_errno = 0;
  EXPECT_EQ(reset_object(ds(), r), -1);
  EXPECT_EQ(dataset_errno, DS_INCONSISTENT);
  EXPECT_EQ(testutil::ReadFile(path_), after);
  check_consistent_ = false;  // the damage stays
  EXPECT_EQ(writertest::Consistent(ds()), 0);
}

// ---- the entry's name ----

struct NameCase {
  const char *what;
  std::vector<char> text;  // field 37's elements; empty: no field
  std::string expected;    // the 16 name bytes
};
std::ostream &operator<<(std::ostream &os, const NameCase &c) { return os << c.what; }

class EntryName : public WriteTest, public testing::WithParamInterface<NameCase> {};

TEST_P(EntryName, CopiedFromTheFieldsOwnElements) {
  const NameCase &c = GetParam();
  Object obj(MakeAcquisition(nullptr, F_XPS, F_SPECTRUM, 1));
  if (!c.text.empty()) {
    // An exact-size block, so that reading past it is caught by the
    // sanitizer build.
    char *block = static_cast<char *>(std::malloc(c.text.size()));
    std::memcpy(block, c.text.data(), c.text.size());
    ASSERT_EQ(obj_put_char_array(obj, writertest::kRegionName, static_cast<int32_t>(c.text.size()),
                                 block),
              0);
  }
  ASSERT_EQ(write_new_object(ds(), obj), 0);
  const IENTRY e = ReadEntry(ds(), obj->objno);
  EXPECT_EQ(std::string(e.name, sizeof e.name), c.expected);
}

std::vector<char> Chars(const std::string &s) { return {s.begin(), s.end()}; }
std::string Name(const std::string &s) { return s + std::string(16 - s.size(), '\0'); }

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryName,
    testing::Values(
        NameCase{"terminated", Chars(std::string("abc", 4)), Name("abc")},
        NameCase{"unterminated", Chars("abc"), Name("abc")},
        NameCase{"exactly 15", Chars(std::string("fifteen-chars!!", 16)), Name("fifteen-chars!!")},
        NameCase{"long, cut to 15", Chars("a-name-much-longer-than-16"), Name("a-name-much-lon")},
        NameCase{"no field", {}, Name("")}));

// ---- identity and comment ----

TEST_F(WriteTest, IdentityAndCommentLengths) {
  char *identity = nullptr;
  char *comment = nullptr;
  const auto texts = [&] {
    read_dataset_identity(ds(), &identity, &comment);
    return std::make_pair(std::string(identity), std::string(comment));
  };
  const std::string long_identity(100, 'i');
  ASSERT_EQ(add_dataset_identity(ds(), long_identity.c_str(), "first comment"), 0);
  EXPECT_EQ(texts(), std::make_pair(std::string(79, 'i'), std::string("first comment")));

  // A shorter identity reads back alone; a null comment stays as it was.
  ASSERT_EQ(add_dataset_identity(ds(), "short", nullptr), 0);
  EXPECT_EQ(texts(), std::make_pair(std::string("short"), std::string("first comment")));

  // 80 characters are ignored, 79 are stored; an empty identity stays.
  ASSERT_EQ(add_dataset_identity(ds(), "", std::string(80, 'c').c_str()), 0);
  EXPECT_EQ(texts(), std::make_pair(std::string("short"), std::string("first comment")));
  ASSERT_EQ(add_dataset_identity(ds(), nullptr, std::string(79, 'c').c_str()), 0);
  EXPECT_EQ(texts(), std::make_pair(std::string("short"), std::string(79, 'c')));

  // The header's generation does not change: no index block is written.
  EXPECT_EQ(ReadHeader(ds()).generation, 1u);
}

// ---- commit failures ----

TEST_F(WriteTest, FailedCommitsAreReported) {
  Open(DS_MODE_WRITE);
  const int r = AddRecord(4);
  ASSERT_EQ(AddVersion(r, 4, false), 0);
  const std::string before = testutil::ReadFile(path_);

  faults::Injector injector;
  injector.CommitOnly(true);
  injector.FailAt(faults::kWrite, 1, EIO, true);
  testing::internal::CaptureStderr();
  Object obj(MakeAcquisition("x", F_XPS, F_SPECTRUM, 1));
  const int write_rc = write_new_object(ds(), obj);
  const int reset_rc = reset_object(ds(), r);
  const int identity_rc = add_dataset_identity(ds(), "identity", "comment");
  testing::internal::GetCapturedStderr();
  injector.Heal();

  EXPECT_EQ(write_rc, -1);
  EXPECT_EQ(reset_rc, -1);
  EXPECT_EQ(identity_rc, -1);
  // No byte segment reached the file (the first record's space was grown).
  const std::string after = testutil::ReadFile(path_);
  EXPECT_EQ(after.substr(0, before.size()), before);
  // A fresh handle sees the file as it is.
  Open(DS_MODE_WRITE);
}

TEST_F(WriteTest, RecordTooLargeForAnyFileIsRefusedBeforeSpaceIsTaken) {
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
  EXPECT_EQ(writertest::RunReport(ds()).result, 1);
}

// Version writes and commit failures: what the OBJECT keeps, and that the
// handle's later writes still leave a consistent file.

// Runs `write` with every write of the commit failing.
template <typename Write>
int WithFailingCommit(Write write) {
  faults::Injector injector;
  injector.CommitOnly(true);
  injector.FailAt(faults::kWrite, 1, EIO, true);
  testing::internal::CaptureStderr();
  const int rc = write();
  testing::internal::GetCapturedStderr();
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

// Inside a batch the handed-out check answers from sorted copies of the
// chain kept up to date write by write; after every kind of write (new
// records across a new index block, versions releasing space, resets,
// records in freed space) it must answer exactly as the walk of the chain
// for ranges on, inside, just before and just after every version, every
// index block and every free block.
TEST_F(WriteTest, InsideABatchTheHandedOutCheckAnswersAsTheWalkAfterEveryWrite) {
  Open(DS_MODE_WRITE);
  for (int k = 0; k < 60; ++k) AddRecord(10 + k % 7);
  ASSERT_EQ(begin_dataset_batch(ds()), 0);
  int met = 0, free_to_use = 0;
  const auto compare = [&](const std::string &after) {
    SCOPED_TRACE(after);
    DSETHDR h{};
    ASSERT_EQ(read_dsethdr(ds()->fd, &h), 0);
    index_cache_sync(ds(), &h);
    ASSERT_EQ(index_cache_complete(ds()), 0);
    std::vector<std::pair<int64_t, int64_t>> spots;  // start, size
    for (int r = 1; r <= h.nrecords; ++r) {
      const IENTRY e = ReadEntry(ds(), r);
      for (const int32_t v : {e.oldest, e.newest}) spots.emplace_back(v, RecordSize(v));
    }
    for (const INDEX_PAGE *p = ds()->index_chain; p != nullptr; p = p->next)
      spots.emplace_back(p->offset, IBLOCK_ALLOC);
    for (const auto &[at, size] : FreeBlocks(ds())) spots.emplace_back(at, size);
    for (const auto &[at, size] : spots) {
      for (const auto &[o, n] : std::vector<std::pair<int64_t, int64_t>>{
               {at, 4}, {at + 4, 8}, {at - 8, 8}, {at - 8, 9}, {at + size, 8},
               {at + size - 1, 8}, {at + 2, size}}) {
        if (o < first_record_byte(&h)) continue;
        const int walk = check_handed_out_walk(ds(), &h, o, n);
        EXPECT_EQ(check_handed_out(ds(), &h, o, n), walk) << o << " + " << n;
        (walk == 0 ? free_to_use : met) += 1;
      }
    }
  };
  compare("the batch's start");
  for (int k = 0; k < 8; ++k) AddRecord(30 + k);  // past 64 records: a new block
  compare("new records");
  ASSERT_EQ(AddVersion(3, 40, false), 0);
  ASSERT_EQ(AddVersion(3, 5, false), 0);  // releases the first processed version
  ASSERT_EQ(AddVersion(7, 9, true), 0);
  compare("versions");
  ASSERT_EQ(reset_object(ds(), 3), 0);
  compare("a reset");
  AddRecord(3);  // into the space just freed
  ASSERT_EQ(AddVersion(66, 12, false), 0);
  compare("a record in freed space");
  EXPECT_GT(met, 100);
  EXPECT_GT(free_to_use, 20);
  ASSERT_EQ(end_dataset_batch(ds(), 1), 0);
}

}  // namespace
