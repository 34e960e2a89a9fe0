// `dset info` and `dset ls` against the storage report of the same file:
// the free space, the index blocks and every record version's offset and
// size must be those the report maps.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "cli/tool.h"
#include "cli_testutil.h"
#include "damaged_files.h"

namespace {

using clitest::Slurp;

// Runs call with two temporary streams, stores its return value in *status and hands back only
// what it wrote to the first. Text sent to the second is dropped, so a failure shows up as a
// status and not as a message.
template <typename Call>
std::string Output(Call call, int *status) {
  FILE *out = std::tmpfile(), *err = std::tmpfile();
  *status = call(out, err);
  std::string text = Slurp(out);
  std::fclose(out);
  std::fclose(err);
  return text;
}

// The storage report's map: offset -> (size, description).
std::map<long, std::pair<long, std::string>> ReportMap(const std::string &path) {
  writertest::Dataset ds(path, DS_MODE_READ);
  const writertest::Report report = writertest::RunReport(ds);
  std::map<long, std::pair<long, std::string>> map;
  std::istringstream in(report.out);
  std::string line;
  while (std::getline(in, line)) {
    // A map row is two 11-character number columns, two separator characters and a description
    // from column 24 on. Headings and prose have some other character among the first 22 and are
    // skipped. When the whole line is digits and blanks the search gives npos, which is not below
    // 22, so the line is kept.
    if (line.size() < 24 || line.find_first_not_of(" 0123456789", 0) < 22) continue;
    map[std::atol(line.substr(0, 11).c_str())] = {std::atol(line.substr(11, 11).c_str()),
                                                  line.substr(24)};
  }
  return map;
}

TEST(InfoAndList, AgreeWithTheStorageReport) {
  testutil::TempDir dir;
  const std::string path = dir.file("f.dset");
  ASSERT_TRUE(clitest::BuildDamageFixture(path));
  const auto map = ReportMap(path);
  long free_bytes = 0, free_blocks = 0, index_blocks = 0;
  for (const auto &[offset, region] : map) {
    // A free region at offset 1024 stays out of both sums, and the free space line of info must
    // agree with the sums without it.
    if (region.second.rfind("Free block", 0) == 0 && offset != 1024) {
      free_bytes += region.first;
      ++free_blocks;
    }
    if (region.second == "Index block") ++index_blocks;
  }
  // With no free block the comparison below would only match zeros.
  ASSERT_GT(free_blocks, 0) << "the fixture frees space";

  int status = -1;
  const std::string info = Output(
      [&](FILE *out, FILE *err) { return dset::tool::Info(path.c_str(), out, err); }, &status);
  EXPECT_EQ(status, 0);
  // The line break at the end is part of the match, so that 70 is not found in a longer number
  // such as 700.
  EXPECT_NE(info.find("records:        70\n"), std::string::npos) << info;
  EXPECT_NE(info.find("free space:     " + std::to_string(free_bytes) + " bytes in " +
                      std::to_string(free_blocks) + " blocks\n"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("index blocks:   " + std::to_string(index_blocks) + "\n"), std::string::npos)
      << info;
  EXPECT_NE(info.find("comment:        A small dataset to damage\n"), std::string::npos) << info;

  const std::string ls = Output(
      [&](FILE *out, FILE *err) {
        return dset::tool::List(path.c_str(), dset::tool::Selection{}, false, out, err);
      },
      &status);
  EXPECT_EQ(status, 0);
  std::istringstream in(ls);
  std::string line;
  std::getline(in, line);  // the heading
  int rows = 0;
  while (std::getline(in, line)) {
    ++rows;
    // The numbers start right after the last " raw " (5 characters) or, failing that, " processed
    // " (11). Searching from the right keeps an earlier column holding the same word from being
    // taken.
    std::istringstream cols(line.substr(line.rfind(" raw ") != std::string::npos
                                            ? line.rfind(" raw ") + 5
                                            : line.rfind(" processed ") + 11));
    const int record = std::atoi(line.c_str());
    long size = 0, at = 0;
    int versions = 0;
    // Each round reads one size and offset pair, so a row with two stored versions gives two
    // rounds. Reading ends at the end of the line or at the first text that is no number.
    while (cols >> size >> at) {
      ++versions;
      // This must stop the test, since map.at below throws for an offset the report lacks.
      ASSERT_TRUE(map.count(at)) << line;
      EXPECT_EQ(map.at(at).first, size) << line;
      // The blank after the number keeps record 1 from matching "Record 10 ".
      EXPECT_EQ(map.at(at).second.rfind("Record " + std::to_string(record) + " ", 0), 0u) << line;
    }
    // Record 10 was processed twice and record 3 also got a second raw version, yet both list two
    // versions like record 66: a rewrite replaces the listed one of its kind.
    EXPECT_EQ(versions, record == 3 || record == 10 || record == 66 ? 2 : 1) << line;
  }
  EXPECT_EQ(rows, clitest::kRecords);

  // The conditions apply together: "60-" leaves 60 to 70, and "s6*" then drops s70. Record 6
  // matches the pattern but lies outside the range.
  dset::tool::Selection sel{"60-", "s6*", "acquisition"};
  const std::string some = Output(
      [&](FILE *out, FILE *err) { return dset::tool::List(path.c_str(), sel, false, out, err); },
      &status);
  std::istringstream picked(some);
  std::getline(picked, line);
  std::vector<int> numbers;
  while (std::getline(picked, line)) numbers.push_back(std::atoi(line.c_str()));
  EXPECT_EQ(numbers, (std::vector<int>{60, 61, 62, 63, 64, 65, 66, 67, 68, 69}));
}

// The header's texts are the writer's: a terminal escape or a line break in
// them is shown escaped, so that it can neither change the terminal nor
// forge a line of the output.
TEST(InfoAndList, InfoEscapesControlCharactersOfIdentityAndComment) {
  testutil::TempDir dir;
  const std::string path = dir.file("f.dset");
  // After its line break the comment imitates the records line of info, so printing it raw would
  // show a second, false count.
  ASSERT_TRUE(writertest::BuildDataset(path, 2, 4, 0, "Lab\x1b[2J one\tA",
                                       "first line\nrecords:        999\r\x07"));
  int status = -1;
  const std::string info = Output(
      [&](FILE *out, FILE *err) { return dset::tool::Info(path.c_str(), out, err); }, &status);
  EXPECT_EQ(status, 0);
  // The leading line break ties the label to the start of a line, and the doubled backslash stands
  // for a literal one in the output.
  EXPECT_NE(info.find("\nidentity:       Lab\\x1b[2J one\\tA\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\ncomment:        first line\\nrecords:        999\\r\\x07\n"),
            std::string::npos)
      << info;
  EXPECT_EQ(info.find('\x1b'), std::string::npos);
  EXPECT_EQ(info.find("\nrecords:        999"), std::string::npos);
}

}  // namespace
