// Crash simulation of journaled commits: a table of write operations is
// recorded once at the system-call seam, and the dataset file and its
// journal are rebuilt as a crash after every change, and as sampled power
// cuts, would leave them. Each state must open, recover, pass the storage
// report, read back every earlier record byte for byte, and show the
// interrupted operation whole or not at all, to a reader and to a writer.
//
// DSET_CRASH_STATES=<n> sets the number of sampled power cuts (300 by
// default) and prints the count tried and the result.
#include "crash_sim.h"

#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"
#include "writer_testutil.h"

namespace {

constexpr size_t kIndexBlockBytes = 1796;  // one index block in the file

using crashsim::Event;
using crashsim::Files;
using writertest::Dataset;
using writertest::MakeAcquisition;
using writertest::Object;

// What a program sees of a dataset: its texts and every record's two
// versions, as encodings.
struct Logical {
  std::string identity, comment;
  std::vector<std::string> raw, processed;
  bool operator==(const Logical &) const = default;
};

std::string Encoding(DATASET *ds, int record, int processed) {
  Object obj(read_object(ds, record, processed));
  return obj.get() != nullptr ? writertest::EncodeObject(obj) : std::string("<unreadable>");
}

Logical Read(DATASET *ds) {
  Logical l;
  char *identity = nullptr, *comment = nullptr;
  read_dataset_identity(ds, &identity, &comment);
  l.identity = identity != nullptr ? identity : "";
  l.comment = comment != nullptr ? comment : "";
  const int records = get_next_object_number(ds) - 1;
  for (int r = 1; r <= records; ++r) {
    l.raw.push_back(Encoding(ds, r, 0));
    l.processed.push_back(Encoding(ds, r, 1));
  }
  return l;
}

std::string Describe(const Logical &l) {
  return std::to_string(l.raw.size()) + " records, comment '" + l.comment + "'";
}

// One operation of the table, as recorded.
struct Recorded {
  std::string name;
  Files before;               // both files before it ran
  std::vector<Event> events;  // what it did to them
  Logical pre, post;          // the dataset before and after
};

// An operation on a writer's handle; 0 on success.
struct Operation {
  const char *name;
  std::function<int(DATASET *)> run;
};

int NewVersion(DATASET *ds, int record, int values, bool raw) {
  Object obj(MakeAcquisition("version", 3, 0, values, 500.0f + values));
  if (obj.get() == nullptr) return -1;
  obj->objno = record;
  return raw ? write_new_raw_version(ds, obj) : write_new_processed_version(ds, obj);
}

int NewRecord(DATASET *ds, int values) {
  Object obj(MakeAcquisition("new", 2, 1, values, 7.0f));
  return obj.get() != nullptr ? write_new_object(ds, obj) : -1;
}

// Ten writes of every kind in one batch, committed together.
int TenWritesInABatch(DATASET *ds) {
  if (begin_dataset_batch(ds) != 0) return -1;
  const bool ok = NewRecord(ds, 12) == 0 && NewRecord(ds, 5) == 0 &&
                  NewVersion(ds, 10, 30, false) == 0 && NewRecord(ds, 8) == 0 &&
                  NewVersion(ds, 10, 7, true) == 0 && reset_object(ds, 3) == 0 &&
                  add_dataset_identity(ds, "batch identity", "batch comment") == 0 &&
                  NewVersion(ds, 1, 9, false) == 0 && NewRecord(ds, 2000) == 0 &&
                  NewVersion(ds, 20, 3, true) == 0;
  return end_dataset_batch(ds, ok ? 1 : 0) == 0 && ok ? 0 : -1;
}

const std::vector<Operation> &Table() {
  static const std::vector<Operation> table = {
      {"new record", [](DATASET *ds) { return NewRecord(ds, 10); }},
      {"new record adding an index block", [](DATASET *ds) { return NewRecord(ds, 3); }},
      {"processed version", [](DATASET *ds) { return NewVersion(ds, 5, 20, false); }},
      {"raw version over a processed record",
       [](DATASET *ds) { return NewVersion(ds, 5, 6, true); }},
      {"reset", [](DATASET *ds) { return reset_object(ds, 2); }},
      {"identity and comment",
       [](DATASET *ds) { return add_dataset_identity(ds, "new identity", "new comment"); }},
      {"new record in freed space", [](DATASET *ds) { return NewRecord(ds, 4); }},
      {"record over 1 MiB", [](DATASET *ds) { return NewRecord(ds, 300000); }},
      {"processed version over 1 MiB",
       [](DATASET *ds) { return NewVersion(ds, 7, 280000, false); }},
      {"batch of 10 writes", [](DATASET *ds) { return TenWritesInABatch(ds); }},
  };
  return table;
}

Files Snapshot(const std::string &path) {
  Files f;
  f.data[crashsim::kDataset] = testutil::ReadFile(path);
  f.data[crashsim::kJournal] = testutil::ReadFile(path + "-journal");
  return f;
}

// Builds the starting file (63 records, so that the second new record adds
// an index block; processed versions of records 2 and 3 whose release
// leaves free space) and records the table on it, each operation on the
// file the ones before it left. `journal` 0 records unjournaled commits.
std::vector<Recorded> RecordTable(const std::string &dir, int journal) {
  const std::string path = dir + "/recorded.dset";
  std::vector<Recorded> out;
  if (!writertest::BuildDataset(path, 63, 4, 0)) return out;
  {
    Dataset ds(path, DS_MODE_WRITE);
    if (!ds || NewVersion(ds, 2, 8, false) != 0 || NewVersion(ds, 3, 9, false) != 0 ||
        NewVersion(ds, 3, 2, false) != 0)
      return out;
  }
  for (const Operation &op : Table()) {
    Recorded r;
    r.name = op.name;
    {
      Dataset ds(path, DS_MODE_READ);
      r.pre = Read(ds);
    }
    r.before = Snapshot(path);
    {
      Dataset ds(path, DS_MODE_WRITE);
      if (!ds || set_dataset_journal(ds, journal) != 0) return {};
      crashsim::Recorder recorder(path, path + "-journal");
      if (op.run(ds) != 0) return {};
      r.events = recorder.events();
    }
    {
      Dataset ds(path, DS_MODE_READ);
      r.post = Read(ds);
    }
    if (r.pre == r.post) return {};  // every operation changes something
    out.push_back(std::move(r));
  }
  return out;
}

bool Put(const std::string &path, const std::string &bytes) {
  unlink(path.c_str());
  return bytes.empty() || testutil::WriteFile(path, bytes);
}

// Checks one rebuilt state: "" when it holds, else what went wrong.
std::string Check(const std::string &dir, const Recorded &op, const Files &files,
                  bool must_be_post) {
  const std::string path = dir + "/state.dset";
  if (!Put(path, files.data[crashsim::kDataset]) ||
      !Put(path + "-journal", files.data[crashsim::kJournal]))
    return "could not write the state";
  unlink((path + "-journal.stale").c_str());
  const auto side = [&](const Logical &l) {
    return l == op.pre ? "none" : l == op.post ? "all" : nullptr;
  };

  // A reader first: it must see one side whole and write nothing.
  Logical seen;
  {
    Dataset reader(path, DS_MODE_READ);
    if (!reader) return "read-only open failed: " + std::string(dataset_perror("open"));
    if (writertest::Consistent(reader) != 1) return "storage report failed for a reader";
    seen = Read(reader);
  }
  if (side(seen) == nullptr) return "a reader saw a mixture: " + Describe(seen);
  if (Snapshot(path).data[crashsim::kDataset] != files.data[crashsim::kDataset])
    return "a reader changed the file";

  // Then a writer, which recovers; it must agree with the reader.
  Logical recovered;
  {
    Dataset writer(path, DS_MODE_WRITE);
    if (!writer) return "writer open failed: " + std::string(dataset_perror("open"));
    if (writertest::Consistent(writer) != 1) return "storage report failed after recovery";
    recovered = Read(writer);
  }
  if (recovered != seen)
    return std::string("the writer recovered '") +
           (side(recovered) ? side(recovered) : "a mixture") + "' where the reader saw '" +
           side(seen) + "'";
  if (must_be_post && recovered != op.post) return "a finished operation was lost";
  // A rolled-back commit takes the space it added at the end with it.
  if (recovered == op.pre &&
      testutil::ReadFile(path).size() != op.before.data[crashsim::kDataset].size())
    return "a rolled-back commit left the file grown";
  if (testutil::ReadFile(path + "-journal.stale") != "") return "a journal was set aside";
  return "";
}

class CrashSimulation : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    recorded_ = new std::vector<Recorded>(RecordTable(dir_->path(), 1));
  }
  static void TearDownTestSuite() {
    delete recorded_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_EQ(recorded_->size(), Table().size()) << "the table did not record";
  }

  static testutil::TempDir *dir_;
  static std::vector<Recorded> *recorded_;
};

