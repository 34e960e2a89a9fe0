// `dset check` on damaged copies of a small dataset: every copy cut short
// and every copy with one bit flipped in any word. The check must exit 1
// whenever a record of the intact file can no longer be read or the storage
// report finds the file inconsistent, name every record it cannot read, and
// exit 0 only for a copy the library reads in full.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "cli/tool.h"
#include "cli_testutil.h"
#include "damaged_files.h"

namespace {

using clitest::Slurp;

using clitest::kRecords;

struct CheckRun {
  int status = -1;
  std::string out, err;
};

CheckRun RunCheck(const std::string &path) {
  FILE *out = std::tmpfile(), *err = std::tmpfile();
  CheckRun r;
  testing::internal::CaptureStderr();  // the decoder's own messages
  r.status = dset::tool::Check(path.c_str(), out, err, false, false);
  testing::internal::GetCapturedStderr();
  r.out = Slurp(out);
  r.err = Slurp(err);
  std::fclose(out);
  std::fclose(err);
  return r;
}

// Record numbers that the report names ("record N '...") and record names
// it finds unindexed ("unindexed 'sN'").
void Named(const std::string &report, std::set<int> *numbers, std::set<std::string> *orphans) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("record ", 0) == 0) numbers->insert(std::atoi(line.c_str() + 7));
    if (line.rfind("unindexed '", 0) == 0) {
      orphans->insert(line.substr(11, line.find('\'', 11) - 11));
    }
  }
}

class CheckDamaged : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    good_ = new std::string(dir_->file("good.dset"));
    copy_ = new std::string(dir_->file("copy.dset"));
    ASSERT_TRUE(clitest::BuildDamageFixture(*good_));
    intact_ = new clitest::Readable(clitest::ReadAll(*good_));
  }
  static void TearDownTestSuite() {
    delete intact_;
    delete copy_;
    delete good_;
    delete dir_;
  }

  // Checks the copy holding `bytes` against what the library reads of it.
  // `cut`: the copy is shorter than the file, so records past the cut are
  // gone rather than unindexed.
  static void Expect(const std::string &bytes, const std::string &what, bool cut) {
    ASSERT_TRUE(testutil::WriteFile(*copy_, bytes));
    const clitest::Readable now = clitest::ReadAll(*copy_);
    const CheckRun run = RunCheck(*copy_);
    if (!now.opened) {
      EXPECT_EQ(run.status, 2) << what << ": a copy that cannot be opened";
      EXPECT_NE(run.err.find("dset: " + *copy_ + ": "), std::string::npos) << what;
      return;
    }
    std::set<int> numbers;
    std::set<std::string> orphans;
    Named(run.out, &numbers, &orphans);
    bool lost = now.storage != 1;
    for (int n = 1; n <= kRecords; ++n) {
      const auto &before = intact_->versions.at(n);
      const auto it = now.versions.find(n);
      const bool raw_ok = it != now.versions.end() && !it->second.first.empty();
      const bool proc_ok = it != now.versions.end() && !it->second.second.empty();
      if (raw_ok && proc_ok) continue;
      lost = true;
      if (n <= now.records) {
        EXPECT_TRUE(numbers.count(n)) << what << ": unreadable record " << n << " not named\n"
                                      << run.out;
      } else {
        // Beyond the header's count: found as an unindexed record.
        EXPECT_TRUE(cut || orphans.count("s" + std::to_string(n)) || before.first.empty())
            << what << ": record " << n << " lost without a word\n"
            << run.out;
      }
    }
    for (int n = 1; n <= now.records; ++n) {
      const auto it = now.versions.find(n);
      if (it == now.versions.end() || it->second.first.empty() || it->second.second.empty()) {
        lost = true;
        EXPECT_TRUE(numbers.count(n)) << what << ": unreadable record " << n << " not named";
      }
    }
    if (lost) {
      EXPECT_EQ(run.status, 1) << what << "\n" << run.out;
    }
    if (run.status == 0) {
      EXPECT_EQ(now.storage, 1) << what;
      EXPECT_EQ(now.records, kRecords) << what;
    }
    EXPECT_TRUE(run.status == 0 || run.status == 1) << what << ": " << run.err;
  }

  // Every word of the header and the first index block; every third word
  // after them (records of 16 to 21 words and the second index block), so
  // that every record and block still meets several cases and the suite
  // stays fast.
  static size_t Stride(size_t at) { return at < 2832 ? 4 : 12; }

  static testutil::TempDir *dir_;
  static std::string *good_, *copy_;
  static clitest::Readable *intact_;
};

