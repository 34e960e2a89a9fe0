// The command's conventions: exit statuses, messages that name the file and
// the reason, help and version on standard output, and the lock wait.
#include <dset/dataset.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cli/tool.h"
#include "testutil.h"
#include "writer_testutil.h"

namespace {

const std::string kDset = DSET_CLI_PATH;

class CommandErrors : public testing::Test {
 protected:
  void SetUp() override {
    good_ = dir_.file("good.dset");
    ASSERT_TRUE(writertest::BuildDataset(good_, 3));
  }
  testutil::CommandResult Run(const std::string &args) {
    return testutil::RunCommand(kDset + " " + args);
  }
  testutil::TempDir dir_;
  std::string good_;
};

TEST_F(CommandErrors, EveryUnopenableFileIsNamedWithItsReason) {
  const std::string dir = dir_.file("adir.dset");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string text = dir_.file("notes.dset");
  ASSERT_TRUE(testutil::WriteFile(text, "this is not a dataset at all\n"));
  const std::string empty = dir_.file("empty.dset");
  ASSERT_TRUE(testutil::WriteFile(empty, ""));
  const std::string missing = dir_.file("missing.dset");
  struct Case {
    std::string file, reason;
  };
  std::vector<Case> cases = {
      {missing, "no such file"},
      {dir, "is a directory"},
      {text, "not a dataset"},
      {empty, "empty file"},
  };
  if (geteuid() != 0) {
    const std::string locked_out = dir_.file("noperm.dset");
    ASSERT_TRUE(writertest::BuildDataset(locked_out, 1));
    ASSERT_EQ(chmod(locked_out.c_str(), 0), 0);
    cases.push_back({locked_out, "permission denied"});
  }
  for (const Case &c : cases) {
    for (const char *sub : {"info", "ls", "show", "check", "export -f jsonl"}) {
      const auto r = Run(std::string(sub) + " '" + c.file + "'");
      EXPECT_EQ(r.status, 2) << sub << " " << c.file;
      EXPECT_EQ(r.err, "dset: " + c.file + ": " + c.reason +
                           (c.reason == "not a dataset" ? " (no dataset header)" : "") + "\n")
          << sub;
      EXPECT_EQ(r.out, "") << sub;
    }
  }
  const auto r = Run("recover '" + missing + "' '" + dir_.file("new.dset") + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "dset: " + missing + ": no such file\n");
}

TEST_F(CommandErrors, UsageMistakesExitWithStatusTwo) {
  const std::string cases[] = {
      "",                                                    // no subcommand
      "frobnicate '" + good_ + "'",                          // unknown subcommand
      "ls",                                                  // no file
      "ls '" + good_ + "' 0",                                // record numbers start at 1
      "ls '" + good_ + "' 5-2",                              // backwards range
      "show '" + good_ + "' --kind raw",                     // no such kind
      "show '" + good_ + "' --limit -1",                     // negative limit
      "export '" + good_ + "'",                              // no format
      "export '" + good_ + "' -f xml",                       // unknown format
      "export '" + good_ + "' -f hdf5",                      // HDF5 needs a file
      "export '" + good_ + "' -f jsonl --field 12",          // --field is for csv
      "recover '" + good_ + "' '" + good_ + "'",             // target exists
      "export '" + good_ + "' -f jsonl -o '" + good_ + "'",  // would overwrite the dataset
      "export '" + good_ + "' -f hdf5 -o '" + good_ + "'",
  };
  const std::string before = testutil::ReadFile(good_);
  for (const std::string &args : cases) {
    const auto r = Run(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err.rfind("dset: ", 0), 0u) << args << ": " << r.err;
  }
  EXPECT_EQ(testutil::ReadFile(good_), before) << "a refused command changed the dataset";
}

TEST_F(CommandErrors, HelpAndVersionGoToStandardOutput) {
  for (const char *args : {"--help", "-h", "check --help", "export -h"}) {
    const auto r = Run(args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << args;
    EXPECT_EQ(r.err, "") << args;
  }
  const auto r = Run("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(DSET_TOOL_VERSION_TEXT), std::string::npos) << r.out;
}

// A child process that opens `path` for writing (taking its lock) and
// holds it for `hold_us` microseconds, or until it is killed when
// `hold_us` is 0. Returns its process ID once the lock is held, or -1.
pid_t HoldWriterLock(const std::string &path, useconds_t hold_us) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    DATASET *ds = open_dataset(path.c_str(), DS_MODE_WRITE, 0);
    const char c = ds != nullptr ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    if (hold_us > 0)
      usleep(hold_us);
    else
      pause();  // until the parent ends it
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  const bool held = read(ready[0], &c, 1) == 1 && c == 'y';
  close(ready[0]);
  if (!held) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

TEST_F(CommandErrors, ALockHeldLongerThanASecondIsWaitedForAndSaid) {
  const pid_t child = HoldWriterLock(good_, 2500 * 1000);
  ASSERT_GT(child, 0);
  const auto r = Run("info '" + good_ + "'");
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("dset: " + good_ + ": waiting for the lock held by process " +
                       std::to_string(child)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("records:        3"), std::string::npos) << r.out;
}

TEST_F(CommandErrors, ALockKeptThroughoutIsReportedAsLocked) {
  const pid_t child = HoldWriterLock(good_, 0);
  ASSERT_GT(child, 0);
  const auto r = Run("check '" + good_ + "'");  // the store tries for ten seconds
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("dset: " + good_ + ": waiting for the lock"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dset: " + good_ + ": locked by another process\n"), std::string::npos)
      << r.err;
}

// A process that holds the file open through the library (the Python
// module, say) keeps its locks when a tool call refuses the second open.
TEST_F(CommandErrors, ASecondOpenInTheProcessKeepsTheFirstOnesLock) {
  writertest::Dataset held(good_, DS_MODE_READ);
  ASSERT_TRUE(held);
  FILE *err = std::tmpfile();
  EXPECT_EQ(dset::tool::Check(good_.c_str(), err, err, false, false), 2);
  std::fflush(err);
  std::rewind(err);
  char text[512] = {};
  EXPECT_GT(std::fread(text, 1, sizeof text - 1, err), 0u);
  std::fclose(err);
  EXPECT_STREQ(text, ("dset: " + good_ + ": already open in this process\n").c_str());
  // Another process still sees the read lock on byte 0.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(good_.c_str(), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    const bool held_lock = fd >= 0 && fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_RDLCK;
    _exit(held_lock ? 0 : 1);
  }
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the handle's lock was lost";
}

}  // namespace
