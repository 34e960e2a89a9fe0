// The storage report: its text for new, written and damaged files, and
// its result.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dataset/dataset_int.h"
#include "dataset/format.h"
#include "testutil.h"
#include "writer_testutil.h"

namespace {

namespace fmt = dset::format;
using writertest::Dataset;
using writertest::MakeAcquisition;
using writertest::Object;
using writertest::ReadEntry;
using writertest::ReadLength;
using writertest::RunReport;

// Both numbers are right-aligned in 11 columns, the width of the longest int32_t with its sign
// (-2147483648), so damaged offsets keep the columns aligned. A size above INT32_MAX does not fit
// the parameter; the damaged-length test formats its own line for that.
std::string Line(int32_t offset, int32_t size, const std::string &what) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%11d%11d  %s\n", offset, size, what.c_str());
  return buf;
}

// The name is taken from the open handle, so the expected text has to be built while that handle
// is alive.
std::string Heading(DATASET *ds) {
  return "\n\n\nDataset Storage Report for \"" + std::string(get_dataset_name(ds)) + "\"\n\n" +
         "     Offset       Size  Description\n\n";
}
const char kEnd[] = "\n\n***  End of report\n";

// Each test starts from a newly created file in its own directory. Members are destroyed in
// reverse order, so the dataset handle goes before the directory that holds its file; path_ is
// initialized from dir_ and must stay declared after it.
class ReportTest : public testing::Test {
 protected:
  void SetUp() override { Open(DS_MODE_CREATE); }
  void Open(int mode) {
    // Without this reset, make_unique would build the new handle on the same path while the old
    // one still exists.
    ds_.reset();
    ds_ = std::make_unique<Dataset>(path_, mode);
    // A failed ASSERT returns from Open alone; the calling test goes on with its next statement.
    ASSERT_TRUE(*ds_);
  }
  DATASET *ds() const { return ds_->get(); }
  // Writes a new raw record and returns the number found in objno after the write, which the tests
  // use as the record's index position.
  int AddRecord(int n_values) {
    Object obj(MakeAcquisition("r", F_XPS, F_SPECTRUM, n_values));
    EXPECT_EQ(write_new_object(ds(), obj), 0);
    return obj->objno;
  }
  // Setting objno selects the record that gets the processed version. The write's status is
  // returned unchecked, so callers must assert that it is 0.
  int AddProcessed(int record, int n_values) {
    Object obj(MakeAcquisition("r", F_XPS, F_SPECTRUM, n_values));
    obj->objno = record;
    return write_new_processed_version(ds(), obj);
  }
  // The length word does not count itself, so the space a record takes in the file is 4 bytes
  // more.
  int32_t Size(int32_t offset) { return ReadLength(ds(), offset) + 4; }

  testutil::TempDir dir_;
  std::string path_ = dir_.file("report.dset");
  std::unique_ptr<Dataset> ds_;
};

TEST_F(ReportTest, FreshFile) {
  const writertest::Report r = RunReport(ds(), /*details=*/true);
  EXPECT_EQ(r.result, 1);
  // The regions of a fresh file join without a gap: 1024 + 12 = 1036 and 1036 + 1796 = 2832, which
  // is the end of the file. A gap would add a lost-space line and break the exact match.
  EXPECT_EQ(r.out, Heading(ds()) + Line(0, 1024, "Header") + Line(1024, 12, "Free block") +
                       Line(1036, 1796, "Index block") + Line(2832, 0, "*** End of file") + kEnd);
  // Details go to stderr and print offsets and sizes in hex: 400 is 1024, the list head itself, so
  // both links of an empty free list point back to it, and c is its 12 bytes.
  EXPECT_EQ(r.err,
            "Free list header:\tforw_p = 400,\tback_p = 400,\tsize = c\n"
            "Index block:     \tnext=0\n");
}

