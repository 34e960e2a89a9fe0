// Writers under injected I/O faults: every system call of a write, in turn,
// fails once. The call reports -1, nothing aborts, the handle closes, and a
// fresh handle then writes successfully, with every record the failed
// write did not target reading back as before. And the failing handle
// itself: after a failed write it shows exactly what it showed before, and
// writes on.
#include <dset/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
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
    // Ten writes in one batch: a write that fails discards the batch.
    {"batch of 10 writes", 3, 1, true,
     [](DATASET *ds) {
       if (begin_dataset_batch(ds) != 0) return -1;
       bool ok = true;
       for (int k = 0; k < 6 && ok; ++k) {
         Object obj(MakeAcquisition("batched", 3, 0, 5 + k, 1.0f));
         ok = write_new_object(ds, obj) == 0;
       }
       ok = ok && Version(ds, 1, false, 3) == 0 && Version(ds, 1, true, 9) == 0 &&
            reset_object(ds, 3) == 0 && add_dataset_identity(ds, "batch", "batched") == 0;
       const int ended = end_dataset_batch(ds, ok ? 1 : 0);
       return ok ? ended : -1;
     }},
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
const faults::Call kKinds[] = {faults::kWrite,    faults::kPwrite, faults::kFsync,
                               faults::kRead,     faults::kLseek,  faults::kFcntlLock,
                               faults::kFcntlInt, faults::kFstat};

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

// Everything a reader of the handle can see: the record count, the index
// entries, every version of every record, the identity texts, and the
// storage report (taken through the message function) with its result.
struct View {
  int next = 0;
  std::string entries;
  Snapshot records;
  std::string identity;
  int report_result = 0;
  std::string report;
};

void CollectReport(void *context, int kind, int, const char *text) {
  if (kind == DSET_MSG_REPORT || kind == DSET_MSG_DETAIL)
    *static_cast<std::string *>(context) += text;
}

View Look(DATASET *ds) {
  View v;
  v.next = get_next_object_number(ds);
  std::vector<ENTRY_INFO> items(static_cast<size_t>(v.next > 1 ? v.next - 1 : 1));
  const int n = get_index_entries(ds, 1, v.next - 1, items.data());
  std::ostringstream entries;
  entries << n << ":";
  for (int i = 0; i < n; ++i)
    entries << " " << items[static_cast<size_t>(i)].vital << "/"
            << items[static_cast<size_t>(i)].name;
  v.entries = entries.str();
  for (int r = 1; r < v.next; ++r) {
    for (int processed : {0, 1}) {
      Object obj(read_object(ds, r, processed));
      v.records[{r, processed}] = obj.get() != nullptr ? EncodeObject(obj) : "unreadable";
    }
  }
  char *identity = nullptr, *comment = nullptr;
  if (read_dataset_identity(ds, &identity, &comment) == 0)
    v.identity = std::string(identity ? identity : "") + "|" + (comment ? comment : "");
  dset_set_message_function(CollectReport, &v.report);
  v.report_result = verify_dataset(ds, 1, 1, 0);
  dset_set_message_function(nullptr, nullptr);
  return v;
}

// The first line where two texts differ, with its number.
std::string FirstDifference(const std::string &got, const std::string &want) {
  std::istringstream a(got), b(want);
  std::string x, y;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, x));
    const bool more_b = static_cast<bool>(std::getline(b, y));
    if (!more_a && !more_b) return "";
    if (!more_a || !more_b || x != y)
      return "line " + std::to_string(line) + ": got \"" + (more_a ? x : "<end>") + "\", want \"" +
             (more_b ? y : "<end>") + "\"";
  }
}