testutil::TempDir *CrashSimulation::dir_ = nullptr;
std::vector<Recorded> *CrashSimulation::recorded_ = nullptr;

TEST_F(CrashSimulation, EveryOperationWritesItsJournalBeforeTheFile) {
  for (const Recorded &op : *recorded_) {
    SCOPED_TRACE(op.name);
    // The journal's bytes and their sync come before the first change that
    // the commit makes to the file, its growth at the end included.
    bool journal_synced = false, file_changed_early = false;
    for (const Event &e : op.events) {
      if (e.file == crashsim::kJournal && e.kind == Event::kSync && !journal_synced)
        journal_synced = true;
      if (e.file == crashsim::kDataset && e.kind != Event::kSync && !journal_synced)
        file_changed_early = true;
    }
    EXPECT_TRUE(journal_synced);
    EXPECT_FALSE(file_changed_early);
    // The operation that adds an index block writes two of them.
    int index_blocks = 0;
    for (const Event &e : op.events)
      index_blocks += e.file == crashsim::kDataset && e.kind == Event::kWrite &&
                      e.bytes.size() == kIndexBlockBytes;
    // A batch writes each block it changed once, however often it changed.
    const int expected = op.name == "new record adding an index block" ? 2
                         : op.name == "batch of 10 writes"             ? 2
                         : op.name == "identity and comment"           ? 0
                                                                       : 1;
    EXPECT_EQ(index_blocks, expected);
    // A batch's commit takes the syncs, and the journal writes, of one.
    const auto count = [](const Recorded &r, Event::Kind kind, crashsim::FileId file) {
      int n = 0;
      for (const Event &e : r.events) n += e.kind == kind && e.file == file;
      return n;
    };
    const Recorded &single = recorded_->front();
    EXPECT_EQ(count(op, Event::kSync, crashsim::kDataset),
              count(single, Event::kSync, crashsim::kDataset));
    EXPECT_EQ(count(op, Event::kSync, crashsim::kJournal),
              count(single, Event::kSync, crashsim::kJournal));
    EXPECT_EQ(count(op, Event::kWrite, crashsim::kJournal),
              count(single, Event::kWrite, crashsim::kJournal));
    // The last event is the sync of the emptied journal: the commit point.
    ASSERT_FALSE(op.events.empty());
    EXPECT_EQ(op.events.back().file, crashsim::kJournal);
    EXPECT_EQ(op.events.back().kind, Event::kSync);
  }
}

