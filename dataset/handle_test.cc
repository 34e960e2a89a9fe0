// Opening and closing datasets, the registry, the locking protocol between
// processes and the error texts.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "dataset_testutil.h"

namespace {

using dstest::CreateEmpty;
using dstest::HoldingChild;
using dstest::RunInChild;
namespace fmt = dset::format;

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    // Real path, so that names built here match getcwd's answer.
    char real[4096];
    ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
    root_ = real;
    ASSERT_EQ(chdir(root_.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_.c_str()), 0); }

  std::string Path(const std::string &name) const { return root_ + "/" + name; }

  testutil::TempDir dir_;
  std::string root_, old_cwd_;
};

// The lock another process would meet when asking for `type` on the range.
short ConflictSeenByOtherProcess(const std::string &path, short type, off_t start, off_t len) {
  const int status = RunInChild([&]() {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return 100;
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = len;
    if (fcntl(fd, F_GETLK, &lock) != 0) return 101;
    return static_cast<int>(lock.l_type);
  });
  return static_cast<short>(status);
}

TEST_F(HandleTest, NameIsCompletedAndMadeAbsolute) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0777), 0);
  struct Case {
    std::string given, expected;
  } cases[] = {
      {"a", Path("a.dset")},
      {"b.dset", Path("b.dset")},
      {Path("c"), Path("c.dset")},
      {"sub/d", Path("sub/d.dset")},
      {"e.dset.x", Path("e.dset.x.dset")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given);
    DATASET *ds = open_dataset(c.given.c_str(), DS_MODE_CREATE, UNKNOWN_FIELDS_KEEP);
    ASSERT_NE(ds, nullptr) << dataset_perror("open");
    EXPECT_EQ(std::string(get_dataset_name(ds)), c.expected);
    EXPECT_EQ(get_dataset_mode(ds), DS_MODE_CREATE);
    struct stat st;
    ASSERT_EQ(stat(c.expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, fmt::kFreshFileSize);
    EXPECT_EQ(close_dataset(ds), 0);
  }
}

TEST_F(HandleTest, NamesBeyond255CharactersFailLeavingTheCodeAlone) {
  // root + "/" + base + ".dset" must fit 255 characters.
  const size_t room = 255 - root_.size() - 1 - 5;
  ASSERT_GT(room, 10u);
  const std::string fits = std::string(room, 'n');
  const std::string too_long = std::string(room + 1, 'n');
  const std::string huge(256, 'h');
  for (const std::string &name : {too_long, Path(too_long), huge}) {
    dataset_errno = 12345;
    EXPECT_EQ(open_dataset(name.c_str(), DS_MODE_CREATE, 0), nullptr);
    EXPECT_EQ(dataset_errno, 12345);
  }
  DATASET *ds = open_dataset(fits.c_str(), DS_MODE_CREATE, 0);
  ASSERT_NE(ds, nullptr) << dataset_perror("open");
  EXPECT_EQ(strlen(get_dataset_name(ds)), 255u);
  close_dataset(ds);
}

TEST_F(HandleTest, MissingFileIsCreatedOnlyInCreateMode) {
  for (int mode : {DS_MODE_READ, DS_MODE_WRITE}) {
    EXPECT_EQ(open_dataset("missing", mode, 0), nullptr);
    EXPECT_EQ(dataset_errno, ENOENT);
  }
  EXPECT_NE(access(Path("missing.dset").c_str(), F_OK), 0);
}

TEST_F(HandleTest, ModeOutsideOneToThreeIsRefused) {
  for (int mode : {0, 4, -1}) {
    SCOPED_TRACE(mode);
    dataset_errno = 0;
    EXPECT_EQ(open_dataset("m", mode, 0), nullptr);
    EXPECT_EQ(dataset_errno, EINVAL);
  }
  EXPECT_NE(access(Path("m.dset").c_str(), F_OK), 0);
}

