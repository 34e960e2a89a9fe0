// `dset recover` on the damage users meet: an index entry pointed at
// another record's bytes, a record whose raw version no longer reads, a
// destroyed magic number or index pointer. Record numbers stay, the
// identity and comment come along, every loss, move and duplicate is said,
// and the status is 1 whenever any happened. (Every cut and flipped bit of
// the suite is in check_damaged_test.cc.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "cli/tool.h"
#include "cli_testutil.h"
#include "damaged_files.h"

namespace {

using clitest::Slurp;

void PutWord(std::string *bytes, size_t at, uint32_t value) {
  const uint32_t be = htonl(value);
  bytes->replace(at, 4, reinterpret_cast<const char *>(&be), 4);
}

uint32_t Word(const std::string &bytes, size_t at) {
  uint32_t be;
  std::memcpy(&be, bytes.data() + at, 4);
  return ntohl(be);
}

// Offsets in the fixture: entry k (from 1) of the first index block.
constexpr size_t EntryAt(int k) { return 1036 + 4 + 28 * static_cast<size_t>(k - 1); }
constexpr size_t kOldest = 20, kNewest = 24;

struct Recovered {
  int status = -1;
  std::string summary, said;
};

Recovered Recover(const std::string &in, const std::string &out, bool scan) {
  FILE *o = std::tmpfile(), *e = std::tmpfile();
  testing::internal::CaptureStderr();
  Recovered r;
  r.status = dset::tool::Recover(in.c_str(), out.c_str(), o, e, scan);
  testing::internal::GetCapturedStderr();
  r.summary = Slurp(o);
  r.said = Slurp(e);
  std::fclose(o);
  std::fclose(e);
  return r;
}

int CheckStatus(const std::string &path) {
  FILE *o = std::tmpfile(), *e = std::tmpfile();
  testing::internal::CaptureStderr();
  const int status = dset::tool::Check(path.c_str(), o, e, false, false);
  testing::internal::GetCapturedStderr();
  std::fclose(o);
  std::fclose(e);
  return status;
}

// Every version of every record, as field bytes.
std::multiset<std::string> AllVersions(const clitest::Readable &r) {
  std::multiset<std::string> all;
  for (const auto &[n, v] : r.versions) {
    all.insert(v.first);
    if (v.second != v.first) all.insert(v.second);
  }
  return all;
}

class RecoverTest : public testing::Test {
 protected:
  void SetUp() override {
    good_ = dir_.file("good.dset");
    ASSERT_TRUE(clitest::BuildDamageFixture(good_));
    intact_ = testutil::ReadFile(good_);
    before_ = clitest::ReadAll(good_);
  }
  std::string Damaged(const std::string &bytes) {
    const std::string path = dir_.file("copy" + std::to_string(++n_) + ".dset");
    EXPECT_TRUE(testutil::WriteFile(path, bytes));
    return path;
  }
  std::string Target() { return dir_.file("new" + std::to_string(++n_) + ".dset"); }