TEST_F(ReportTest, QuietReportPrintsNothing) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(verify_dataset(ds(), 0, 0, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ReportTest, VersionsAndReleasedSpaceInOffsetOrder) {
  Open(DS_MODE_WRITE);
  const int r1 = AddRecord(10);
  const int r2 = AddRecord(3);
  ASSERT_EQ(AddProcessed(r1, 5), 0);
  ASSERT_EQ(AddProcessed(r1, 5), 0);  // releases the first processed version
  const IENTRY e1 = ReadEntry(ds(), r1);
  const IENTRY e2 = ReadEntry(ds(), r2);
  const auto free_blocks = writertest::FreeBlocks(ds());
  // Exactly one free block must exist here, since the expected text below has room for one and the
  // binding reads element 0.
  ASSERT_EQ(free_blocks.size(), 1u);
  const auto [free_at, free_size] = free_blocks[0];
  const long end = writertest::FileSize(path_);

  // r1 raw, r2, freed first processed version, r1's newest, end of file.
  const std::string expected = Heading(ds()) + Line(0, 1024, "Header") +
                               Line(1024, 12, "Free block") + Line(1036, 1796, "Index block") +
                               Line(e1.oldest, Size(e1.oldest), "Record 1 oldest") +
                               Line(e2.oldest, Size(e2.oldest), "Record 2 oldest") +
                               Line(free_at, free_size, "Free block (cached)") +
                               Line(e1.newest, Size(e1.newest), "Record 1 (newest)") +
                               Line(static_cast<int32_t>(end), 0, "*** End of file") + kEnd;
  const writertest::Report r = RunReport(ds(), /*details=*/true);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out, expected);
  // The first record starts where the fresh file ended.
  EXPECT_EQ(e1.oldest, 2832);
  EXPECT_EQ(free_at, e2.oldest + Size(e2.oldest));
  // The second processed version lies right behind the space of the first, although both have the
  // same size: that space was not yet free when the new version was placed.
  EXPECT_EQ(e1.newest, free_at + free_size);
  // Details: the list, the cache entry and both index entries.
  char detail[256];
  std::snprintf(detail, sizeof detail, "Free cache entry:\toffset = %x,\tsize = %x\n", free_at,
                free_size);
  EXPECT_NE(r.err.find(detail), std::string::npos) << r.err;
  std::snprintf(detail, sizeof detail, "Index entry:     \toldest=%x\tnewest=%x,\tname=r\n",
                e1.oldest, e1.newest);
  EXPECT_NE(r.err.find(detail), std::string::npos) << r.err;
  // With a single free block, both of its links lead to the list head at 1024, hex 400.
  std::snprintf(detail, sizeof detail,
                "Free list entry :\tforw_p = 400,\tback_p = 400, size = %x\n", free_size);
  EXPECT_NE(r.err.find(detail), std::string::npos) << r.err;
}

TEST_F(ReportTest, SmallRemainderShowsAsLostSpace) {
  Open(DS_MODE_WRITE);
  const int r1 = AddRecord(10);
  ASSERT_EQ(AddProcessed(r1, 10), 0);
  const int32_t p1 = ReadEntry(ds(), r1).newest;
  const int32_t p1_size = Size(p1);
  ASSERT_EQ(reset_object(ds(), r1), 0);  // p1 is free now
  ASSERT_EQ(AddProcessed(r1, 8), 0);     // 8 bytes smaller: too little left to keep
  const IENTRY e = ReadEntry(ds(), r1);
  // The new version takes the upper end of the freed block, so the 8 bytes left over lie in front
  // of it. They are fewer than the 12 bytes the list head occupies.
  EXPECT_EQ(e.newest, p1 + 8);
  EXPECT_EQ(Size(e.newest), p1_size - 8);
  const writertest::Report r = RunReport(ds());
  // Lost space alone does not make a file inconsistent: the map adds a positive gap to its lost
  // bytes, while a negative one becomes a finding.
  EXPECT_EQ(r.result, 1);
  EXPECT_NE(r.out.find(Line(p1, 8, "Lost Space") + Line(p1 + 8, p1_size - 8, "Record 1 (newest)")),
            std::string::npos)
      << r.out;
}

