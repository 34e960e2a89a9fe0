// Several processes on one dataset file: dumps while another process
// appends, readers and a DS_MODE_WRITE writer keeping each other out, and
// termination signals sent to a writer in the middle of its commits.
#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "writer_testutil.h"

namespace {

using writertest::MakeAcquisition;
using writertest::Object;

// The record every writer here writes as record r: its name says its
// number, its size varies with it.
OBJECT *RecordFor(int r) {
  const std::string name = "rec" + std::to_string(r);
  return MakeAcquisition(name.c_str(), 1 + r % 3, r % 4, r % 7, 0.25f * r);
}

// A dump split into its records, with the heading lines left out.
struct Dump {
  std::vector<int> numbers;         // record numbers in the order printed
  std::map<int, std::string> text;  // record number -> its field lines
  bool complete_lines = true;       // the output ended with a newline
};

Dump Parse(const std::string &out) {
  static const std::string kName = "Object name               = ";
  Dump dump;
  dump.complete_lines = out.empty() || out.back() == '\n';
  int record = 0;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string line = out.substr(at, end - at);
    at = end;
    if (line.rfind("Dataset filename", 0) == 0 || line.rfind("Dataset Comment", 0) == 0) continue;
    if (line.rfind(kName, 0) == 0) {
      record = std::atoi(line.substr(line.rfind('/') + 1).c_str());
      dump.numbers.push_back(record);
    }
    dump.text[record] += line;
  }
  return dump;
}

std::string Recprint(const std::string &path, const char *type = "ALL") {
#ifdef RECPRINT_PATH
  const testutil::CommandResult r =
      testutil::RunCommand("'" RECPRINT_PATH "' '" + path + "' " + type);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << path;
  return r.out;
#else
  (void)path;
  (void)type;
  return {};
#endif
}

// Forks a child that runs `body` and exits with its result.
pid_t Spawn(const std::function<int()> &body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int status = body();
    fflush(stdout);
    _exit(status);
  }
  return pid;
}

// The child's exit status, or -1 when it did not exit normally.
int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ConcurrencyTest : public testing::Test {
 protected:
  void SetUp() override {
#ifndef RECPRINT_PATH
    GTEST_SKIP() << "recprint is not built";
#endif
    path_ = dir_.file("shared.dset");
    // The file exists before anyone else opens it.
    writertest::Dataset ds(path_, DS_MODE_CREATE);
    ASSERT_TRUE(ds);
    ASSERT_EQ(add_dataset_identity(ds, "shared", "Written while others read"), 0);
  }

  testutil::TempDir dir_;
  std::string path_;
};

// Readers run whole dumps while a DS_MODE_CREATE process appends: every
// dump shows records 1 to n for some n, each exactly as it ends up, since
// every batch starts from a header that only ever counts committed records.
TEST_F(ConcurrencyTest, DumpsBesideAnAppenderShowCompleteRecordsNumberedDensely) {
  constexpr int kRecords = 140;  // three index blocks
  constexpr int kDumpers = 2;
  constexpr int kMaxDumps = 400;  // per dumper

  int done[2];
  ASSERT_EQ(pipe(done), 0);
  const pid_t appender = Spawn([&] {
    close(done[0]);
    DATASET *ds = open_dataset(path_.c_str(), DS_MODE_CREATE, 0);
    if (ds == nullptr) return 1;
    for (int r = 1; r <= kRecords; ++r) {
      Object obj(RecordFor(r));
      if (obj.get() == nullptr || write_new_object(ds, obj) != 0) return 2;
    }
    close_dataset(ds);
    return 0;  // the pipe's write end closes as the process ends
  });
  std::vector<pid_t> dumpers;
  for (int d = 0; d < kDumpers; ++d) {
    dumpers.push_back(Spawn([&, d] {
      close(done[1]);
      for (int i = 0; i < kMaxDumps; ++i) {
        pollfd p = {done[0], POLLIN, 0};
        const bool appender_gone = poll(&p, 1, 0) == 1;
        const std::string out = dir_.file("d" + std::to_string(d) + "-" + std::to_string(i));
        const std::string command =
            "'" RECPRINT_PATH "' '" + path_ + "' ALL >'" + out + "' 2>'" + out + ".err'";
        if (std::system(command.c_str()) != 0) return 1;
        if (appender_gone) break;  // one dump after the last record
      }
      return 0;
    }));
  }
  close(done[0]);
  close(done[1]);
  ASSERT_EQ(Wait(appender), 0);
  for (pid_t d : dumpers) ASSERT_EQ(Wait(d), 0);

  const Dump final_dump = Parse(Recprint(path_));
  ASSERT_EQ(final_dump.numbers.size(), static_cast<size_t>(kRecords));
  int dumps = 0, partial = 0;
  for (int d = 0; d < kDumpers; ++d) {
    for (int i = 0; i < kMaxDumps; ++i) {
      const std::string out = dir_.file("d" + std::to_string(d) + "-" + std::to_string(i));
      if (access(out.c_str(), F_OK) != 0) break;
      SCOPED_TRACE(out);
      ++dumps;
      EXPECT_EQ(testutil::ReadFile(out + ".err"), "");
      const Dump dump = Parse(testutil::ReadFile(out));
      EXPECT_TRUE(dump.complete_lines);
      for (size_t k = 0; k < dump.numbers.size(); ++k) {
        const int r = dump.numbers[k];
        ASSERT_EQ(r, static_cast<int>(k) + 1) << "numbers are not dense";
        EXPECT_EQ(dump.text.at(r), final_dump.text.at(r)) << "record " << r;
      }
      if (!dump.numbers.empty() && dump.numbers.size() < static_cast<size_t>(kRecords)) ++partial;
    }
  }
  EXPECT_GE(dumps, kDumpers);
  RecordProperty("dumps", dumps);
  RecordProperty("dumps_while_appending", partial);
}

