// The journal as users meet it: other users and groups, a second name for
// the file (a symbolic link, a hard link), a directory the writer may not
// create files in, a name too long for the journal's, a full file system.
// Every case gives the committed state or a refusal with its own code and
// text, never uncommitted bytes or a silent failure.
//
// Tests that need other users run as root and drop to them in a child
// process (numeric ids without entries, or users made for the test when
// group membership matters); they are skipped otherwise.
#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "dataset_testutil.h"
#include "testutil.h"
#include "util/sys.h"
#include "writer_testutil.h"

namespace {

using writertest::Dataset;
using writertest::MakeAcquisition;
using writertest::Object;

// Ids with no user database entry: users of no group but their own.
constexpr uid_t kStranger = 54321;
constexpr uid_t kOwner = 54322;
constexpr uid_t kPlanter = 54323;

int AddRecord(DATASET *ds, int values) {
  Object obj(MakeAcquisition("s", 3, 0, values, 1.0f));
  return obj.get() != nullptr ? write_new_object(ds, obj) : -1;
}

// A handle opened without a journal, closed at scope end.
struct Unjournaled {
  explicit Unjournaled(const std::string &path)
      : ds(open_dataset_unjournaled(path.c_str(), DS_MODE_WRITE, 0)) {}
  ~Unjournaled() { close_dataset(ds); }
  operator DATASET *() const { return ds; }
  DATASET *ds;
};

int Records(const std::string &path) {
  Dataset ds(path, DS_MODE_READ);
  return ds ? get_next_object_number(ds) - 1 : -1;
}

// Runs `body` in a child process as `uid` with group `gid` and the
// supplementary `groups`; its exit status, or -1 when it did not exit.
int RunAs(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::function<int()> &body) {
  return dstest::RunInChild([&] {
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      return 100;
    return body();
  });
}

// The dataset write that kills its own process with its second write to
// the file (the record, after its length word): the journal is live.
int m_writes = 0;
int m_kill_at = 0;
void KillAtWrite(int nth) {
  m_writes = 0;
  m_kill_at = nth;
  dset::sys::calls.write = [](int fd, const void *b, size_t n) -> ssize_t {
    if (++m_writes == m_kill_at) kill(getpid(), SIGKILL);
    return dset::sys::RealCalls().write(fd, b, n);
  };
}

// Opens `name` for writing and is killed in the middle of adding a record.
// True when the process died that way.
bool CrashWhileAdding(const std::string &name) {
  const pid_t pid = fork();
  if (pid == 0) {
    DATASET *ds = open_dataset(name.c_str(), DS_MODE_WRITE, 0);
    if (ds == nullptr) _exit(3);
    KillAtWrite(2);
    AddRecord(ds, 40);
    _exit(4);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFSIGNALED(status);
}

// The same as another user.
bool CrashWhileAddingAs(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::string &name) {
  return RunAs(uid, gid, groups, [&] { return CrashWhileAdding(name) ? 0 : 1; }) == 0;
}

class JournalSharing : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    path_ = dir_.file("shared.dset");
    journal_ = path_ + "-journal";
    ASSERT_TRUE(writertest::BuildDataset(path_, 6, 4, 2));
  }
  bool Root() const { return geteuid() == 0; }

  testutil::TempDir dir_;
  std::string path_, journal_;
};

#define REQUIRE_ROOT() \
  if (!Root()) GTEST_SKIP() << "needs root to act as other users"