testutil::TempDir *CheckDamaged::dir_;
std::string *CheckDamaged::good_, *CheckDamaged::copy_;
clitest::Readable *CheckDamaged::intact_;

TEST_F(CheckDamaged, IntactFileIsSound) {
  const CheckRun run = RunCheck(*good_);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("70 records, 70 readable, 0 problems; storage consistent; sound"),
            std::string::npos)
      << run.out;
  // Record 3's raw version was rewritten with another scan type: a note,
  // not damage.
  EXPECT_NE(run.out.find("note: record 3 's3'"), std::string::npos) << run.out;
}

TEST_F(CheckDamaged, EveryCutIsFoundAndItsRecordsNamed) {
  const std::string good = testutil::ReadFile(*good_);
  for (size_t cut = 0; cut < good.size(); cut += Stride(cut)) {
    Expect(good.substr(0, cut), "cut at " + std::to_string(cut), true);
    if (HasFatalFailure()) return;
  }
}

TEST_F(CheckDamaged, EveryFlippedBitThatLosesARecordIsFound) {
  const std::string good = testutil::ReadFile(*good_);
  for (size_t word = 0; word + 4 <= good.size(); word += Stride(word)) {
    std::string bytes = good;
    const int bit = static_cast<int>((word / 4) % 32);
    bytes[word + 3 - bit / 8] = static_cast<char>(bytes[word + 3 - bit / 8] ^ (1 << (bit % 8)));
    Expect(bytes, "bit " + std::to_string(bit) + " of the word at " + std::to_string(word), false);
    if (HasFatalFailure()) return;
  }
}

TEST_F(CheckDamaged, ExportAndShowLeaveOutAnUnreadableRecordAndSaySo) {
  std::string bytes = testutil::ReadFile(*good_);
  // Record 5's first field ID (after the length word, objno, version and
  // one more word) made one the dictionary does not know.
  uint32_t be;
  std::memcpy(&be, bytes.data() + 1036 + 4 + 4 * 28 + 20, 4);
  const uint32_t at = ntohl(be) + 4 + 12;
  const uint32_t bad = htonl(0x7fffffffu);
  bytes.replace(at, 4, reinterpret_cast<const char *>(&bad), 4);
  ASSERT_TRUE(testutil::WriteFile(*copy_, bytes));
  const std::string out = dir_->file("out.jsonl");
  FILE *err = std::tmpfile();
  testing::internal::CaptureStderr();
  const int status = dset::tool::Export(copy_->c_str(), "jsonl", out, {}, false, "", err);
  const int shown = dset::tool::Show(copy_->c_str(), {"4-6", "", ""}, false, 0, err, err);
  FILE *listing = std::tmpfile();
  const int listed =
      dset::tool::List(copy_->c_str(), {"4-6", "", ""}, dset::tool::ListOptions{}, listing, err);
  const std::string list_text = Slurp(listing);
  std::fclose(listing);
  testing::internal::GetCapturedStderr();
  const std::string said = Slurp(err);
  std::fclose(err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(listed, 1);
  EXPECT_NE(list_text.find("\n     4  "), std::string::npos) << list_text;
  EXPECT_NE(list_text.find("\n     5  "), std::string::npos) << "listed from the index";
  EXPECT_NE(list_text.find("\n     6  "), std::string::npos) << list_text;
  EXPECT_NE(said.find("dset: " + *copy_ + ": record 5 (s5) cannot be read; left out\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("dset: " + *copy_ + ": record 5 (s5) cannot be read\n"), std::string::npos)
      << said;
  const std::string lines = testutil::ReadFile(out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), kRecords - 1);
  EXPECT_EQ(lines.find("\"name\":\"s5\""), std::string::npos);
  EXPECT_NE(lines.find("\"name\":\"s6\""), std::string::npos);
}

TEST_F(CheckDamaged, JsonReportNamesTheSameProblems) {
  std::string bytes = testutil::ReadFile(*good_);
  bytes.resize(bytes.size() - 8);  // the last record cut short
  ASSERT_TRUE(testutil::WriteFile(*copy_, bytes));
  FILE *out = std::tmpfile(), *err = std::tmpfile();
  testing::internal::CaptureStderr();
  EXPECT_EQ(dset::tool::Check(copy_->c_str(), out, err, true, false), 1);
  testing::internal::GetCapturedStderr();
  const std::string json = Slurp(out);
  std::fclose(out);
  std::fclose(err);
  EXPECT_EQ(json.rfind("{\"file\":", 0), 0u) << json;
  EXPECT_NE(json.find("\"sound\":false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"problem\":\"raw version cannot be read or decoded\""), std::string::npos)
      << json;
  EXPECT_EQ(json.back(), '\n');
}

}  // namespace