TEST_F(HandleTest, SecondOpenOfTheSameFileIsRefusedUnderAnyName) {
  ASSERT_TRUE(CreateEmpty(Path("f.dset")));
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0777), 0);
  ASSERT_EQ(symlink(Path("f.dset").c_str(), Path("sym.dset").c_str()), 0);
  ASSERT_EQ(link(Path("f.dset").c_str(), Path("hard.dset").c_str()), 0);
  DATASET *first = open_dataset("f", DS_MODE_READ, 0);
  ASSERT_NE(first, nullptr) << dataset_perror("open");
  for (const std::string &name :
       {std::string("f"), Path("f.dset"), std::string("./f.dset"), Path("sub/../f.dset"),
        std::string("sym"), std::string("hard.dset")}) {
    SCOPED_TRACE(name);
    dataset_errno = 0;
    EXPECT_EQ(open_dataset(name.c_str(), DS_MODE_READ, 0), nullptr);
    EXPECT_EQ(dataset_errno, DS_ALREADY_OPEN);
  }
  // The refusals made no descriptor of the file, so the first handle still
  // holds its lock.
  EXPECT_EQ(ConflictSeenByOtherProcess(Path("f.dset"), F_WRLCK, 0, 1), F_RDLCK);
  close_dataset(first);
  DATASET *again = open_dataset("./f.dset", DS_MODE_READ, 0);
  EXPECT_NE(again, nullptr);
  close_dataset(again);
}

TEST_F(HandleTest, FileWithoutTheMagicNumberIsRefused) {
  const std::string fresh = Path("good.dset");
  ASSERT_TRUE(CreateEmpty(fresh));
  std::string bytes = testutil::ReadFile(fresh);
  struct Case {
    const char *name;
    std::string content;
  } cases[] = {
      {"empty.dset", ""},
      {"short.dset", std::string("\0\0\xDE", 3)},
      {"wrong.dset", std::string("\0\0\xDE\x02", 4) + bytes.substr(4)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testutil::WriteFile(Path(c.name), c.content));
    EXPECT_EQ(open_dataset(c.name, DS_MODE_READ, 0), nullptr);
    EXPECT_EQ(dataset_errno, DS_BAD_MAGIC);
  }
}

TEST_F(HandleTest, DescriptorIsCloseOnExec) {
  DATASET *ds = open_dataset("x", DS_MODE_CREATE, 0);
  ASSERT_NE(ds, nullptr);
  EXPECT_NE(fcntl(ds->fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(ds->generation, 0);
  EXPECT_EQ(ds->index_chain, nullptr);
  EXPECT_EQ(ds->lock_depth, 0);
  close_dataset(ds);
}

TEST_F(HandleTest, OpenLocksFollowTheMode) {
  ASSERT_TRUE(CreateEmpty(Path("l.dset")));
  const std::string path = Path("l.dset");
  struct Case {
    int mode;
    short probe;
    off_t byte;
    short seen;
  } cases[] = {
      {DS_MODE_READ, F_WRLCK, 0, F_RDLCK},   {DS_MODE_READ, F_RDLCK, 0, F_UNLCK},
      {DS_MODE_READ, F_WRLCK, 1, F_UNLCK},   {DS_MODE_WRITE, F_RDLCK, 0, F_WRLCK},
      {DS_MODE_WRITE, F_WRLCK, 1, F_UNLCK},  {DS_MODE_CREATE, F_WRLCK, 1, F_WRLCK},
      {DS_MODE_CREATE, F_WRLCK, 0, F_UNLCK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " byte " << c.byte);
    DATASET *ds = open_dataset(path.c_str(), c.mode, 0);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ConflictSeenByOtherProcess(path, c.probe, c.byte, 1), c.seen);
    // No header lock outside an access.
    EXPECT_EQ(ConflictSeenByOtherProcess(path, F_WRLCK, 4, 1020), F_UNLCK);
    close_dataset(ds);
    EXPECT_EQ(ConflictSeenByOtherProcess(path, F_WRLCK, 0, 2), F_UNLCK);
  }
}

TEST_F(HandleTest, ReaderOpensBesideACreatorOfAnotherProcess) {
  ASSERT_TRUE(CreateEmpty(Path("c.dset")));
  HoldingChild creator(Path("c.dset"), DS_MODE_CREATE);
  ASSERT_TRUE(creator.opened());
  const auto start = std::chrono::steady_clock::now();
  DATASET *ds = open_dataset("c", DS_MODE_READ, 0);
  EXPECT_NE(ds, nullptr) << dataset_perror("open");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  close_dataset(ds);
}

TEST_F(HandleTest, ReaderGivesUpAfterTenSecondsBesideAWriter) {
  ASSERT_TRUE(CreateEmpty(Path("w.dset")));
  HoldingChild writer(Path("w.dset"), DS_MODE_WRITE);
  ASSERT_TRUE(writer.opened());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open_dataset("w", DS_MODE_READ, 0), nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The platform's number for a lock held by another process.
  EXPECT_TRUE(dataset_errno == EAGAIN || dataset_errno == EACCES) << dataset_errno;
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(13));
  // The failed open left nothing registered: the name opens once the
  // writer has gone.
  writer.Release();
  DATASET *ds = open_dataset("w", DS_MODE_READ, 0);
  EXPECT_NE(ds, nullptr);
  close_dataset(ds);
}