TEST_F(ReportTest, ManyRecordsAcrossIndexBlocksStayConsistent) {
  ds_.reset();
  const std::string path = dir_.file("many.dset");
  ASSERT_TRUE(writertest::BuildDataset(path, 130, 6, 3));
  Dataset ds(path, DS_MODE_READ);
  ASSERT_TRUE(ds);
  const writertest::Report r = RunReport(ds);
  EXPECT_EQ(r.result, 1) << r.out;
  const auto count = [&](const std::string &text) {
    size_t n = 0;
    // The search resumes one character after each hit and ends at npos, so overlapping matches
    // would count too.
    for (size_t at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("  Index block\n"), 3u);  // records 1-64, 65-128, 129-130
  // A record whose oldest and newest offsets are equal gets one region, labelled oldest. The
  // (newest) lines therefore count just the records with a separate processed version, here 43, or
  // 130 / 3 rounded down.
  EXPECT_EQ(count(" oldest\n"), 130u);
  EXPECT_EQ(count(" (newest)\n"), 43u);
  EXPECT_EQ(count("***  End of report"), 1u);
  EXPECT_EQ(count("*** Record overlaps"), 0u);
}

// ---- damaged files ----

struct Damage {
  const char *what;
  // Word patches relative to the file as built by the fixture: (offset, value).
  std::vector<std::pair<long, int32_t>> (*patches)(const IENTRY &e1, int32_t free_at,
                                                   int32_t free_size);
  std::string expected;  // text the report must contain
};
// Lets the test framework print a failing case by its description instead of by its raw bytes.
std::ostream &operator<<(std::ostream &os, const Damage &d) { return os << d.what; }

class DamagedReport : public ReportTest, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedReport, IsReportedAndFails) {
  Open(DS_MODE_WRITE);
  const int r1 = AddRecord(10);
  AddRecord(3);
  ASSERT_EQ(AddProcessed(r1, 5), 0);
  ASSERT_EQ(AddProcessed(r1, 5), 0);
  const auto free_blocks = writertest::FreeBlocks(ds());
  ASSERT_EQ(free_blocks.size(), 1u);
  const IENTRY e1 = ReadEntry(ds(), r1);
  // The undamaged file must pass first, so that a result of 0 further down can be blamed on the
  // patches.
  ASSERT_EQ(RunReport(ds()).result, 1);

  const auto patches = GetParam().patches(e1, free_blocks[0].first, free_blocks[0].second);
  // The offsets were collected through the open handle; it is closed before the file is changed
  // behind it, and the report then reads the damaged words through a new one.
  ds_.reset();
  for (const auto &[offset, value] : patches)
    ASSERT_TRUE(dstest::PutWord(path_, offset, value));
  Open(DS_MODE_READ);
  const writertest::Report r = RunReport(ds(), /*details=*/true);
  EXPECT_EQ(r.result, 0);
  EXPECT_NE(r.out.find(GetParam().expected), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find(kEnd), std::string::npos);  // the report runs to its end
}

