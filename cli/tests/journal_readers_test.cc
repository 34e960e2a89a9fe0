// What the subcommands say of a file whose commit a killed writer
// interrupted: a reader who may not read the journal left beside it is told
// that a writer must recover the file (status 2), never that its records
// are damaged; the owner sees the committed records, and check says that a
// journal is pending and what the next writer does with it.
//
// The other reader is a uid without a user entry, reached with setpriv when
// the tests run as root; those tests are skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testutil.h"
#include "writer_testutil.h"

namespace {

const std::string kDset = DSET_CLI_PATH;
const std::string kKilledWriter = DSET_KILLED_WRITER;
constexpr int kCommitted = 6;
constexpr const char *kStranger = "54321";

std::string Quoted(const std::string &s) { return "'" + s + "'"; }

class JournalReaders : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    path_ = dir_.file("shared.dset");
    journal_ = path_ + "-journal";
    ASSERT_TRUE(writertest::BuildDataset(path_, kCommitted));
    // The owner kept the file to itself while writing (the journal gets
    // the file's bits, 0600) and shared it after the crash.
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    const auto killed = testutil::RunCommand(Quoted(kKilledWriter) + " " + Quoted(path_));
    ASSERT_TRUE(killed.status == -1 || killed.status == 128 + SIGKILL)
        << "the writer was not killed: " << killed.status;
    struct stat st {};
    ASSERT_EQ(stat(journal_.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 0);
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  }

  testutil::CommandResult Dset(const std::string &args) {
    return testutil::RunCommand(Quoted(kDset) + " " + args);
  }
  testutil::CommandResult DsetAsStranger(const std::string &args) {
    return testutil::RunCommand(std::string("setpriv --reuid=") + kStranger + " --regid=" +
                                kStranger + " --clear-groups " + Quoted(kDset) + " " + args);
  }

  testutil::TempDir dir_;
  std::string path_, journal_;
};

TEST_F(JournalReaders, ReaderWhoCannotReadTheJournalIsToldAWriterMustRecoverTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  if (DsetAsStranger("--version").status != 0) GTEST_SKIP() << "setpriv cannot drop to uid 54321";
  const std::string said =
      "dset: " + path_ + ": a commit was interrupted; a writer must recover the file first\n";
  const std::string copy = Quoted(dir_.file("copy.dset")), scan = "--scan " + copy;
  const struct {
    const char *subcommand, *options;
  } cases[] = {{"check", ""},   {"check", "--json"}, {"info", ""},
               {"ls", ""},      {"show", "1"},       {"export", "--format jsonl -o -"},
               {"recover", copy.c_str()},
               {"recover", scan.c_str()}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.subcommand);
    const auto r =
        DsetAsStranger(std::string(c.subcommand) + " " + Quoted(path_) + " " + c.options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, said);
    EXPECT_EQ(r.out, "");
  }
  // The recovery the message asks for: the owner's writer rolls the commit
  // back, and the other user then reads the committed records.
  { writertest::Dataset writer(path_, DS_MODE_WRITE); }
  const auto r = DsetAsStranger("check " + Quoted(path_));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind(path_ + ": " + std::to_string(kCommitted) + " records, " +
                            std::to_string(kCommitted) + " readable, 0 problems; storage "
                                                         "consistent; sound\n",
                        0),
            0u)
      << r.out;
}

TEST_F(JournalReaders, OwnerSeesTheCommittedRecordsAndCheckSaysWhatTheNextWriterDoes) {
  const std::string committed = std::to_string(kCommitted);
  const auto check = Dset("check " + Quoted(path_));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(check.out.rfind(path_ + ": " + committed + " records, " + committed +
                                " readable, 0 problems; storage consistent; sound (1 note)\n",
                            0),
            0u)
      << check.out;
  EXPECT_NE(check.out.find("The journal is pending (" + journal_ +
                           "): a commit was interrupted; the next writer rolls it back, readers "
                           "see the file as it was before that commit."),
            std::string::npos)
      << check.out;
  const auto ls = Dset("ls " + Quoted(path_));
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("rec" + committed), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("uncommitted"), std::string::npos) << ls.out;
  const auto info = Dset("info " + Quoted(path_));
  EXPECT_NE(info.out.find("records:        " + committed + "\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("journal:        pending (" + journal_ + ")"), std::string::npos)
      << info.out;

  // What check promised: the next writer rolls the commit back.
  { writertest::Dataset writer(path_, DS_MODE_WRITE); }
  const auto after = Dset("check " + Quoted(path_));
  EXPECT_EQ(after.status, 0);
  EXPECT_NE(after.out.find("; sound\n"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("journal"), std::string::npos) << after.out;
}

}  // namespace