TEST_F(HandleTest, HeaderLockNestsAndOnlyTheOutermostPairLocks) {
  ASSERT_TRUE(CreateEmpty(Path("h.dset")));
  const std::string path = Path("h.dset");
  for (int mode : {DS_MODE_READ, DS_MODE_WRITE, DS_MODE_CREATE}) {
    SCOPED_TRACE(mode);
    const short held = mode == DS_MODE_READ ? F_RDLCK : F_WRLCK;
    DATASET *ds = open_dataset(path.c_str(), mode, 0);
    ASSERT_NE(ds, nullptr);
    wait_for_header_lock(ds);
    wait_for_header_lock(ds);
    EXPECT_EQ(ds->lock_depth, 2);
    EXPECT_EQ(ConflictSeenByOtherProcess(path, F_WRLCK, 4, 1020), held);
    // The lock covers bytes 4 to 1023 only.
    EXPECT_EQ(ConflictSeenByOtherProcess(path, F_WRLCK, 2, 2), F_UNLCK);
    EXPECT_EQ(ConflictSeenByOtherProcess(path, F_WRLCK, 1024, 1), F_UNLCK);
    release_header_lock(ds);
    EXPECT_EQ(ConflictSeenByOtherProcess(path, F_WRLCK, 1023, 1), held);
    release_header_lock(ds);
    EXPECT_EQ(ds->lock_depth, 0);
    EXPECT_EQ(ConflictSeenByOtherProcess(path, F_WRLCK, 4, 1020), F_UNLCK);
    close_dataset(ds);
  }
}

TEST_F(HandleTest, HeaderLockWaitsForAnotherProcessToLetGo) {
  ASSERT_TRUE(CreateEmpty(Path("q.dset")));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    DATASET *ds = open_dataset(Path("q.dset").c_str(), DS_MODE_CREATE, 0);
    if (ds == nullptr) _exit(1);
    wait_for_header_lock(ds);
    if (write(ready[1], "y", 1) != 1) _exit(2);
    usleep(1200 * 1000);
    _exit(0);  // the lock goes with the process
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  DATASET *ds = open_dataset("q", DS_MODE_READ, 0);
  ASSERT_NE(ds, nullptr);
  const auto start = std::chrono::steady_clock::now();
  wait_for_header_lock(ds);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  release_header_lock(ds);
  close_dataset(ds);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(HandleTest, HeaderLockFailuresEndTheProcess) {
  ASSERT_TRUE(CreateEmpty(Path("d.dset")));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DATASET *ds = open_dataset("d", DS_MODE_READ, 0);
        close(ds->fd);
        wait_for_header_lock(ds);
      },
      "Failed to lock dataset header: Bad file descriptor");
  EXPECT_DEATH(
      {
        DATASET *ds = open_dataset("d", DS_MODE_READ, 0);
        wait_for_header_lock(ds);
        close(ds->fd);
        release_header_lock(ds);
      },
      "Failed to unlock dataset header: Bad file descriptor");
}

TEST(DatasetPerror, TextsOfTheCodes) {
  struct Case {
    int code;
    std::string text;
  } cases[] = {
      {DS_BAD_MAGIC, "x: bad magic number"},
      {DS_LOCKED, "x: file locked by another process"},
      {DS_INCONSISTENT, "x: inconsistent file structure"},
      {DS_RANGE, "x: record number out of range"},
      {DS_ALREADY_OPEN, "x: dataset already open"},
      {ENOENT, std::string("x: ") + strerror(ENOENT)},
      {0x7ffffff0, "x: unknown error"},
  };
  for (const Case &c : cases) {
    dataset_errno = c.code;
    EXPECT_EQ(std::string(dataset_perror("x")), c.text);
  }
}

TEST(DatasetPerror, LongTextIsCutAt255Characters) {
  dataset_errno = DS_RANGE;
  const std::string prefix(300, 'p');
  const std::string text = dataset_perror(prefix.c_str());
  EXPECT_EQ(text, prefix.substr(0, 255));
  const std::string near(240, 'q');
  EXPECT_EQ(std::string(dataset_perror(near.c_str())),
            (near + ": record number out of range").substr(0, 255));
}

}  // namespace