// File positions of the index entries of records 1 and 2, the first two in the first index block.
constexpr long kEntry0 = fmt::kFirstIndexBlock + fmt::EntryOffset(0);
constexpr long kEntry1 = fmt::kFirstIndexBlock + fmt::EntryOffset(1);
// Word 0 of a cache entry is the block's offset, word 1 its size.
constexpr long CacheAt(int i, int word) { return fmt::CacheEntryOffset(i) + 4 * word; }

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedReport,
    testing::Values(
        Damage{"two cache entries for one block",
               [](const IENTRY &, int32_t at, int32_t size) {
                 // Cache entry 1 repeats entry 0. Checking entry 0 marks the block as cached, so
                 // entry 1 no longer finds an unmarked free block at that offset and is invalid.
                 return std::vector<std::pair<long, int32_t>>{{CacheAt(1, 0), at},
                                                              {CacheAt(1, 1), size}};
               },
               "*** Invalid cache entry, offset = "},
        Damage{"cache entry of the wrong size",
               [](const IENTRY &, int32_t, int32_t size) {
                 // The offset still matches a free block, so the block is marked as cached even
                 // though the size mismatch makes the entry invalid. An intact file shows this
                 // text as well; the result of 0 is what reveals the damage.
                 return std::vector<std::pair<long, int32_t>>{{CacheAt(0, 1), size + 4}};
               },
               "Free block (cached)\n"},
        Damage{"two records in one place",
               [](const IENTRY &e1, int32_t, int32_t) {
                 // Both offsets of record 2 move to record 1's oldest version. Being equal, they
                 // give one region, and two regions with one start overlap by the whole size of
                 // the first.
                 return std::vector<std::pair<long, int32_t>>{
                     {kEntry1 + fmt::kEntryOldestOffset, e1.oldest},
                     {kEntry1 + fmt::kEntryNewestOffset, e1.oldest}};
               },
               "*** Record overlaps next by "},
        Damage{"free list not ending at its head",
               [](const IENTRY &, int32_t at, int32_t) {
                 // The first word of a free block is its forward link. Records start at 2832, so
                 // 2000 lies before the block and ends the ascending walk, but it is not the head
                 // at 1024 where the list must close.
                 return std::vector<std::pair<long, int32_t>>{{at, 2000}};
               },
               "*** Free list incorrectly terminated\n"},
        Damage{"length word beyond the end of the file",
               [](const IENTRY &, int32_t, int32_t) {
                 // The length word cannot be read there, so the region is given just the 4 bytes
                 // of the word itself.
                 return std::vector<std::pair<long, int32_t>>{
                     {kEntry0 + fmt::kEntryNewestOffset, 0x7ffffff0}};
               },
               Line(0x7ffffff0, 4, "Record 1 (newest)")},
        Damage{"free-list header beyond the end of the file",
               [](const IENTRY &, int32_t, int32_t) {
                 // An unreadable free header is replaced by zeros: the block is listed with size
                 // 0, and its zero link ends the walk.
                 return std::vector<std::pair<long, int32_t>>{{fmt::kFirstFreeHdr, 0x7ffffff0}};
               },
               Line(0x7ffffff0, 0, "Free block")}));

TEST_F(ReportTest, UnreadablePartsAreNamedInTheDetails) {
  Open(DS_MODE_WRITE);
  AddRecord(4);
  ds_.reset();
  // Two different bad offsets let each message be traced to its own patch; the details print them
  // in hex, as written here.
  ASSERT_TRUE(dstest::PutWord(path_, kEntry0 + fmt::kEntryOldestOffset, 0x40000000));
  ASSERT_TRUE(dstest::PutWord(path_, fmt::kFirstFreeHdr, 0x50000000));
  Open(DS_MODE_READ);
  const writertest::Report r = RunReport(ds(), /*details=*/true);
  EXPECT_EQ(r.result, 0);
  EXPECT_NE(r.err.find("*** Free list header at 50000000 unreadable\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("*** Length word at 40000000 unreadable\n"), std::string::npos) << r.err;
}

// ---- index damage: records the index cannot reach ----

int32_t ReadWord(const std::string &path, long offset) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  unsigned char b[4] = {};
  const bool ok =
      f != nullptr && std::fseek(f, offset, SEEK_SET) == 0 && std::fread(b, 1, 4, f) == 4;
  if (f != nullptr) std::fclose(f);
  EXPECT_TRUE(ok) << "word at " << offset;
  return static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 |
                              b[3]);
}

struct ChainDamage {
  const char *what;
  // (offset, value) patches, given the offsets of the second and third
  // index blocks of a file of 130 records.
  std::vector<std::pair<long, int32_t>> (*patches)(int32_t second, int32_t third);
  const char *expected;   // the report's line about the index
  int reachable_records;  // records still listed
};
std::ostream &operator<<(std::ostream &os, const ChainDamage &d) { return os << d.what; }

