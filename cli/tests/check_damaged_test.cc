// `dset check` and `dset recover` on damaged copies of a small dataset:
// every copy cut short, every copy with one bit flipped in any word, and
// copies with random damage of several bytes. The check must exit 1
// whenever a record of the intact file can no longer be read or the storage
// report finds the file inconsistent, name every record it cannot read, and
// exit 0 only for a copy the library reads in full. recover must copy
// exactly the versions check calls readable (and the records it found by
// scanning), each with the fields read_object gives from the damaged copy,
// into a file that check calls sound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <dset/storage_map.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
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
  dset::tool::CheckOptions options;
  options.all = true;
  r.status = dset::tool::Check(path.c_str(), out, err, options);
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
    if (line.rfind("records ", 0) == 0) {  // "records A-B: ..."
      const int from = std::atoi(line.c_str() + 8);
      const int to = std::atoi(line.c_str() + line.find('-', 8) + 1);
      for (int n = from; n <= to && n <= 10 * kRecords; ++n) numbers->insert(n);
    }
    if (line.rfind("unindexed '", 0) == 0) {
      orphans->insert(line.substr(11, line.find('\'', 11) - 11));
    }
  }
}

CheckRun RunJsonCheck(const std::string &path) {
  FILE *out = std::tmpfile(), *err = std::tmpfile();
  CheckRun r;
  testing::internal::CaptureStderr();
  r.status = dset::tool::Check(path.c_str(), out, err, true, false);
  testing::internal::GetCapturedStderr();
  r.out = Slurp(out);
  r.err = Slurp(err);
  std::fclose(out);
  std::fclose(err);
  return r;
}

long JsonCount(const std::string &json, const std::string &key) {
  const size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atol(json.c_str() + at + key.size() + 3);
}

// The versions check --json calls readable: record -> {raw, processed}.
std::map<int, std::pair<bool, bool>> ReadableVersions(const std::string &json) {
  std::map<int, std::pair<bool, bool>> v;
  static const std::regex version(R"re(\{"record":(\d+),"version":"(raw|processed)","offset")re");
  for (std::sregex_iterator it(json.begin(), json.end(), version), end; it != end; ++it) {
    auto &entry = v[std::stoi((*it)[1])];
    ((*it)[2] == "raw" ? entry.first : entry.second) = true;
  }
  return v;
}

