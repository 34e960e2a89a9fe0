// Writer processes killed outright (SIGKILL, which no commit can hold
// back) at random moments of long write sequences, with readers running
// beside them: readers only ever see whole commits, and the next writer
// finds every record whose commit had returned, and nothing half-written.
#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "testutil.h"
#include "util/sys.h"
#include "writer_testutil.h"

namespace {

using writertest::Object;

OBJECT *RecordFor(int r) {
  const std::string name = "rec" + std::to_string(r);
  return writertest::MakeAcquisition(name.c_str(), 1 + r % 3, r % 4, 5 + r % 60, 0.5f * r);
}

pid_t Spawn(const std::function<int()> &body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int Wait(pid_t pid, bool *signalled = nullptr) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (signalled != nullptr) *signalled = WIFSIGNALED(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 when every record reads back as the one written under its number (its
// processed version too) and the storage report passes.
int CheckWhole(DATASET *ds) {
  if (verify_dataset(ds, 0, 0, 0) != 1) return 10;
  const int records = get_next_object_number(ds) - 1;
  for (int r = 1; r <= records; ++r) {
    for (int processed = 0; processed < 2; ++processed) {
      Object obj(read_object(ds, r, processed));
      if (obj.get() == nullptr) return 11;
      char *name = nullptr;
      if (obj_get_string(obj, writertest::kRegionName, &name) != 0) return 12;
      if (std::string(name) != "rec" + std::to_string(r)) return 13;
    }
  }
  return 0;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

TEST(KilledWriter, ReadersSeeWholeCommitsAndNoCommittedRecordIsLost) {
  testutil::TempDir dir;
  const std::string path = dir.file("killed.dset");
  std::mt19937 random(16);
  int killed = 0, committed = 0, reported = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    int done[2], stop[2];
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(stop), 0);
    // The create mode lets readers hold the file beside the writer.
    const pid_t writer = Spawn([&] {
      close(done[0]);
      close(stop[0]);
      close(stop[1]);
      DATASET *ds = open_dataset(path.c_str(), DS_MODE_CREATE, 0);
      if (ds == nullptr) return 1;
      // Each write and sync takes a moment, as on a real disk, so that the
      // kill lands inside commits, between their writes, most of the time.
      dset::sys::calls.write = [](int fd, const void *b, size_t n) {
        usleep(50);
        return dset::sys::RealCalls().write(fd, b, n);
      };
      dset::sys::calls.pwrite = [](int fd, const void *b, size_t n, off_t o) {
        usleep(50);
        return dset::sys::RealCalls().pwrite(fd, b, n, o);
      };
      dset::sys::calls.fsync = [](int fd) {
        usleep(100);
        return dset::sys::RealCalls().fsync(fd);
      };
      for (int i = 0; i < 5000; ++i) {
        const int next = get_next_object_number(ds);
        const bool version = i % 3 == 2 && next > 2;
        Object obj(version ? read_object(ds, 1 + (i * 7) % (next - 1), 0) : RecordFor(next));
        if (obj.get() == nullptr) return 2;
        if ((version ? write_new_raw_version(ds, obj) : write_new_object(ds, obj)) != 0) return 3;
        // Reported only once the commit has returned.
        const int n = version ? 0 : next;
        if (n != 0 && write(done[1], &n, sizeof n) != sizeof n) return 4;
      }
      close_dataset(ds);
      return 0;
    });
    const auto reader = [&] {
      close(done[0]);
      close(done[1]);
      close(stop[1]);
      // The file may not exist yet in the first round.
      DATASET *ds = nullptr;
      while (ds == nullptr && !Readable(stop[0])) {
        ds = open_dataset(path.c_str(), DS_MODE_READ, 0);
        if (ds == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (ds == nullptr) return 0;
      int passes = 0;
      do {
        if (const int bad = CheckWhole(ds); bad != 0) return bad;
        ++passes;
      } while (!Readable(stop[0]));
      if (const int bad = CheckWhole(ds); bad != 0) return bad;  // once after the kill
      close_dataset(ds);
      return passes > 0 ? 0 : 5;
    };
    const pid_t readers[] = {Spawn(reader), Spawn(reader)};
    close(done[1]);
    close(stop[0]);

    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 40000));
    kill(writer, SIGKILL);
    bool signalled = false;
    const int status = Wait(writer, &signalled);
    // 1: it could not open (recover) the file; 2, 3: a read or a write
    // failed on what an earlier kill left.
    EXPECT_TRUE(signalled || status == 0) << "the writer failed on its own: " << status;
    killed += signalled;
    for (int n; read(done[0], &n, sizeof n) == sizeof n; ++reported) committed = n;
    close(done[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // readers meet the remains
    close(stop[1]);
    for (pid_t r : readers) EXPECT_EQ(Wait(r), 0) << "a reader saw a broken commit";

    writertest::Dataset ds(path, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    EXPECT_EQ(CheckWhole(ds), 0);
    const int records = get_next_object_number(ds) - 1;
    EXPECT_GE(records, committed) << "a record whose commit returned was lost";
    EXPECT_LE(records, committed + 1);
    committed = records;  // the next writer starts from what is there
  }
  EXPECT_GT(killed, 0);
  EXPECT_GT(reported, 0);
}

}  // namespace

namespace {

// Processes killed at random moments while they create new datasets: every
// name left behind is a whole, empty dataset that opens, passes the
// storage report and takes a record; no name holds a part of one.
TEST(KilledCreator, LeavesNoFileOrAWholeEmptyDataset) {
  testutil::TempDir dir;
  std::mt19937 random(20261226);
  constexpr int kRounds = 40;
  int killed = 0, whole = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string base = dir.file("made" + std::to_string(round) + "-");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = Spawn([&] {
      close(ready[0]);
      (void)!write(ready[1], "x", 1);
      for (int k = 0;; ++k) {
        DATASET *ds = open_dataset((base + std::to_string(k)).c_str(), DS_MODE_CREATE, 0);
        if (ds == nullptr) return 1;
        close_dataset(ds);
      }
    });
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    kill(pid, SIGKILL);
    bool signalled = false;
    Wait(pid, &signalled);
    killed += signalled;
    for (int k = 0;; ++k) {
      const std::string name = base + std::to_string(k) + ".dset";
      if (access(name.c_str(), F_OK) != 0) {
        // Only the last name may be missing: creations run one after another.
        EXPECT_NE(access((base + std::to_string(k + 1) + ".dset").c_str(), F_OK), 0) << name;
        break;
      }
      EXPECT_EQ(writertest::FileSize(name), 2832) << name;
      writertest::Dataset ds(name, DS_MODE_WRITE);
      ASSERT_TRUE(ds) << name << ": " << dataset_perror("open");
      EXPECT_EQ(get_next_object_number(ds), 1) << name;
      EXPECT_EQ(verify_dataset(ds, 0, 0, 0), 1) << name;
      Object obj(RecordFor(1));
      EXPECT_EQ(write_new_object(ds, obj), 0) << name;
      ++whole;
    }
  }
  EXPECT_EQ(killed, kRounds);
  EXPECT_GT(whole, kRounds);
}

}  // namespace