class BrokenIndexChain : public testing::TestWithParam<ChainDamage> {};

TEST_P(BrokenIndexChain, MakesTheFileInconsistent) {
  testutil::TempDir dir;
  const std::string path = dir.file("chain.dset");
  ASSERT_TRUE(writertest::BuildDataset(path, 130));
  // The block offsets must be read before patching, since the patches overwrite the very links
  // followed here.
  const int32_t second = ReadWord(path, fmt::kFirstIndexBlock + fmt::kNextOffset);
  const int32_t third = ReadWord(path, second + fmt::kNextOffset);
  ASSERT_GT(second, 0);
  ASSERT_GT(third, 0);
  for (const auto &[offset, value] : GetParam().patches(second, third))
    ASSERT_TRUE(dstest::PutWord(path, offset, value));

  Dataset ds(path, DS_MODE_READ);
  ASSERT_TRUE(ds);
  const writertest::Report r = RunReport(ds);
  EXPECT_EQ(r.result, 0) << r.out;
  EXPECT_NE(r.out.find(GetParam().expected), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(kEnd), std::string::npos);
  // What the intact blocks reach is still mapped, and nothing else.
  const int n = GetParam().reachable_records;
  // The last reachable record must be listed and the one after it must not, which pins the cut
  // exactly.
  EXPECT_NE(r.out.find("  Record " + std::to_string(n) + " oldest\n"), std::string::npos);
  EXPECT_EQ(r.out.find("  Record " + std::to_string(n + 1) + " oldest\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenIndexChain,
    testing::Values(
        ChainDamage{
            "next beyond the end of the file",
            [](int32_t second, int32_t) {
              // The first two blocks are still read, giving 2 * 64 = 128 records; the third block,
              // with records 129 and 130, is out of reach.
              return std::vector<std::pair<long, int32_t>>{{second + fmt::kNextOffset, 0x7ffffff0}};
            },
            "*** Index chain unreadable after 2 blocks\n", 128},
        ChainDamage{"negative next",
                    [](int32_t second, int32_t) {
                      return std::vector<std::pair<long, int32_t>>{{second + fmt::kNextOffset, -8}};
                    },
                    "*** Index chain unreadable after 2 blocks\n", 128},
        ChainDamage{"next looping back to the first block",
                    [](int32_t second, int32_t) {
                      // A link back to a block already read counts as a failed walk, so the report
                      // ends instead of going round and listing records twice.
                      return std::vector<std::pair<long, int32_t>>{
                          {second + fmt::kNextOffset, fmt::kFirstIndexBlock}};
                    },
                    "*** Index chain unreadable after 2 blocks\n", 128},
        ChainDamage{"first block cut off the chain",
                    [](int32_t, int32_t) {
                      // A next of 0 is a regular end of chain, so the walk itself succeeds. The
                      // damage shows only against the record count: 1 * 64 is less than 130.
                      return std::vector<std::pair<long, int32_t>>{
                          {fmt::kFirstIndexBlock + fmt::kNextOffset, 0}};
                    },
                    "*** Index chain of 1 blocks too short for 130 records\n", 64},
        ChainDamage{"record count beyond the chain",
                    [](int32_t, int32_t) {
                      // 193 is the smallest count that three blocks cannot hold, as 3 * 64 = 192.
                      return std::vector<std::pair<long, int32_t>>{{fmt::kNrecordsOffset, 193}};
                    },
                    // The third block's unused entries are read as they are.
                    "*** Index chain of 3 blocks too short for 193 records\n", 192}));

// A length word that is negative or larger than the file gives a region
// that runs past the end of the file: an overlap, its size in 64 bits.
TEST_F(ReportTest, DamagedLengthWordShowsAsAnOverlap) {
  Open(DS_MODE_WRITE);
  AddRecord(10);
  const int r2 = AddRecord(3);
  const int32_t at = ReadEntry(ds(), r2).oldest;
  const long file_size = writertest::FileSize(path_);
  // With nothing between this record and the end of the file, the overlap expected below is simply
  // how far the region runs past that end.
  ASSERT_EQ(at + Size(at), file_size);  // the last region before the end of the file
  ds_.reset();

  // Every pass overwrites the same word, so the original need not be restored in between.
  for (const int32_t word : {-16, -1, INT32_MIN, 0x7ffffff0, INT32_MAX}) {
    SCOPED_TRACE(word);
    ASSERT_TRUE(dstest::PutWord(path_, at, word));
    Open(DS_MODE_READ);
    const writertest::Report r = RunReport(ds());
    ds_.reset();
    // The word is taken as unsigned before it is widened: -16 becomes 4294967280, plus 4 gives
    // 4294967284. For -1 the sum is 4294967299, which no longer fits in 32 bits.
    const long long size = static_cast<long long>(static_cast<uint32_t>(word)) + 4;
    char line[128];
    std::snprintf(line, sizeof line,
                  "%11d%11lld  Record 2 oldest\n*** Record overlaps next by %lld bytes\n", at, size,
                  at + size - file_size);
    EXPECT_EQ(r.result, 0);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
}

// The map's order is the one add_record's sorted list gives, ties included.
TEST(SortMap, OrdersAsAddRecordDoes) {
  // A fixed seed repeats the same offsets on every run with the same C library.
  std::srand(20);
  std::vector<dset::store::MapRegion> regions;
  REGION head{nullptr, 0, 1024, REGION_HEADER, 0, 0};
  for (uint32_t k = 0; k < 2000; ++k) {
    // Few distinct offsets, negative and zero ones too, so most are ties.
    const int32_t offset = std::rand() % 50 * 100 - 500;
    regions.push_back({k, offset, REGION_RECORD, static_cast<int>(k), 0, k});
    // The loop counter goes in as the size, which serves as a tag: it matches the region's added
    // number in the array, so the two orders can be compared.
    ASSERT_NE(add_record(&head, REGION_RECORD, offset, static_cast<int32_t>(k), 0, 0), nullptr);
  }
  dset::store::SortMap(regions.data(), regions.size());
  std::vector<int64_t> from_list, sorted;
  for (REGION *r = head.next; r != nullptr;) {
    from_list.push_back(r->size);  // the order of addition
    // The link is saved before the node is freed. The head lives on the stack and is left out of
    // the freeing.
    REGION *next = r->next;
    std::free(r);
    r = next;
  }
  for (const auto &m : regions) sorted.push_back(m.added);
  EXPECT_EQ(sorted, from_list);
}

TEST(AddRecord, KeepsOffsetOrderAndPutsTheLatestOfEqualOffsetsFirst) {
  REGION head{nullptr, 0, 1024, REGION_HEADER, 0, 0};
  ASSERT_NE(add_record(&head, REGION_FREE, 5000, 10, 0, 0), nullptr);
  ASSERT_NE(add_record(&head, REGION_RECORD, 3000, 10, 1, 0), nullptr);
  ASSERT_NE(add_record(&head, REGION_RECORD, 5000, 20, 2, 0), nullptr);
  // This offset equals the head's own, where the rule for ties would put the new region first; the
  // head must stay in front all the same.
  ASSERT_NE(add_record(&head, REGION_INDEX, 0, 1796, 0, 0), nullptr);  // never before the head
  std::vector<std::pair<int32_t, int>> order;
  for (REGION *r = head.next; r != nullptr;) {
    order.emplace_back(r->offset, r->kind);
    REGION *next = r->next;
    std::free(r);
    r = next;
  }
  // The kinds tell the two regions at 5000 apart: the record was added after the free block and so
  // precedes it.
  const std::vector<std::pair<int32_t, int>> expected = {
      {0, REGION_INDEX}, {3000, REGION_RECORD}, {5000, REGION_RECORD}, {5000, REGION_FREE}};
  EXPECT_EQ(order, expected);
}

}  // namespace
