// Runs of records through the public calls: a run of small records is
// read under one hold of the header lock, each exactly as read_object reads
// it; a large record ends a run and is read at its own moment; a run sees
// what another process committed before it; reads leave the descriptor's
// offset alone.
#include <dset/record_run.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

#include "dataset/dataset_int.h"
#include "testutil.h"
#include "writer_testutil.h"

namespace {

using writertest::BuildDataset;
using writertest::Dataset;
using writertest::EncodeObject;
using writertest::MakeAcquisition;
using writertest::Object;

// Counts the lock calls made through the store's table while in scope.
class LockCounter {
 public:
  LockCounter() {
    count() = 0;
    dset::sys::calls.fcntl_lock = [](int fd, int command, struct flock *lock) {
      ++count();
      return dset::sys::RealCalls().fcntl_lock(fd, command, lock);
    };
  }
  static int &count() {
    static int n = 0;
    return n;
  }

 private:
  dset::sys::ScopedCalls restore_;
};

// A run owned for the scope, with the public calls as members.
class RunOwner {
 public:
  RunOwner() : run_(create_record_run()) { EXPECT_NE(run_, nullptr); }
  ~RunOwner() { destroy_record_run(run_); }
  RunOwner(const RunOwner &) = delete;
  RunOwner &operator=(const RunOwner &) = delete;
  int Fetch(DATASET *ds, const int *records, int count, int processed) {
    return fetch_record_run(run_, ds, records, count, processed);
  }
  OBJECT *Take(int i) { return take_run_object(run_, i); }

 private:
  RECORD_RUN *run_;
};

std::vector<int> Numbers(int first, int last) {
  std::vector<int> v(static_cast<size_t>(last - first + 1));
  std::iota(v.begin(), v.end(), first);
  return v;
}

class RecordRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("batch.dset");
    // 150 small records (every 7th with a processed version), one too
    // large to be read into memory whole, then 40 small ones.
    ASSERT_TRUE(BuildDataset(path_, 150, 4, 7));
    Dataset writer(path_, DS_MODE_WRITE);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writertest::WriteRecords(writer, 1, 20000), 1);
    ASSERT_EQ(writertest::WriteRecords(writer, 40), 40);
  }

  testutil::TempDir dir_;
  std::string path_;
};

TEST_F(RecordRunTest, ARunIsReadUnderOneLockAsReadObjectReadsIt) {
  Dataset reader(path_, DS_MODE_READ);
  ASSERT_TRUE(reader);
  const std::vector<int> all = Numbers(1, 191);
  for (const int processed : {0, 1}) {
    SCOPED_TRACE(processed);
    RunOwner batch;
    int fetched = 0;
    {
      LockCounter locks;
      fetched = batch.Fetch(reader, all.data(), 191, processed);
      EXPECT_EQ(LockCounter::count(), 2);  // one lock, one unlock
    }
    ASSERT_EQ(fetched, 150);  // the large record ends the run
    for (int i = 0; i < fetched; ++i) {
      Object got(batch.Take(i));
      Object want(read_object(reader, i + 1, processed));
      ASSERT_NE(got.get(), nullptr) << i;
      ASSERT_NE(want.get(), nullptr) << i;
      EXPECT_FALSE(EncodeObject(got).empty()) << i;
      EXPECT_EQ(EncodeObject(got), EncodeObject(want)) << i;
    }

    // The large record alone, read when taken; then the rest.
    ASSERT_EQ(batch.Fetch(reader, all.data() + 150, 41, processed), 1);
    Object large(batch.Take(0));
    Object large_want(read_object(reader, 151, processed));
    ASSERT_NE(large.get(), nullptr);
    ASSERT_NE(large_want.get(), nullptr);
    EXPECT_GT(EncodeObject(large).size(), size_t{80000});
    EXPECT_EQ(EncodeObject(large), EncodeObject(large_want));
    ASSERT_EQ(batch.Fetch(reader, all.data() + 151, 40, processed), 40);
    Object last(batch.Take(39));
    Object last_want(read_object(reader, 191, processed));
    ASSERT_NE(last.get(), nullptr);
    EXPECT_EQ(EncodeObject(last), EncodeObject(last_want));
  }
}

