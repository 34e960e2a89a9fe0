// Writers under injected I/O faults: every system call of a write, in turn,
// fails once. The call reports -1, nothing aborts, the handle closes, and a
// fresh handle then writes successfully, with every record the failed
// write did not target reading back as before.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "dataset/dataset_int.h"
#include "fault_injection.h"
#include "testutil.h"
#include "writer_testutil.h"

namespace {

using writertest::Dataset;
using writertest::EncodeObject;
using writertest::MakeAcquisition;
using writertest::Object;

struct Operation {
  const char *what;
  int records;  // in the file it runs on; each has a processed version
  int target;   // the record it writes (0: none)
  bool has_result;
  std::function<int(DATASET *)> run;
};

int Version(DATASET *ds, int record, bool raw, int values) {
  Object obj(MakeAcquisition("version", 3, 0, values, 50.0f));
  obj->objno = record;
  return raw ? write_new_raw_version(ds, obj) : write_new_processed_version(ds, obj);
}

const Operation kOperations[] = {
    {"new record", 3, 0, true,
     [](DATASET *ds) {
       Object obj(MakeAcquisition("new", 3, 0, 5, 1.0f));
       return write_new_object(ds, obj);
     }},
    {"new record with a new index block", 64, 0, true,
     [](DATASET *ds) {
       Object obj(MakeAcquisition("sixty-five", 3, 0, 5, 1.0f));
       return write_new_object(ds, obj);
     }},
    // The replaced version's space is released: free-list segments.
    {"processed version", 3, 1, true, [](DATASET *ds) { return Version(ds, 1, false, 3); }},
    {"raw version", 3, 1, true, [](DATASET *ds) { return Version(ds, 1, true, 9); }},
    {"reset", 3, 1, true, [](DATASET *ds) { return reset_object(ds, 1); }},
    {"identity", 3, 0, true,
     [](DATASET *ds) { return add_dataset_identity(ds, "new identity", "new comment"); }},
    {"clearing the cache", 3, 0, false,
     [](DATASET *ds) {
       clear_free_cache(ds);
       return 0;
     }},
};

using Snapshot = std::map<std::pair<int, int>, std::string>;

Snapshot Records(const std::string &path) {
  Snapshot s;
  Dataset ds(path, DS_MODE_READ);
  for (int r = 1; ds && r < get_next_object_number(ds); ++r) {
    for (int processed : {0, 1}) {
      Object obj(read_object(ds, r, processed));
      s[{r, processed}] = obj.get() != nullptr ? EncodeObject(obj) : "unreadable";
    }
  }
  return s;
}

// The pristine file of each size, built once.
const std::string &Pristine(int records) {
  static std::map<int, std::string> files;
  auto it = files.find(records);
  if (it == files.end()) {
    testutil::TempDir dir;
    const std::string path = dir.file("pristine.dset");
    EXPECT_TRUE(writertest::BuildDataset(path, records, 4, 1));
    // One released version, so that the list and the cache hold a block.
    {
      Dataset ds(path, DS_MODE_WRITE);
      EXPECT_EQ(Version(ds, 2, false, 20), 0);
    }
    it = files.emplace(records, testutil::ReadFile(path)).first;
  }
  return it->second;
}

// How many calls of kind `c` the operation makes on a healthy file
// (only those of its commit when `commit_only`).
int CountCalls(const std::string &path, const Operation &op, faults::Call c, bool commit_only) {
  EXPECT_TRUE(testutil::WriteFile(path, Pristine(op.records)));
  Dataset ds(path, DS_MODE_WRITE);
  faults::Injector injector;
  injector.CommitOnly(commit_only);
  EXPECT_EQ(op.run(ds), 0);
  return injector.count(c);
}

// After the failed operation: a fresh handle writes a new record and a
// processed version of the last record, both successfully (stale cache
// entries and back links left by the failed commit are repaired), and the
// records not targeted read back as before.
void ExpectUsable(const std::string &path, const Operation &op, const Snapshot &before) {
  {
    Dataset ds(path, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    Object obj(MakeAcquisition("after", 3, 0, 7, 3.0f));
    testing::internal::CaptureStderr();
    const int added = write_new_object(ds, obj);
    const int versioned = Version(ds, op.records, false, 11);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(added, 0) << messages;
    EXPECT_EQ(versioned, 0) << messages;
    if (added == 0) {
      Object back(read_object(ds, obj->objno, 0));
      ASSERT_NE(back.get(), nullptr);
      EXPECT_EQ(EncodeObject(back), EncodeObject(obj));
    }
    const writertest::Report report = writertest::RunReport(ds, true);
    EXPECT_TRUE(report.result == 0 || report.result == 1);
  }
  const Snapshot after = Records(path);
  for (const auto &[key, bytes] : before) {
    if (key.first == op.target || key.first == op.records) continue;
    EXPECT_EQ(after.at(key), bytes) << "record " << key.first << (key.second ? " processed" : "");
  }
}

// Fails call `nth` of kind `c` in the operation; checks the result, the
// close and the next writer.
void FailOneCall(const std::string &path, const Operation &op, faults::Call c, int nth,
                 bool commit_only) {
  SCOPED_TRACE(std::string(op.what) + ": " + faults::CallName(c) + " #" + std::to_string(nth) +
               (commit_only ? " of the commit" : ""));
  ASSERT_TRUE(testutil::WriteFile(path, Pristine(op.records)));
  const Snapshot before = Records(path);
  {
    Dataset ds(path, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    int result = 0, failures = 0;
    testing::internal::CaptureStderr();
    {
      faults::Injector injector;
      injector.CommitOnly(commit_only);
      injector.FailAt(c, nth);
      result = op.run(ds);
      failures = injector.failures();
    }
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(failures, 1);
    EXPECT_TRUE(result == 0 || result == -1);
    if (op.has_result && result == 0) {
      // A failure the write could absorb (a position query after all
      // bytes were written; a status query of the journal's, which falls
      // back to reopening it or to the stricter permissions; the unlock
      // after the commit): then all of it must be in the file.
      ASSERT_TRUE(c == faults::kLseek || c == faults::kFstat || c == faults::kFcntlLock)
          << faults::CallName(c);
      for (const auto &[key, bytes] : Records(path)) {
        EXPECT_NE(bytes, "unreadable") << "record " << key.first;
      }
    }
  }
  ExpectUsable(path, op, before);
}

// The header lock's fcntl calls are among them: a lock or an unlock the
// system refuses fails the operation and never ends the host program.
const faults::Call kKinds[] = {faults::kWrite,     faults::kPwrite,   faults::kFsync,
                               faults::kRead,      faults::kLseek,    faults::kFcntlLock,
                               faults::kFcntlInt,  faults::kFstat};

TEST(FailedWrite, EachSystemCallOfAWriteFailingInTurn) {
  testutil::TempDir dir;
  const std::string path = dir.file("faults.dset");
  for (const Operation &op : kOperations) {
    for (faults::Call c : kKinds) {
      const int n = CountCalls(path, op, c, false);
      for (int nth = 1; nth <= n; ++nth) FailOneCall(path, op, c, nth, false);
    }
  }
}

// Each write of the commit failing in turn: the segments before it are in
// the file, those after it are not.
TEST(FailedWrite, EachWriteOfTheCommitFailingInTurn) {
  testutil::TempDir dir;
  const std::string path = dir.file("commit.dset");
  for (const Operation &op : kOperations) {
    const int n = CountCalls(path, op, faults::kWrite, true);
    ASSERT_GT(n, 0) << op.what;
    for (int nth = 1; nth <= n; ++nth) FailOneCall(path, op, faults::kWrite, nth, true);
  }
}

}  // namespace