// Field bytes of every record the storage map carves from the file.
std::multiset<std::string> CarvedFields(const std::string &path) {
  std::multiset<std::string> fields;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  if (DATASET *ds = open_dataset(path.c_str(), DS_MODE_READ, UNKNOWN_FIELDS_KEEP)) {
    if (DSET_STORAGE_MAP *map = dataset_storage_map(ds, DSET_MAP_CARVE)) {
      for (size_t k = 0; k < map->carved_count; ++k) {
        if (OBJECT *o = dataset_read_carved(map, k, UNKNOWN_FIELDS_KEEP)) {
          fields.insert(clitest::FieldBytes(o));
          obj_destroy(o);
        }
      }
      dataset_free_storage_map(map);
    }
    close_dataset(ds);
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return fields;
}

// The fields of the record recover puts where a record is lost.
std::string LostRecordFields() {
  writertest::Object o(obj_create());
  obj_dupe_put_string(o, writertest::kRegionName, "(lost)");
  return clitest::FieldBytes(o);
}

// Over the whole suite, for the closing figures.
struct Totals {
  long copies = 0, readable = 0, copied = 0, carved = 0, placed_back = 0;
} g_totals;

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
    std::cout << "over " << g_totals.copies << " damaged copies: " << g_totals.readable
              << " record versions readable, " << g_totals.copied << " copied by recover --scan, "
              << g_totals.carved << " found by carving (" << g_totals.placed_back
              << " back under their own number)\n";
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
    ExpectRecoverAgrees(now, what);
  }

  // recover --scan copies exactly what check --json calls readable.
  static void ExpectRecoverAgrees(const clitest::Readable &now, const std::string &what) {
    const CheckRun json = RunJsonCheck(*copy_);
    const auto readable = ReadableVersions(json.out);
    const long records = JsonCount(json.out, "records");
    const long unreachable = JsonCount(json.out, "unreachable");
    const long rows = unreachable > 0 ? records - unreachable : std::max(records, 0L);
    const std::multiset<std::string> carved = CarvedFields(*copy_);
    ASSERT_EQ(JsonCount(json.out, "unindexed"), static_cast<long>(carved.size())) << what;

    const std::string target = dir_->file("recovered.dset");
    std::remove(target.c_str());
    FILE *out = std::tmpfile(), *err = std::tmpfile();
    testing::internal::CaptureStderr();
    const int status = dset::tool::Recover(copy_->c_str(), target.c_str(), out, err, true);
    testing::internal::GetCapturedStderr();
    const std::string summary = Slurp(out), said = Slurp(err);
    std::fclose(out);
    std::fclose(err);
    ASSERT_TRUE(status == 0 || status == 1) << what << ": " << said;
    const bool loses = json.out.find("\"header_readable\":false") != std::string::npos ||
                       JsonCount(json.out, "versions_lost") > 0 || !carved.empty() ||
                       unreachable > 0 || JsonCount(json.out, "duplicates") > 0;
    EXPECT_EQ(status, loses ? 1 : 0) << what << ": " << said;

    const clitest::Readable after = clitest::ReadAll(target);
    if (!after.opened) {  // nothing to copy, nothing made
      EXPECT_TRUE(readable.empty() && carved.empty()) << what << ": " << said;
      return;
    }
    long versions = 0;
    for (const auto &[r, v] : readable) versions += v.first + v.second;
    // Records found by scanning: those that went back into the slot of the
    // number they hold, then those after the last number.
    std::multiset<std::string> copied_carved;
    std::unique_ptr<DATASET, int (*)(DATASET *)> recovered(
        open_dataset(target.c_str(), DS_MODE_READ, UNKNOWN_FIELDS_KEEP), close_dataset);
    DSET_STORAGE_MAP *map = dataset_storage_map(recovered.get(), 0);
    ASSERT_NE(map, nullptr);
    std::unique_ptr<DSET_STORAGE_MAP, void (*)(DSET_STORAGE_MAP *)> map_owner(
        map, dataset_free_storage_map);
    const auto take_carved = [&](size_t k) {
      const int r = map->rows[k].number;
      copied_carved.insert(after.versions.at(r).first);
      if (map->rows[k].newest != map->rows[k].oldest)
        copied_carved.insert(after.versions.at(r).second);
    };
    for (long r = 1; r <= rows; ++r) {
      const auto it = readable.find(static_cast<int>(r));
      const bool raw = it != readable.end() && it->second.first;
      const bool proc = it != readable.end() && it->second.second;
      ASSERT_TRUE(after.versions.count(static_cast<int>(r))) << what << ": record " << r;
      const auto &copy = after.versions.at(static_cast<int>(r));
      const auto &source = now.versions.at(static_cast<int>(r));
      if (raw) {
        EXPECT_EQ(copy.first, source.first) << what << ": raw version of record " << r;
        EXPECT_EQ(copy.second, proc ? source.second : source.first)
            << what << ": processed version of record " << r;
      } else if (proc) {
        EXPECT_EQ(copy.first, source.second) << what << ": record " << r << " from its processed";
      } else if (copy.first != LostRecordFields()) {
        EXPECT_TRUE(carved.count(copy.first)) << what << ": lost record " << r;
        take_carved(static_cast<size_t>(r - 1));
        ++g_totals.placed_back;
      }
    }
    for (size_t k = static_cast<size_t>(rows); k < map->row_count; ++k) take_carved(k);
    EXPECT_EQ(copied_carved, carved) << what;
    map_owner.reset();
    recovered.reset();
    g_totals.copies += 1;
    g_totals.readable += versions;
    g_totals.carved += static_cast<long>(carved.size());
    const size_t all = summary.rfind(" in all)");
    if (all != std::string::npos)
      g_totals.copied += std::atol(summary.c_str() + summary.rfind('(', all) + 1);

    // The copy is sound but for values the source already held.
    const CheckRun again = RunJsonCheck(target);
    EXPECT_EQ(JsonCount(again.out, "versions_lost"), 0) << what << "\n" << again.out;
    EXPECT_EQ(JsonCount(again.out, "unindexed"), 0) << what;
    EXPECT_NE(again.out.find("\"storage_consistent\":true"), std::string::npos) << what;
    // Problems of a record's contents (values the dictionary refuses,
    // fields out of order) are copied as they read; nothing else remains.
    static const std::regex problem(R"re("problem":"([^"]*)")re");
    for (std::sregex_iterator it(again.out.begin(), again.out.end(), problem), end; it != end;
         ++it) {
      const std::string text = (*it)[1];
      const bool contents = text.find("reading its") != std::string::npos ||
                            text.find("checking its entry") != std::string::npos ||
                            text.find("comes after field") != std::string::npos ||
                            text.find("appears twice") != std::string::npos;
      EXPECT_TRUE(contents) << what << ": the copy is not sound: " << text;
      EXPECT_NE(json.out.find(text.substr(std::min(text.find("version"), text.size()))),
                std::string::npos)
          << what << ": " << text << " is new in the copy";
    }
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

TEST_F(CheckDamaged, RandomDamageOfSeveralBytesAgrees) {
  const std::string good = testutil::ReadFile(*good_);
  std::mt19937 random(26);
  for (int copy = 0; copy < 150; ++copy) {
    std::string bytes = good;
    const int spans = 1 + static_cast<int>(random() % 4);
    std::string what = "random damage ";
    what += std::to_string(copy);
    what += ':';
    for (int s = 0; s < spans; ++s) {
      const size_t at = random() % bytes.size();
      const size_t length = std::min<size_t>(1 + random() % 12, bytes.size() - at);
      for (size_t i = 0; i < length; ++i) bytes[at + i] = static_cast<char>(random());
      what += ' ';
      what += std::to_string(length);
      what += " bytes at ";
      what += std::to_string(at);
    }
    // Records past damage may be gone without a trace, as past a cut.
    Expect(bytes, what, true);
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
  EXPECT_NE(json.find("\"problem\":\"raw version cannot be read: the file ends inside it (cut at "
                      "byte "),
            std::string::npos)
      << json;
  EXPECT_EQ(json.back(), '\n');
}

}  // namespace
