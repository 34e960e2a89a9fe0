// Batches of writes: nothing reaches the file before the batch ends, the
// handle reads the batch's writes meanwhile, a commit lands them all, a
// discard or a batch past its limit leaves the file byte for byte as it
// was, other processes wait for the end, and misuse is refused.
#include <dset/dataset.h>
#include <dset/record_run.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "writer_testutil.h"

namespace {

using writertest::Dataset;
using writertest::EncodeObject;
using writertest::MakeAcquisition;
using writertest::Object;

class BatchTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("batch.dset");
    ASSERT_TRUE(writertest::BuildDataset(path_, 3, 4, 1));
    before_ = testutil::ReadFile(path_);
  }
  void TearDown() override { set_dataset_batch_limit(0); }

  // What the handle shows of record r's version, as its encoding.
  static std::string Shown(DATASET *ds, int r, int processed) {
    Object obj(read_object(ds, r, processed));
    return obj.get() != nullptr ? EncodeObject(obj) : "<none>";
  }

  testutil::TempDir dir_;
  std::string path_;
  std::string before_;  // the file before each test's batch
};

TEST_F(BatchTest, WritesReachTheFileOnlyAtTheEndAndTheHandleReadsThemMeanwhile) {
  Dataset ds(path_, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  ASSERT_EQ(begin_dataset_batch(ds), 0);
  std::vector<std::string> written;  // records 4 to 8
  int fsyncs = 0;
  {
    faults::Injector counter;
    for (int k = 0; k < 5; ++k) {
      // The fourth is larger than a record read from memory in one piece.
      Object obj(MakeAcquisition(("b" + std::to_string(k)).c_str(), F_XPS, F_SPECTRUM,
                                 k == 3 ? 300000 : 10 + k, static_cast<float>(k)));
      ASSERT_EQ(write_new_object(ds, obj), 0) << k;
      EXPECT_EQ(obj->objno, 4 + k);
      written.push_back(EncodeObject(obj));
    }
    Object processed(MakeAcquisition("p1", F_XPS, F_SPECTRUM, 7, 70.0f));
    processed->objno = 1;
    ASSERT_EQ(write_new_processed_version(ds, processed), 0);
    written.push_back(EncodeObject(processed));
    ASSERT_EQ(add_dataset_identity(ds, "batched identity", "batched comment"), 0);
    fsyncs = counter.count(faults::kFsync);
  }
  EXPECT_EQ(fsyncs, 0);
  // The file holds nothing of the batch yet: only zeros past its old end.
  const std::string during = testutil::ReadFile(path_);
  ASSERT_GE(during.size(), before_.size());
  EXPECT_EQ(during.substr(0, before_.size()), before_);
  EXPECT_EQ(during.find_first_not_of('\0', before_.size()), std::string::npos);

  // The handle shows the batch.
  EXPECT_EQ(get_next_object_number(ds), 9);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(Shown(ds, 4 + k, 0), written[static_cast<size_t>(k)]) << k;
  EXPECT_EQ(Shown(ds, 1, 1), written[5]);
  ENTRY_INFO items[8];
  ASSERT_EQ(get_index_entries(ds, 1, 8, items), 8);
  EXPECT_STREQ(items[6].name, "b3");
  char *identity = nullptr, *comment = nullptr;
  ASSERT_EQ(read_dataset_identity(ds, &identity, &comment), 0);
  EXPECT_STREQ(comment, "batched comment");
  RECORD_RUN *run = create_record_run();
  const int numbers[] = {4, 5, 6};
  ASSERT_EQ(fetch_record_run(run, ds, numbers, 3, 0), 3);
  Object third(take_run_object(run, 2));
  destroy_record_run(run);
  ASSERT_NE(third.get(), nullptr);
  EXPECT_EQ(EncodeObject(third), written[2]);

  ASSERT_EQ(end_dataset_batch(ds, 1), 0);
  ds.Close();
  Dataset fresh(path_, DS_MODE_READ);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(get_next_object_number(fresh), 9);
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(Shown(fresh, 4 + k, 0), written[static_cast<size_t>(k)]) << k;
  EXPECT_EQ(Shown(fresh, 1, 1), written[5]);
  EXPECT_EQ(writertest::Consistent(fresh), 1);
}

TEST_F(BatchTest, DiscardLeavesTheFileAndTheHandleAsBefore) {
  Dataset ds(path_, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  const std::string first = Shown(ds, 1, 1);
  ASSERT_EQ(begin_dataset_batch(ds), 0);
  EXPECT_EQ(writertest::WriteRecords(ds, 4, 2000), 4);
  Object version(MakeAcquisition("gone", F_XPS, F_SPECTRUM, 9));
  version->objno = 1;
  ASSERT_EQ(write_new_processed_version(ds, version), 0);
  ASSERT_EQ(end_dataset_batch(ds, 0), 0);

  EXPECT_EQ(testutil::ReadFile(path_), before_);
  EXPECT_EQ(get_next_object_number(ds), 4);
  EXPECT_EQ(Shown(ds, 1, 1), first);
  dataset_errno = 0;
  EXPECT_EQ(Shown(ds, 5, 0), "<none>");
  EXPECT_EQ(dataset_errno, DS_RANGE);
  // The handle writes on, without a batch and with one.
  EXPECT_EQ(writertest::WriteRecords(ds, 1), 1);
  ASSERT_EQ(begin_dataset_batch(ds), 0);
  EXPECT_EQ(writertest::WriteRecords(ds, 1), 1);
  ASSERT_EQ(end_dataset_batch(ds, 1), 0);
  EXPECT_EQ(get_next_object_number(ds), 6);
}

// A write the store refuses inside a batch leaves the batch as it was;
// with the journal off the batch commits in place, as a single write does.
TEST_F(BatchTest, AFailedWriteLeavesTheBatchAsItWasAndTheRestCommits) {
  for (const int journal : {1, 0}) {
    SCOPED_TRACE(journal);
    ASSERT_TRUE(testutil::WriteFile(path_, before_));
    Dataset ds(path_, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    ASSERT_EQ(set_dataset_journal(ds, journal), 0);
    ASSERT_EQ(begin_dataset_batch(ds), 0);
    ASSERT_EQ(writertest::WriteRecords(ds, 2), 2);
    Object stray(MakeAcquisition("stray", F_XPS, F_SPECTRUM, 5));
    stray->objno = 99;
    EXPECT_EQ(write_new_processed_version(ds, stray), -1);
    ASSERT_EQ(writertest::WriteRecords(ds, 1), 1);
    ASSERT_EQ(end_dataset_batch(ds, 1), 0);
    ds.Close();
    Dataset fresh(path_, DS_MODE_READ);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(get_next_object_number(fresh), 7);
    ENTRY_INFO items[6];
    ASSERT_EQ(get_index_entries(fresh, 1, 6, items), 6);
    EXPECT_STREQ(items[5].name, "rec6");
    EXPECT_EQ(writertest::Consistent(fresh), 1);
  }
}

TEST_F(BatchTest, BatchPastItsLimitIsRefusedAndNothingOfItIsWritten) {
  set_dataset_batch_limit(40000);
  EXPECT_EQ(get_dataset_batch_limit(), 40000u);
  Dataset ds(path_, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  ASSERT_EQ(begin_dataset_batch(ds), 0);
  int written = 0;
  for (; written < 20; ++written) {
    Object obj(MakeAcquisition("big", F_XPS, F_SPECTRUM, 1000));  // about 4 KB
    dataset_errno = 0;
    if (write_new_object(ds, obj) != 0) break;
  }
  EXPECT_GE(written, 5);
  ASSERT_LT(written, 20) << "the limit was never reached";
  EXPECT_EQ(dataset_errno, DS_BATCH_TOO_LARGE);
  EXPECT_STREQ(dataset_perror("batch"), "batch: batch larger than its memory limit");
  // Doomed: even a small write is refused now, and the end says why.
  EXPECT_EQ(add_dataset_identity(ds, "x", "y"), -1);
  EXPECT_EQ(dataset_errno, DS_BATCH_TOO_LARGE);
  dataset_errno = 0;
  EXPECT_EQ(end_dataset_batch(ds, 1), -1);
  EXPECT_EQ(dataset_errno, DS_BATCH_TOO_LARGE);
  EXPECT_EQ(testutil::ReadFile(path_), before_);
  EXPECT_EQ(get_next_object_number(ds), 4);

  // Discarding a doomed batch is no failure.
  ASSERT_EQ(begin_dataset_batch(ds), 0);
  EXPECT_LT(writertest::WriteRecords(ds, 20, 1000), 20);
  EXPECT_EQ(end_dataset_batch(ds, 0), 0);
  EXPECT_EQ(testutil::ReadFile(path_), before_);

  set_dataset_batch_limit(0);
  EXPECT_GT(get_dataset_batch_limit(), size_t{40000});
}

TEST_F(BatchTest, MisuseIsRefusedAndClosingDiscardsAnOpenBatch) {
  Dataset reader(path_, DS_MODE_READ);
  ASSERT_TRUE(reader);
  DATASET *const read_only = reader;
  const struct {
    const char *what;
    std::function<int()> call;
    int code;
  } cases[] = {
      {"begin without a handle", [] { return begin_dataset_batch(nullptr); }, EINVAL},
      {"begin on a read-only handle", [&] { return begin_dataset_batch(read_only); }, EACCES},
      {"end without a batch", [&] { return end_dataset_batch(read_only, 1); }, EINVAL},
      {"end without a handle", [] { return end_dataset_batch(nullptr, 0); }, EINVAL},
  };
  for (const auto &c : cases) {
    dataset_errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(dataset_errno, c.code) << c.what;
  }
  reader.Close();

  Dataset ds(path_, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  ASSERT_EQ(begin_dataset_batch(ds), 0);
  EXPECT_EQ(begin_dataset_batch(ds), -1);
  EXPECT_EQ(dataset_errno, EBUSY);
  EXPECT_EQ(writertest::WriteRecords(ds, 3), 3);
  ds.Close();  // the batch goes with the handle
  EXPECT_EQ(testutil::ReadFile(path_), before_);
  Dataset again(path_, DS_MODE_WRITE);
  ASSERT_TRUE(again);
  ASSERT_EQ(begin_dataset_batch(again), 0);
  ASSERT_EQ(end_dataset_batch(again, 1), 0);  // an empty batch commits nothing
  EXPECT_EQ(testutil::ReadFile(path_), before_);
}

// Inside a batch a write needs nothing from the system: the batch knows
// the file's size, answers reads from its own bytes and from the file's
// pages read once (the free list's head at every allocation), and writes
// nothing before its end. Two hundred writes make a handful of calls, not
// some per write; the commit then writes the new records in a few large
// pieces.
TEST_F(BatchTest, WritesInsideABatchMakeNoSystemCallsOfTheirOwn) {
  Dataset ds(path_, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  ASSERT_EQ(begin_dataset_batch(ds), 0);
  int calls = 0;
  {
    faults::Injector counter;
    ASSERT_EQ(writertest::WriteRecords(ds, 200, 300), 200);
    for (int c = 0; c < faults::kCallKinds; ++c) calls += counter.count(static_cast<faults::Call>(c));
  }
  EXPECT_LT(calls, 20);
  int writes = 0;
  {
    faults::Injector counter;
    ASSERT_EQ(end_dataset_batch(ds, 1), 0);
    writes = counter.count(faults::kWrite) + counter.count(faults::kPwrite);
  }
  EXPECT_LT(writes, 30);  // the journal, the header, a few blocks, the records
  ds.Close();
  Dataset fresh(path_, DS_MODE_READ);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(get_next_object_number(fresh), 204);  // 3 before
  EXPECT_EQ(writertest::Consistent(fresh), 1);
}

// A reader in another process that comes during the batch waits for its
// end and sees all of it.
TEST_F(BatchTest, AnotherProcessSeesTheBatchOnlyWhole) {
  Dataset ds(path_, DS_MODE_CREATE);  // the mode that lets readers in
  ASSERT_TRUE(ds);
  ASSERT_EQ(begin_dataset_batch(ds), 0);
  ASSERT_EQ(writertest::WriteRecords(ds, 1), 1);
  const std::string command = std::string("'") + RECPRINT_PATH + "' '" + path_ + "' ALL";
  FILE *reader = popen(command.c_str(), "r");
  ASSERT_NE(reader, nullptr);
  usleep(200000);  // the reader is waiting for the header lock by now
  ASSERT_EQ(writertest::WriteRecords(ds, 2), 2);
  ASSERT_EQ(end_dataset_batch(ds, 1), 0);
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, reader)) > 0;) out.append(buffer, n);
  EXPECT_EQ(pclose(reader), 0);
  size_t records = 0;
  for (size_t at = 0; (at = out.find("Object name ", at)) != std::string::npos; ++at) ++records;
  EXPECT_EQ(records, 6u);  // 3 before, 3 in the batch
}

}  // namespace