TEST_F(JournalSharing, JournalTakesTheDatasetsGroupAndPermissionBits) {
  REQUIRE_ROOT();
  struct Case {
    mode_t mode;
    gid_t group;
    mode_t journal;
  } cases[] = {{0644, 0, 0644}, {0640, 4242, 0640}, {0600, 4243, 0600}, {0664, 4244, 0664},
               {0666, 0, 0666}, {0440, 4245, 0640}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << " group " << c.group);
    ASSERT_EQ(chown(path_.c_str(), 0, c.group), 0);
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    Dataset ds(path_, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    struct stat st;
    ASSERT_EQ(stat(journal_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.journal);
    EXPECT_EQ(st.st_gid, c.group);
  }
}

// A member of the group that may write the file crashed in a commit: the
// file's owner, root and a reader outside the group all see the committed
// state, and the owner's writer recovers it.
TEST_F(JournalSharing, GroupMembersInterruptedCommitIsSeenByNoOneAndRecoveredByTheOwner) {
  REQUIRE_ROOT();
  const std::string tag = std::to_string(getpid() % 100000);
  const std::string group = "dsjg" + tag, owner = "dsjo" + tag, member = "dsjm" + tag;
  const auto run = [](const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  if (run("groupadd " + group) != 0) GTEST_SKIP() << "groupadd not possible here";
  const bool users = run("useradd -M -N -g " + group + " " + owner) == 0 &&
                     run("useradd -M -N -g " + group + " " + member) == 0;
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    run("userdel " + owner);
    run("userdel " + member);
    run("groupdel " + group);
  }};
  if (!users) GTEST_SKIP() << "useradd not possible here";
  const struct group *g = getgrnam(group.c_str());
  ASSERT_NE(g, nullptr);
  const gid_t lab = g->gr_gid;
  const uid_t owner_uid = getpwnam(owner.c_str())->pw_uid;
  const uid_t member_uid = getpwnam(member.c_str())->pw_uid;

  // A setgid directory of the group, the file the owner's, writable by it.
  ASSERT_EQ(chown(dir_.path().c_str(), 0, lab), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 02775), 0);
  ASSERT_EQ(chown(path_.c_str(), owner_uid, lab), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0664), 0);
  const int committed = Records(path_);
  ASSERT_EQ(committed, 6);

  ASSERT_TRUE(CrashWhileAddingAs(member_uid, lab, {lab}, path_));
  struct stat st;
  ASSERT_EQ(stat(journal_.c_str(), &st), 0);
  ASSERT_GT(st.st_size, 0);
  EXPECT_EQ(st.st_uid, member_uid);
  EXPECT_EQ(st.st_gid, lab);

  // Readers: outside the group, and root.
  EXPECT_EQ(RunAs(kStranger, kStranger, {}, [&] { return Records(path_); }), committed);
  EXPECT_EQ(Records(path_), committed);
  // The owner's writer rolls the commit back and writes on.
  EXPECT_EQ(RunAs(owner_uid, lab, {lab},
                  [&] {
                    DATASET *ds = open_dataset(path_.c_str(), DS_MODE_WRITE, 0);
                    if (ds == nullptr) return 10;
                    const int n = get_next_object_number(ds) - 1;
                    const int rc = AddRecord(ds, 3);
                    const int sound = verify_dataset(ds, 0, 0, 0);
                    close_dataset(ds);
                    return n == committed && rc == 0 && sound == 1 ? 0 : 11;
                  }),
            0);
  EXPECT_EQ(Records(path_), committed + 1);
  EXPECT_NE(access(journal_.c_str(), F_OK), 0);
}