// A DS_MODE_WRITE handle holds readers off for its whole life: a dump
// started meanwhile waits for it to close and then shows only the state it
// left, and a writer's open waits in turn for a dump's reader to leave.
TEST_F(ConcurrencyTest, WriterAndReadersExcludeEachOther) {
  constexpr int kRecords = 20;
  {
    writertest::Dataset ds(path_, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    for (int r = 1; r <= kRecords; ++r) {
      Object obj(RecordFor(r));
      ASSERT_EQ(write_new_object(ds, obj), 0);
    }
  }
  const std::string before = Recprint(path_, "PROCESSED");

  // A writer that processes every record, slowly enough to be met.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t writer = Spawn([&] {
    close(ready[0]);
    DATASET *ds = open_dataset(path_.c_str(), DS_MODE_WRITE, 0);
    const char status = ds != nullptr ? 'y' : 'n';
    if (write(ready[1], &status, 1) != 1 || ds == nullptr) return 1;
    for (int r = 1; r <= kRecords; ++r) {
      Object obj(read_object(ds, r, 1));
      if (obj.get() == nullptr || obj_put_enum(obj, writertest::kScanType, F_LINESCAN) != 0 ||
          write_new_processed_version(ds, obj) != 0)
        return 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    close_dataset(ds);
    return 0;
  });
  close(ready[1]);
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  close(ready[0]);
  ASSERT_EQ(status, 'y');
  const auto start = std::chrono::steady_clock::now();
  const std::string during = Recprint(path_, "PROCESSED");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(Wait(writer), 0);
  const std::string after = Recprint(path_, "PROCESSED");
  EXPECT_NE(after, before);
  EXPECT_EQ(during, after) << "the dump saw the file while the writer held it";
  EXPECT_GE(waited, std::chrono::seconds(1)) << "the dump did not wait for the writer";

  // A reader in the way of a writer: the writer's open waits for it.
  int go[2], held[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(held), 0);
  const pid_t reader = Spawn([&] {
    close(go[1]);
    close(held[0]);
    DATASET *ds = open_dataset(path_.c_str(), DS_MODE_READ, 0);
    const char s = ds != nullptr ? 'y' : 'n';
    if (write(held[1], &s, 1) != 1) return 1;
    char c;
    (void)!read(go[0], &c, 1);  // until the parent lets go
    close_dataset(ds);
    return 0;
  });
  close(go[0]);
  close(held[1]);
  ASSERT_EQ(read(held[0], &status, 1), 1);
  close(held[0]);
  ASSERT_EQ(status, 'y');
  const pid_t second_writer = Spawn([&] {
    close(go[1]);  // only the parent may let the reader go
    const auto t0 = std::chrono::steady_clock::now();
    DATASET *ds = open_dataset(path_.c_str(), DS_MODE_WRITE, 0);
    const auto t = std::chrono::steady_clock::now() - t0;
    if (ds == nullptr) return 1;
    close_dataset(ds);
    return t >= std::chrono::seconds(1) ? 0 : 3;  // 3: it did not wait
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  close(go[1]);  // the reader leaves
  EXPECT_EQ(Wait(reader), 0);
  EXPECT_EQ(Wait(second_writer), 0) << "1: never opened; 3: opened beside the reader";
}

// Interrupt, hangup and termination signals are held back while a commit
// is applied, so a writer killed by one at any moment leaves a file whose
// storage report passes and whose records all read back.
TEST_F(ConcurrencyTest, WriterKilledBySignalsLeavesAConsistentFile) {
  constexpr int kRounds = 24;
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  int killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = Spawn([&] {
      close(ready[0]);
      DATASET *ds = open_dataset(path_.c_str(), DS_MODE_WRITE, 0);
      if (ds == nullptr) return 1;
      if (write(ready[1], "y", 1) != 1) return 1;
      // New records, and new processed versions of earlier ones, whose
      // space is freed again and reused: every kind of commit.
      for (int i = 0; i < 400; ++i) {
        const int next = get_next_object_number(ds);
        Object obj(i % 2 == 0 || next < 3 ? RecordFor(next)
                                          : read_object(ds, 1 + (i * 7) % (next - 1), 1));
        if (obj.get() == nullptr) return 2;
        const int rc = i % 2 == 0 || next < 3 ? write_new_object(ds, obj)
                                              : write_new_processed_version(ds, obj);
        if (rc != 0) return 3;
      }
      close_dataset(ds);
      return 0;
    });
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Spread the moments over a few commits' time.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 1700 * (round % 9)));
    kill(writer, signals[round % 3]);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    if (WIFSIGNALED(status))
      ++killed;
    else
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer failed on its own";

    writertest::Dataset ds(path_, DS_MODE_READ);
    ASSERT_TRUE(ds);
    const writertest::Report report = writertest::RunReport(ds, true);
    ASSERT_EQ(report.result, 1) << report.out << report.err;
    const int records = get_next_object_number(ds) - 1;
    for (int r = 1; r <= records; ++r) {
      Object obj(read_object(ds, r, 0));
      ASSERT_NE(obj.get(), nullptr) << "record " << r;
      char *name = nullptr;
      ASSERT_EQ(obj_get_string(obj, writertest::kRegionName, &name), 0);
      EXPECT_EQ(std::string(name), "rec" + std::to_string(r));
    }
  }
  EXPECT_GT(killed, 0);
  RecordProperty("killed_by_a_signal", killed);
}

}  // namespace
