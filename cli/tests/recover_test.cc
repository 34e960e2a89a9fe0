// `dset recover` on damaged copies: every record that `dset check` calls
// readable is in the new file, in order, with the same fields in both
// versions; the identity and comment come along; the status says whether
// anything was lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "cli/tool.h"
#include "damaged_files.h"

namespace {

std::string Slurp(FILE *f) {
  std::fflush(f);
  std::string text;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// Record numbers that check names as damaged.
std::set<int> NamedByCheck(const std::string &path, int *status) {
  FILE *out = std::tmpfile(), *err = std::tmpfile();
  testing::internal::CaptureStderr();
  *status = dset::tool::Check(path.c_str(), out, err, false, false);
  testing::internal::GetCapturedStderr();
  std::istringstream in(Slurp(out));
  std::fclose(out);
  std::fclose(err);
  std::set<int> named;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("record ", 0) == 0 && line.find(": note") == std::string::npos) {
      named.insert(std::atoi(line.c_str() + 7));
    }
  }
  return named;
}

void PutWord(std::string *bytes, size_t at, uint32_t value) {
  const uint32_t be = htonl(value);
  bytes->replace(at, 4, reinterpret_cast<const char *>(&be), 4);
}

uint32_t Word(const std::string &bytes, size_t at) {
  uint32_t be;
  std::memcpy(&be, bytes.data() + at, 4);
  return ntohl(be);
}

TEST(Recover, CopiesEveryRecordThatCheckCallsReadable) {
  testutil::TempDir dir;
  const std::string good = dir.file("good.dset");
  ASSERT_TRUE(clitest::BuildDamageFixture(good));
  const std::string intact = testutil::ReadFile(good);
  const uint32_t second_block = Word(intact, 1036);  // first index block's next
  ASSERT_GT(second_block, 0u);
  const uint32_t record5 = Word(intact, 1036 + 4 + 4 * 28 + 20);  // entry 5's oldest

  struct Case {
    const char *what;
    std::string bytes;
    bool loses;
  };
  std::vector<Case> cases;
  cases.push_back({"intact", intact, false});
  cases.push_back({"cut in the records", intact.substr(0, intact.size() * 3 / 4), true});
  std::string bad_chain = intact;
  PutWord(&bad_chain, 1036, second_block + 8);  // the chain now points into a record
  cases.push_back({"second index block unreachable", bad_chain, true});
  std::string bad_record = intact;
  PutWord(&bad_record, record5 + 4 + 12, 0x7fffffffu);  // record 5's first field ID
  cases.push_back({"record 5 undecodable", bad_record, true});

  int n = 0;
  for (const Case &c : cases) {
    const std::string copy = dir.file("copy" + std::to_string(n) + ".dset");
    const std::string target = dir.file("new" + std::to_string(n++) + ".dset");
    ASSERT_TRUE(testutil::WriteFile(copy, c.bytes));
    int check_status = -1;
    const std::set<int> named = NamedByCheck(copy, &check_status);
    const clitest::Readable before = clitest::ReadAll(copy);

    FILE *out = std::tmpfile(), *err = std::tmpfile();
    testing::internal::CaptureStderr();
    const int status = dset::tool::Recover(copy.c_str(), target.c_str(), out, err);
    testing::internal::GetCapturedStderr();
    const std::string said = Slurp(err);
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(status, c.loses ? 1 : 0) << c.what << ": " << said;
    EXPECT_EQ(check_status, c.loses ? 1 : 0) << c.what;

    const clitest::Readable after = clitest::ReadAll(target);
    ASSERT_TRUE(after.opened) << c.what;
    EXPECT_EQ(after.storage, 1) << c.what;
    int next = 1, raw_only = 0;
    for (int r = 1; r <= before.records && before.versions.count(r); ++r) {
      if (named.count(r)) {
        // A named record whose raw version reads is still copied, raw only.
        if (!before.versions.at(r).first.empty()) {
          ++raw_only;
          ++next;
        }
        continue;
      }
      ASSERT_TRUE(after.versions.count(next)) << c.what << ": record " << r << " missing";
      EXPECT_EQ(after.versions.at(next).first, before.versions.at(r).first)
          << c.what << ": raw version of record " << r;
      EXPECT_EQ(after.versions.at(next).second, before.versions.at(r).second)
          << c.what << ": processed version of record " << r;
      ++next;
    }
    EXPECT_EQ(after.records, next - 1) << c.what << " (" << raw_only << " copied raw only)";

    writertest::Dataset ds(target, DS_MODE_READ);
    char *identity = nullptr, *comment = nullptr;
    read_dataset_identity(ds, &identity, &comment);
    EXPECT_STREQ(identity, "damage") << c.what;
    EXPECT_STREQ(comment, "A small dataset to damage") << c.what;
  }
}

}  // namespace