  testutil::TempDir dir_;
  std::string good_, intact_;
  clitest::Readable before_;
  int n_ = 0;
};

TEST_F(RecoverTest, IntactFileIsCopiedWholeUnderItsNumbers) {
  const std::string target = Target();
  const Recovered r = Recover(good_, target, false);
  EXPECT_EQ(r.status, 0) << r.said;
  EXPECT_EQ(r.said, "");
  EXPECT_EQ(r.summary, target + ": 70 records copied, 0 versions lost, 0 records unreachable (73 "
                                "versions in all)\n");
  const clitest::Readable after = clitest::ReadAll(target);
  EXPECT_EQ(after.versions, before_.versions);
  writertest::Dataset ds(target, DS_MODE_READ);
  char *identity = nullptr, *comment = nullptr;
  read_dataset_identity(ds, &identity, &comment);
  EXPECT_STREQ(identity, "damage");
  EXPECT_STREQ(comment, "A small dataset to damage");
}

TEST_F(RecoverTest, EntryPointingAtAnotherRecordsBytesIsCopiedOnceAndSaid) {
  std::string bytes = intact_;
  const uint32_t third = Word(bytes, EntryAt(2) + kOldest);  // record 2's bytes
  PutWord(&bytes, EntryAt(4) + kOldest, third);
  PutWord(&bytes, EntryAt(4) + kNewest, third);
  const std::string copy = Damaged(bytes);
  EXPECT_EQ(CheckStatus(copy), 1);

  const std::string plain = Target();
  const Recovered r = Recover(copy, plain, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.said.find("record 4 (s4) points at the bytes of record 2, copied once as record 2; "
                        "record 4 is lost"),
            std::string::npos)
      << r.said;
  EXPECT_NE(r.said.find("1 record that no index entry refers to is not copied; dset recover "
                        "--scan copies them"),
            std::string::npos)
      << r.said;
  const clitest::Readable after = clitest::ReadAll(plain);
  EXPECT_EQ(after.records, clitest::kRecords);
  EXPECT_EQ(after.versions.at(5), before_.versions.at(5)) << "numbers after the loss are kept";

  const std::string scanned = Target();
  const Recovered s = Recover(copy, scanned, true);
  EXPECT_EQ(s.status, 1);
  // Record 4's own bytes, found by scanning, go back under its number.
  EXPECT_NE(s.said.find("unindexed 's4' at offset " +
                        std::to_string(Word(intact_, EntryAt(4) + kOldest)) +
                        " (calling itself record 4) copied as record 4\n"),
            std::string::npos)
      << s.said;
  EXPECT_NE(s.said.find("record 4 (s4) points at the bytes of record 2, copied once as record 2; "
                        "record 4's own record, found by scanning, takes its number back"),
            std::string::npos)
      << s.said;
  const clitest::Readable again = clitest::ReadAll(scanned);
  EXPECT_EQ(again.records, clitest::kRecords);
  EXPECT_EQ(again.versions, before_.versions);
  EXPECT_EQ(CheckStatus(scanned), 0);
}

// An entry sent past the end of the file: record 5 cannot be read through
// the index, but scanning finds its bytes, and they go back under 5 (and
// likewise record 7, whose entry points at record 6's bytes).
TEST_F(RecoverTest, CarvedRecordGoesBackUnderItsOwnNumberWhenThatSlotIsLost) {
  std::string bytes = intact_;
  const uint32_t beyond = static_cast<uint32_t>(bytes.size() + 64);
  PutWord(&bytes, EntryAt(5) + kOldest, beyond);
  PutWord(&bytes, EntryAt(5) + kNewest, beyond);
  // Record 7's entry at record 6's bytes: 6 reads, 7's own bytes are carved.
  PutWord(&bytes, EntryAt(7) + kOldest, Word(intact_, EntryAt(6) + kOldest));
  PutWord(&bytes, EntryAt(7) + kNewest, Word(intact_, EntryAt(6) + kOldest));
  const std::string copy = Damaged(bytes);
  const std::string target = Target();
  const Recovered r = Recover(copy, target, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.said.find("record 5 (s5) cannot be read; the record found by scanning that calls "
                        "itself record 5 takes its number"),
            std::string::npos)
      << r.said;
  EXPECT_NE(r.said.find("(calling itself record 5) copied as record 5\n"), std::string::npos)
      << r.said;
  EXPECT_NE(r.said.find("(calling itself record 7) copied as record 7\n"), std::string::npos)
      << r.said;
  EXPECT_EQ(r.said.find("is now record"), std::string::npos) << r.said;
  const clitest::Readable after = clitest::ReadAll(target);
  EXPECT_EQ(after.versions, before_.versions);
  EXPECT_EQ(CheckStatus(target), 0);

  // Without --scan the slots keep the "(lost)" placeholders.
  const std::string plain = Target();
  EXPECT_EQ(Recover(copy, plain, false).status, 1);
  const clitest::Readable kept = clitest::ReadAll(plain);
  EXPECT_EQ(kept.records, clitest::kRecords);
  EXPECT_NE(kept.versions.at(5), before_.versions.at(5));
  EXPECT_EQ(kept.versions.at(6), before_.versions.at(6));
}

TEST_F(RecoverTest, ProcessedVersionIsKeptWhenTheRawOneIsDamaged) {
  std::string bytes = intact_;
  const uint32_t raw = Word(bytes, EntryAt(10) + kOldest);
  PutWord(&bytes, raw, Word(bytes, raw) ^ 0x00010000u);  // one flipped bit of its length word
  const std::string target = Target();
  const Recovered r = Recover(Damaged(bytes), target, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.said.find("record 10 (s10): raw version cannot be read; its processed version is "
                        "copied as the record's only version"),
            std::string::npos)
      << r.said;
  const clitest::Readable after = clitest::ReadAll(target);
  EXPECT_EQ(after.versions.at(10).first, before_.versions.at(10).second);
  EXPECT_EQ(after.versions.at(11), before_.versions.at(11));
}

TEST_F(RecoverTest, ScanGivesBackEveryRecordOfAFileWithoutMagicOrIndex) {
  std::string no_magic = intact_, no_index = intact_;
  no_magic[1] = static_cast<char>(no_magic[1] ^ 0x10);
  PutWord(&no_index, 16, 12345);  // index_p
  for (const std::string &bytes : {no_magic, no_index}) {
    const std::string copy = Damaged(bytes);
    const std::string target = Target();
    if (bytes == no_magic) {
      EXPECT_EQ(Recover(copy, Target(), false).status, 2) << "no dataset without --scan";
    }
    const Recovered r = Recover(copy, target, true);
    EXPECT_EQ(r.status, 1) << r.said;
    const clitest::Readable after = clitest::ReadAll(target);
    EXPECT_EQ(AllVersions(after), AllVersions(before_)) << r.said;
    EXPECT_EQ(after.records, clitest::kRecords) << r.summary;
    EXPECT_EQ(CheckStatus(target), 0);
  }
}

// Another process's view of byte 0's lock (the open lock of a handle).
bool LockedForOthers(const std::string &path) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(path.c_str(), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    _exit(fd >= 0 && fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(RecoverTest, ScanLeavesAFileThisProcessHoldsOpenAlone) {
  writertest::Dataset ds(good_, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  ASSERT_TRUE(LockedForOthers(good_));
  const Recovered r = Recover(good_, Target(), true);
  EXPECT_EQ(r.status, 2) << r.said;
  EXPECT_TRUE(LockedForOthers(good_)) << "the handle's lock was given back";
}

TEST_F(RecoverTest, TargetThatExistsIsRefused) {
  const Recovered r = Recover(good_, good_, false);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.said.find("already exists"), std::string::npos);
}

}  // namespace