TEST_F(RecordRunTest, NumbersWithoutARecordTakeAsNullWithReadObjectsCode) {
  Dataset reader(path_, DS_MODE_READ);
  ASSERT_TRUE(reader);
  const int records[] = {0, 5, 192, -3, 64, 65};
  RunOwner batch;
  ASSERT_EQ(batch.Fetch(reader, records, 6, 0), 6);
  const bool present[] = {false, true, false, false, true, true};
  for (int i = 0; i < 6; ++i) {
    dataset_errno = 0;
    Object got(batch.Take(i));
    const int got_errno = dataset_errno;
    dataset_errno = 0;
    Object want(read_object(reader, records[i], 0));
    EXPECT_EQ(got.get() != nullptr, present[i]) << records[i];
    EXPECT_EQ(got_errno, dataset_errno) << records[i];
    EXPECT_EQ(EncodeObject(got), EncodeObject(want)) << records[i];
  }
  dataset_errno = 0;
  Object beyond(batch.Take(6));
  EXPECT_EQ(beyond.get(), nullptr);
  EXPECT_EQ(dataset_errno, EINVAL);
}

TEST_F(RecordRunTest, NullArgumentsFailWithEinvalAndAnEmptyFetchDealsWithNothing) {
  Dataset reader(path_, DS_MODE_READ);
  ASSERT_TRUE(reader);
  RECORD_RUN *run = create_record_run();
  ASSERT_NE(run, nullptr);
  const int one = 1;
  dataset_errno = 0;
  EXPECT_EQ(fetch_record_run(nullptr, reader, &one, 1, 0), -1);
  EXPECT_EQ(dataset_errno, EINVAL);
  dataset_errno = 0;
  EXPECT_EQ(fetch_record_run(run, nullptr, &one, 1, 0), -1);
  EXPECT_EQ(dataset_errno, EINVAL);
  EXPECT_EQ(fetch_record_run(run, reader, nullptr, 1, 0), -1);
  ASSERT_EQ(fetch_record_run(run, reader, &one, 1, 0), 1);
  ASSERT_EQ(fetch_record_run(run, reader, &one, 0, 0), 0);
  EXPECT_EQ(take_run_object(run, 0), nullptr);  // the empty fetch forgot record 1
  EXPECT_EQ(take_run_object(nullptr, 0), nullptr);
  destroy_record_run(run);
  destroy_record_run(nullptr);
}

TEST_F(RecordRunTest, ARunSeesWhatAnotherProcessCommittedBeforeIt) {
  Dataset reader(path_, DS_MODE_READ);
  ASSERT_TRUE(reader);
  const int records[] = {4, 5, 6};
  RunOwner batch;
  ASSERT_EQ(batch.Fetch(reader, records, 3, 0), 3);
  Object before(batch.Take(1));
  ASSERT_NE(before.get(), nullptr);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    reader.Close();                         // this process's copy; the parent's stays open
    Dataset writer(path_, DS_MODE_CREATE);  // the mode a reader does not lock out
    Object replacement(MakeAcquisition("replaced", F_XPS, F_SPECTRUM, 2, 500.0f));
    if (!writer || replacement.get() == nullptr) _exit(1);
    replacement->objno = 5;
    _exit(write_new_raw_version(writer, replacement) == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  ASSERT_EQ(batch.Fetch(reader, records, 3, 0), 3);
  Object after(batch.Take(1));
  ASSERT_NE(after.get(), nullptr);
  char *name = nullptr;
  ASSERT_EQ(obj_get_string(after, writertest::kRegionName, &name), 0);
  EXPECT_STREQ(name, "replaced");
  EXPECT_NE(EncodeObject(after), EncodeObject(before));
}

TEST_F(RecordRunTest, ReadsLeaveTheDescriptorOffsetAlone) {
  Dataset reader(path_, DS_MODE_READ);
  ASSERT_TRUE(reader);
  const int fd = reader.get()->fd;
  ASSERT_EQ(lseek(fd, 123, SEEK_SET), 123);
  char header[DSETHDR_ALLOC];
  ASSERT_EQ(ds_read(fd, 0, header, sizeof header), 0);
  EXPECT_EQ(std::string(header, sizeof header), testutil::ReadFile(path_).substr(0, sizeof header));
  Object one(read_object(reader, 151, 0));  // through the file stream
  Object two(read_object(reader, 2, 0));    // from memory
  EXPECT_NE(one.get(), nullptr);
  EXPECT_NE(two.get(), nullptr);
  const off_t end = lseek(fd, 0, SEEK_END);
  ASSERT_EQ(lseek(fd, 123, SEEK_SET), 123);
  EXPECT_EQ(ds_read(fd, static_cast<int32_t>(end) - 4, header, 8), -1);  // past the end
  EXPECT_EQ(ds_read(fd, 0, header, 4), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 123);
}

}  // namespace