// A live journal of a user who may not write the file: neither readers nor
// writers build on the file; each is told why.
TEST_F(JournalSharing, UntrustedOrUnreadableLiveJournalIsRefusedNeverReadPast) {
  REQUIRE_ROOT();
  const int committed = Records(path_);
  ASSERT_TRUE(CrashWhileAdding(path_));
  const std::string damaged = testutil::ReadFile(path_);

  // The journal can be read, but its owner may not write the file.
  ASSERT_EQ(chown(journal_.c_str(), kStranger, kStranger), 0);
  {
    Dataset reader(path_, DS_MODE_READ);
    ASSERT_TRUE(reader);
    dataset_errno = 0;
    EXPECT_EQ(read_object(reader, 1, 0), nullptr);
    EXPECT_EQ(dataset_errno, DS_JOURNAL_PENDING);
    EXPECT_STREQ(dataset_perror("r"),
                 "r: a commit was interrupted; a writer must recover the file first");
    EXPECT_EQ(get_next_object_number(reader), -1);
    EXPECT_EQ(dataset_journal_state(reader, nullptr, 0), DS_JOURNAL_UNUSABLE);
  }
  EXPECT_FALSE(Dataset(path_, DS_MODE_WRITE));
  EXPECT_EQ(dataset_errno, DS_JOURNAL_UNTRUSTED);
  const std::string text = dataset_perror("w");
  EXPECT_NE(text.find("uid 54321"), std::string::npos) << text;
  EXPECT_NE(text.find(journal_), std::string::npos) << text;
  EXPECT_TRUE(testutil::ReadFile(path_) == damaged);

  // Trusted, but this reader may not read it.
  ASSERT_EQ(chown(journal_.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(journal_.c_str(), 0600), 0);
  EXPECT_EQ(RunAs(kStranger, kStranger, {},
                  [&] {
                    DATASET *ds = open_dataset(path_.c_str(), DS_MODE_READ, 0);
                    if (ds == nullptr) return 1;
                    OBJECT *obj = read_object(ds, 1, 0);
                    const int code = dataset_errno;
                    close_dataset(ds);
                    return obj == nullptr && code == DS_JOURNAL_PENDING ? 0 : 2;
                  }),
            0);
  // Root's writer recovers it.
  {
    Dataset writer(path_, DS_MODE_WRITE);
    ASSERT_TRUE(writer) << dataset_perror("open");
    EXPECT_EQ(get_next_object_number(writer) - 1, committed);
  }
}

// In a sticky directory another user's empty file at the journal's name
// cannot be removed: the open says so, and the unjournaled open writes.
TEST_F(JournalSharing, PlantedEmptyJournalInAStickyDirectoryIsReportedAtTheOpen) {
  REQUIRE_ROOT();
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  ASSERT_EQ(chown(path_.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(RunAs(kPlanter, kPlanter, {}, [&] { return testutil::WriteFile(journal_, "") ? 0 : 1; }),
            0);
  const long size = writertest::FileSize(path_);
  EXPECT_EQ(RunAs(kOwner, kOwner, {},
                  [&] {
                    if (open_dataset(path_.c_str(), DS_MODE_WRITE, 0) != nullptr) return 1;
                    const std::string text = dataset_perror("w");
                    if (dataset_errno != DS_JOURNAL_UNAVAILABLE ||
                        text.find("uid 54323") == std::string::npos ||
                        text.find(journal_) == std::string::npos)
                      return 2;
                    DATASET *ds = open_dataset_unjournaled(path_.c_str(), DS_MODE_WRITE, 0);
                    if (ds == nullptr) return 3;
                    const int rc = AddRecord(ds, 100);
                    close_dataset(ds);
                    return rc == 0 ? 0 : 4;
                  }),
            0);
  EXPECT_GT(writertest::FileSize(path_), size);
  EXPECT_EQ(Records(path_), 7);
  EXPECT_EQ(testutil::ReadFile(journal_), "");
}

// An empty journal another user's writer left (its close found a reader's
// header lock) is taken over by the next writer wherever the directory
// lets it remove the name.
TEST_F(JournalSharing, AnotherUsersEmptyJournalIsTakenOver) {
  REQUIRE_ROOT();
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(chown(path_.c_str(), kOwner, kOwner), 0);
  ASSERT_TRUE(testutil::WriteFile(journal_, ""));
  ASSERT_EQ(chmod(journal_.c_str(), 0644), 0);  // root's, not writable by the owner
  EXPECT_EQ(RunAs(kOwner, kOwner, {},
                  [&] {
                    DATASET *ds = open_dataset(path_.c_str(), DS_MODE_WRITE, 0);
                    if (ds == nullptr) return 1;
                    const int rc = AddRecord(ds, 5);
                    close_dataset(ds);
                    return rc == 0 ? 0 : 2;
                  }),
            0);
  EXPECT_EQ(Records(path_), 7);
}

TEST_F(JournalSharing, DirectoryWriterMayNotCreateFilesInIsReportedAtTheOpen) {
  REQUIRE_ROOT();
  ASSERT_EQ(chown(path_.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  const long size = writertest::FileSize(path_);
  EXPECT_EQ(RunAs(kOwner, kOwner, {},
                  [&] {
                    if (open_dataset(path_.c_str(), DS_MODE_WRITE, 0) != nullptr) return 1;
                    const std::string text = dataset_perror("w");
                    if (dataset_errno != DS_JOURNAL_UNAVAILABLE ||
                        text.find("Permission denied") == std::string::npos ||
                        text.find(journal_) == std::string::npos)
                      return 2;
                    DATASET *ds = open_dataset_unjournaled(path_.c_str(), DS_MODE_WRITE, 0);
                    if (ds == nullptr) return 3;
                    const int rc = AddRecord(ds, 10);
                    const int sound = verify_dataset(ds, 0, 0, 0);
                    close_dataset(ds);
                    return rc == 0 && sound == 1 ? 0 : 4;
                  }),
            0);
  EXPECT_EQ(Records(path_), 7);
  EXPECT_GT(writertest::FileSize(path_), size);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
}

TEST_F(JournalSharing, NameTooLongForTheJournalsIsReportedAtTheOpen) {
  // The journal's last name is 8 characters longer than the file's.
  const std::string dir = "/tmp/";
  const std::string name = dir + std::string(255 - 5 - dir.size(), 'n') + ".dset";
  ASSERT_EQ(name.size(), 255u);
  unlink(name.c_str());
  ASSERT_TRUE(testutil::WriteFile(name, testutil::ReadFile(path_)));
  struct Remove {
    std::string n;
    ~Remove() { unlink(n.c_str()); }
  } remove{name};
  EXPECT_FALSE(Dataset(name, DS_MODE_WRITE));
  EXPECT_EQ(dataset_errno, DS_JOURNAL_UNAVAILABLE);
  const std::string text = dataset_perror("w");
  EXPECT_NE(text.find("File name too long"), std::string::npos) << text;
  Unjournaled ds(name);
  ASSERT_NE(ds.ds, nullptr);
  EXPECT_EQ(AddRecord(ds, 5), 0);
  EXPECT_EQ(writertest::Consistent(ds), 1);
}

// The journal belongs to the file: a writer killed while writing through a
// symbolic link leaves it beside the real file, where a writer through the
// real name finds and rolls it back.
TEST_F(JournalSharing, WriterThroughASymbolicLinkLeavesTheJournalOfTheRealFile) {
  const std::string link = dir_.file("link.dset");
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  const int committed = Records(path_);
  {
    Dataset ds(link, DS_MODE_READ);
    ASSERT_TRUE(ds);
    char name[512];
    EXPECT_EQ(dataset_journal_state(ds, name, sizeof name), DS_JOURNAL_NONE);
    EXPECT_EQ(name, journal_);
  }
  ASSERT_TRUE(CrashWhileAdding(link));
  EXPECT_NE(access((link + "-journal").c_str(), F_OK), 0);
  EXPECT_NE(testutil::ReadFile(journal_), "");
  {
    Dataset ds(path_, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    EXPECT_EQ(get_next_object_number(ds) - 1, committed);
    EXPECT_EQ(writertest::Consistent(ds), 1);
    EXPECT_EQ(AddRecord(ds, 4), 0);
  }
  EXPECT_EQ(Records(link), committed + 1);
}

TEST_F(JournalSharing, FileWithSeveralHardLinksIsRefusedForJournaledWriting) {
  const std::string other = dir_.file("other.dset");
  {
    // Links made while a writer has the file open fail its next commit.
    Dataset ds(path_, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    EXPECT_EQ(dataset_hard_links(ds), 1);
    ASSERT_EQ(link(path_.c_str(), other.c_str()), 0);
    EXPECT_EQ(dataset_hard_links(ds), 2);
    const std::string before = testutil::ReadFile(path_);
    dataset_errno = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(AddRecord(ds, 4), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dataset_errno, DS_HARD_LINKS);
    EXPECT_TRUE(testutil::ReadFile(path_) == before);
  }
  EXPECT_FALSE(Dataset(other, DS_MODE_WRITE));
  EXPECT_EQ(dataset_errno, DS_HARD_LINKS);
  const std::string text = dataset_perror("w");
  EXPECT_NE(text.find("2 hard links"), std::string::npos) << text;
  // Readers and the unjournaled open are not refused.
  EXPECT_EQ(Records(other), 6);
  {
    Unjournaled ds(other);
    ASSERT_NE(ds.ds, nullptr);
    EXPECT_EQ(AddRecord(ds, 4), 0);
  }
  EXPECT_EQ(Records(path_), 7);
}

// On a full file system every failed append leaves the file as it was:
// no tail of uncommitted bytes, and the space is there once the disk has
// room again.
TEST_F(JournalSharing, FullFileSystemLeavesNoTailBehindFailedAppends) {
  REQUIRE_ROOT();
  testutil::TempDir mount_point;
  if (mount("dset-test", mount_point.path().c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point.path()};
  const std::string path = mount_point.file("full.dset");
  ASSERT_TRUE(writertest::BuildDataset(path, 3, 4, 0));
  // Fill the file system but for a few pages.
  const std::string filler = mount_point.file("filler");
  {
    const std::string chunk(4096, 'f');
    FILE *f = fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    while (fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && fflush(f) == 0) {
    }
    fclose(f);
    ASSERT_EQ(truncate(filler.c_str(), writertest::FileSize(filler) - 3 * 4096), 0);
  }
  const std::string before = testutil::ReadFile(path);
  {
    Dataset ds(path, DS_MODE_WRITE);
    ASSERT_TRUE(ds) << dataset_perror("open");
    testing::internal::CaptureStderr();
    for (int attempt = 0; attempt < 5; ++attempt) EXPECT_EQ(AddRecord(ds, 25000), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(testutil::ReadFile(path) == before) << "size " << writertest::FileSize(path);
    const writertest::Report r = writertest::RunReport(ds);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out.find("Lost Space"), std::string::npos) << r.out;
    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_EQ(AddRecord(ds, 25000), 0);
  }
  EXPECT_EQ(Records(path), 4);
}

// A writer's close does not wait for a reader's header lock; the empty
// journal it cannot remove meanwhile holds nothing.
TEST_F(JournalSharing, CloseDoesNotWaitForAReadersHeaderLock) {
  DATASET *writer = open_dataset(path_.c_str(), DS_MODE_CREATE, 0);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(AddRecord(writer, 3), 0);
  // A reader in another process holding the header lock.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(go[1]);
    const int fd = open(path_.c_str(), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 4;
    lock.l_len = 1020;
    const char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    alarm(3);  // a close that waits for the lock fails the test, never hangs it
    char c;
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(go[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  const auto start = std::chrono::steady_clock::now();
  close_dataset(writer);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(go[1]);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  EXPECT_LT(seconds, 0.5);
  EXPECT_EQ(testutil::ReadFile(journal_), "");
}

}  // namespace