TEST_F(CrashSimulation, ACrashAfterAnyChangeLeavesAllOrNothing) {
  int states = 0;
  for (const Recorded &op : *recorded_) {
    for (size_t k = 0; k <= op.events.size(); ++k) {
      if (k > 0 && op.events[k - 1].kind == Event::kSync) continue;
      const std::string failure = Check(
          dir_->path(), op, crashsim::AfterCrash(op.before, op.events, k), k == op.events.size());
      EXPECT_EQ(failure, "") << op.name << ", crash after event " << k << " of "
                             << op.events.size();
      ++states;
    }
  }
  EXPECT_GT(states, static_cast<int>(Table().size()) * 4);
}

TEST_F(CrashSimulation, SampledPowerCutsLoseNothingCommitted) {
  const char *env = std::getenv("DSET_CRASH_STATES");
  const int samples = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 300;
  std::mt19937 random(20261222);
  int failures = 0;
  for (int i = 0; i < samples; ++i) {
    const Recorded &op = (*recorded_)[random() % recorded_->size()];
    const size_t k = random() % (op.events.size() + 1);
    const Files files = crashsim::AfterPowerCut(op.before, op.events, k, random);
    const std::string failure = Check(dir_->path(), op, files, k == op.events.size());
    if (!failure.empty()) {
      ++failures;
      ADD_FAILURE() << op.name << ", power cut after event " << k << " (sample " << i
                    << "): " << failure;
    }
  }
  if (env != nullptr)
    std::printf("crash simulation: %d power-cut states tried, %d failed\n", samples, failures);
}

// The harness must be able to see damage: without the journal, commits
// cut part-way leave states that fail the same checks.
TEST(CrashSimulationWithoutJournal, FindsDamagedStates) {
  testutil::TempDir dir;
  const std::vector<Recorded> recorded = RecordTable(dir.path(), 0);
  ASSERT_EQ(recorded.size(), Table().size());
  int failed = 0;
  for (const Recorded &op : recorded) {
    EXPECT_EQ(crashsim::Changes(op.events) > 0, true);
    for (const Event &e : op.events) EXPECT_NE(e.file, crashsim::kJournal) << op.name;
    for (size_t k = 1; k < op.events.size(); ++k)
      if (!Check(dir.path(), op, crashsim::AfterCrash(op.before, op.events, k), false).empty())
        ++failed;
  }
  EXPECT_GT(failed, 0);
}

}  // namespace