// The report without the lost space of a grown tail: a failed append may
// leave the file grown past its last region (the growth is made before the
// commit, and a rollback does not cut it back yet). The tail's region is
// left out and the end of file put where it started.
std::string WithoutGrownTail(const std::string &report) {
  const std::string end_line = "          0  *** End of file\n";
  const size_t end = report.rfind(end_line);
  if (end == std::string::npos || end < 11) return report;
  const size_t end_start = report.rfind('\n', end - 1) + 1;  // start of the end-of-file line
  if (end_start < 2) return report;
  const size_t lost_start = report.rfind('\n', end_start - 2) + 1;
  const std::string lost = report.substr(lost_start, end_start - lost_start);
  if (lost.size() < 22 || lost.compare(22, std::string::npos, "  Lost Space\n") != 0) return report;
  return report.substr(0, lost_start) + lost.substr(0, 11) + end_line +
         report.substr(end_start + (end - end_start) + end_line.size());
}

void ExpectSameView(const View &got, const View &want, const char *when) {
  EXPECT_EQ(got.next, want.next) << when;
  EXPECT_EQ(got.entries, want.entries) << when;
  EXPECT_TRUE(got.records == want.records) << when;
  EXPECT_EQ(got.identity, want.identity) << when;
  EXPECT_EQ(got.report_result, want.report_result) << when;
  EXPECT_EQ(FirstDifference(got.report, want.report), "") << when << ": the storage report";
}

// Ignores the library's messages (the failed calls' diagnostics).
void Quiet(void *, int, int, const char *) {}

// Fails call `nth` of kind `c` in the operation and checks the failing
// handle: a failed write leaves it showing the state before the write, a
// write that absorbed the failure shows what a fresh handle shows; either
// way its next write succeeds and a fresh handle then agrees with it.
void FailOnTheSameHandle(const std::string &path, const Operation &op, faults::Call c, int nth,
                         int *calls = nullptr) {
  SCOPED_TRACE(std::string(op.what) + ": " + faults::CallName(c) + " #" + std::to_string(nth));
  ASSERT_TRUE(testutil::WriteFile(path, Pristine(op.records)));
  View last;
  {
    Dataset ds(path, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    const View before = Look(ds);
    if (nth == 0) {  // counting the calls of the write in these conditions
      faults::Injector injector;
      ASSERT_EQ(op.run(ds), 0);
      *calls = injector.count(c);
      return;
    }
    int result = 0, failures = 0;
    dset_set_message_function(Quiet, nullptr);
    {
      faults::Injector injector;
      injector.FailAt(c, nth);
      result = op.run(ds);
      failures = injector.failures();
    }
    dset_set_message_function(nullptr, nullptr);
    ASSERT_EQ(failures, 1);
    ASSERT_TRUE(result == 0 || result == -1) << result;
    const View after = Look(ds);
    if (result == -1) {
      View trimmed = after;
      trimmed.report = WithoutGrownTail(after.report);
      ExpectSameView(trimmed, before, "after the failed write");
    }
    Object obj(MakeAcquisition("next", 3, 0, 6, 2.0f));
    ASSERT_EQ(write_new_object(ds, obj), 0) << "the next write on the handle";
    ASSERT_EQ(obj->objno, after.next);
    last = Look(ds);
  }
  Dataset fresh(path, DS_MODE_READ);
  ASSERT_TRUE(fresh);
  ExpectSameView(Look(fresh), last, "a fresh handle");
}

// For every kind of call in the seam and every position of that kind in
// the write (its commit's included), the call fails once.
TEST(FailedWrite, EveryCallFailingLeavesTheFailingHandleAsBeforeAndWriting) {
  testutil::TempDir dir;
  const std::string path = dir.file("same.dset");
  for (const Operation &op : kOperations) {
    if (!op.has_result) continue;
    for (int k = 0; k < faults::kCallKinds; ++k) {
      const auto c = static_cast<faults::Call>(k);
      int n = 0;
      FailOnTheSameHandle(path, op, c, 0, &n);
      for (int nth = 1; nth <= n; ++nth) FailOnTheSameHandle(path, op, c, nth);
    }
  }
}

}  // namespace
