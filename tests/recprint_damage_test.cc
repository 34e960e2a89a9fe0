// recprint on damaged indexes: every record whose index block can be
// reached is printed, and the dump ends with the error line whenever it met
// a part of the index it could not read, so that a truncated or broken copy
// never looks intact. With both streams in one file, every message stands
// between whole records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dataset/dataset_int.h"
#include "testutil.h"
#include "writer_testutil.h"

#ifndef RECPRINT_PATH
#error "recprint_damage_test needs the recprint executable"
#endif

namespace {

namespace fmt = dset::format;
using writertest::BuildDataset;
using dstest::PutWord;

constexpr int kRecords = 70;  // two index blocks

int32_t WordAt(const std::string &bytes, size_t offset) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + offset);
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Command(const std::string &path) {
  return std::string("'") + RECPRINT_PATH + "' '" + path + "' ALL";
}

class RecprintDamageTest : public ::testing::Test {
 protected:
  std::string Path(const std::string &name) const { return dir_.file(name); }
  testutil::TempDir dir_;
};

TEST_F(RecprintDamageTest, RecordsBeforeTheDamageThenTheErrorLine) {
  const std::string good = Path("good.dset");
  ASSERT_TRUE(BuildDataset(good, kRecords));
  const std::string bytes = testutil::ReadFile(good);
  const int32_t second = WordAt(bytes, fmt::kFirstIndexBlock + fmt::kNextOffset);
  ASSERT_GT(second, 0);
  const int32_t past_end = static_cast<int32_t>(bytes.size()) + 4096;

  const std::string empty = Path("empty.dset");
  ASSERT_TRUE(BuildDataset(empty, 0));
  const std::string empty_bytes = testutil::ReadFile(empty);

  struct Case {
    const char *name;
    std::string bytes;
    long patch_at;  // -1: none
    int32_t value;
    size_t printed;
    bool error;
  } cases[] = {
      {"intact", bytes, -1, 0, kRecords, false},
      {"empty and intact", empty_bytes, -1, 0, 0, false},
      {"empty, cut inside its index block", empty_bytes.substr(0, fmt::kFirstIndexBlock + 900), -1,
       0, 0, true},
      {"last link past the end of the file", bytes, second + fmt::kNextOffset, past_end, kRecords,
       true},
      {"negative last link", bytes, second + fmt::kNextOffset, -1796, kRecords, true},
      {"last link back to the first block", bytes, second + fmt::kNextOffset,
       fmt::kFirstIndexBlock, kRecords, true},
      {"first link past the end of the file", bytes, fmt::kFirstIndexBlock + fmt::kNextOffset,
       past_end, 64, true},
      {"record count past the chain", bytes, fmt::kNrecordsOffset, 130, kRecords, true},
      {"cut inside the second block", bytes.substr(0, static_cast<size_t>(second) + 100), -1, 0, 64,
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("damaged.dset");
    ASSERT_TRUE(testutil::WriteFile(path, c.bytes));
    if (c.patch_at >= 0) {
      ASSERT_TRUE(PutWord(path, c.patch_at, c.value));
    }
    const testutil::CommandResult r = testutil::RunCommand(Command(path));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Count(r.out, "Object name               = "), c.printed);
    if (c.printed > 0) {
      const std::string last = "= rec" + std::to_string(c.printed) + "/" + std::to_string(c.printed);
      EXPECT_NE(r.out.find(last + "\n"), std::string::npos) << last;
    }
    EXPECT_EQ(r.err, c.error ? "Error dumping dataset " + path + "\n" : "");
  }
}

// Record 3 holds a field ID the dictionary does not know, and the first
// block's link points outside the file: the decoder's message comes after
// record 2's last line, the command's error line after record 64's.
TEST_F(RecprintDamageTest, MergedStreamsKeepMessagesBetweenRecords) {
  const std::string path = Path("merged.dset");
  ASSERT_TRUE(BuildDataset(path, kRecords));
  const std::string bytes = testutil::ReadFile(path);
  const int32_t third = WordAt(bytes, fmt::kFirstIndexBlock + fmt::EntryOffset(2) +
                                          fmt::kEntryOldestOffset);
  // Length word, then objno, version and the reserved word: the first ID.
  ASSERT_EQ(WordAt(bytes, static_cast<size_t>(third) + 16), writertest::kTechnique);
  ASSERT_TRUE(PutWord(path, third + 16, 19));
  ASSERT_TRUE(PutWord(path, fmt::kFirstIndexBlock + fmt::kNextOffset,
                        static_cast<int32_t>(bytes.size()) + 4096));

  const testutil::CommandResult apart = testutil::RunCommand(Command(path));
  const std::string decoder = "xdr_field(XDR_DECODE) unknown field id 19\n";
  const std::string error = "Error dumping dataset " + path + "\n";
  ASSERT_EQ(apart.err, decoder + error);
  ASSERT_EQ(Count(apart.out, "Object name               = "), 63u);

  const std::string log = Path("log");
  const std::string merged = Command(path) + " >'" + log + "' 2>&1 </dev/null";
  ASSERT_EQ(std::system(merged.c_str()), 0);
  // Record 3 is skipped: its message stands where its heading would.
  const std::string heading = "Dataset filename          = ";
  size_t fourth = 0;
  for (int k = 0; k < 3; ++k) fourth = apart.out.find(heading, k == 0 ? 0 : fourth + 1);
  ASSERT_NE(fourth, std::string::npos);
  ASSERT_NE(apart.out.find("= rec4/4\n", fourth), std::string::npos);
  EXPECT_TRUE(testutil::ReadFile(log) ==
              apart.out.substr(0, fourth) + decoder + apart.out.substr(fourth) + error);
}

}  // namespace
