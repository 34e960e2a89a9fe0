// The journal beside a dataset file: it leaves the file's bytes as they
// were without it, is set aside when stale and ignored when torn, never
// follows a planted link, keeps a reader on the state before an interrupted
// commit, and turns failed writes and syncs into a failed commit that
// leaves the file as it was and the handle usable.
#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "crash_sim.h"
#include "dataset/format.h"
#include "dataset_testutil.h"
#include "fault_injection.h"
#include "testutil.h"
#include "writer_testutil.h"

namespace {

using writertest::Dataset;
using writertest::MakeAcquisition;
using writertest::Object;

int AddRecord(DATASET *ds, int values) {
  Object obj(MakeAcquisition("j", 3, 0, values, 1.0f));
  return obj.get() != nullptr ? write_new_object(ds, obj) : -1;
}

int AddProcessed(DATASET *ds, int record, int values) {
  Object obj(MakeAcquisition("p", 3, 0, values, 2.0f));
  if (obj.get() == nullptr) return -1;
  obj->objno = record;
  return write_new_processed_version(ds, obj);
}

// Every record's raw and processed encodings, and the comment.
std::vector<std::string> Contents(DATASET *ds) {
  std::vector<std::string> out;
  char *identity = nullptr, *comment = nullptr;
  read_dataset_identity(ds, &identity, &comment);
  out.push_back(comment != nullptr ? comment : "");
  for (int r = 1; r < get_next_object_number(ds); ++r)
    for (int processed = 0; processed < 2; ++processed) {
      Object obj(read_object(ds, r, processed));
      out.push_back(obj.get() != nullptr ? writertest::EncodeObject(obj) : "<unreadable>");
    }
  return out;
}

std::vector<std::string> ContentsOf(const std::string &path) {
  Dataset ds(path, DS_MODE_READ);
  return ds ? Contents(ds) : std::vector<std::string>{"<cannot open>"};
}

class JournalTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("j.dset");
    journal_ = path_ + "-journal";
    ASSERT_TRUE(writertest::BuildDataset(path_, 20, 4, 3));
  }

  // Leaves the dataset and its journal as a crash in the middle of a
  // commit that adds a record would: the journal synced, the record and
  // its length word written, index and header not.
  void CrashMidCommit() {
    const std::string before = testutil::ReadFile(path_);
    std::vector<crashsim::Event> events;
    {
      Dataset ds(path_, DS_MODE_WRITE);
      ASSERT_TRUE(ds);
      crashsim::Recorder recorder(path_, journal_);
      ASSERT_EQ(AddRecord(ds, 30), 0);
      events = recorder.events();
    }
    crashsim::Files start;
    start.data[crashsim::kDataset] = before;
    size_t cut = 0;
    int file_writes = 0;
    for (size_t i = 0; i < events.size() && file_writes < 3; ++i) {
      if (events[i].file == crashsim::kDataset && events[i].kind == crashsim::Event::kWrite)
        ++file_writes;
      cut = i + 1;
    }
    const crashsim::Files after = crashsim::AfterCrash(start, events, cut);
    ASSERT_FALSE(after.data[crashsim::kJournal].empty());
    ASSERT_TRUE(testutil::WriteFile(path_, after.data[crashsim::kDataset]));
    ASSERT_TRUE(testutil::WriteFile(journal_, after.data[crashsim::kJournal]));
  }

  testutil::TempDir dir_;
  std::string path_, journal_;
};

TEST_F(JournalTest, FileBytesAreThoseOfUnjournaledCommits) {
  const std::string other = dir_.file("plain.dset");
  ASSERT_TRUE(testutil::WriteFile(other, testutil::ReadFile(path_)));
  const std::function<int(DATASET *)> ops[] = {
      [](DATASET *ds) { return AddRecord(ds, 5); },
      [](DATASET *ds) { return AddProcessed(ds, 4, 9); },
      [](DATASET *ds) { return reset_object(ds, 3); },
      [](DATASET *ds) { return add_dataset_identity(ds, "id", "comment 2"); },
      [](DATASET *ds) { return AddRecord(ds, 50); },
  };
  Dataset journaled(path_, DS_MODE_WRITE), plain(other, DS_MODE_WRITE);
  ASSERT_TRUE(journaled && plain);
  ASSERT_EQ(set_dataset_journal(plain, 0), 0);
  for (const auto &op : ops) {
    ASSERT_EQ(op(journaled), 0);
    ASSERT_EQ(op(plain), 0);
    EXPECT_TRUE(testutil::ReadFile(path_) == testutil::ReadFile(other));
    // Between commits the journal holds nothing; the plain handle makes none.
    EXPECT_EQ(testutil::ReadFile(journal_), "");
    EXPECT_NE(access((other + "-journal").c_str(), F_OK), 0);
  }
  journaled.Close();
  EXPECT_NE(access(journal_.c_str(), F_OK), 0) << "an emptied journal outlives its handle";
  EXPECT_EQ(set_dataset_journal(nullptr, 1), -1);
}

TEST_F(JournalTest, JournalIsNotReadableByOthersThanTheDatasetsReaders) {
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  Dataset ds(path_, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  ASSERT_EQ(AddRecord(ds, 3), 0);  // the journal stays, emptied, while the handle is open
  struct stat st;
  ASSERT_EQ(stat(journal_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(JournalTest, WriterOpenRollsBackAnInterruptedCommit) {
  const std::vector<std::string> before = ContentsOf(path_);
  CrashMidCommit();
  Dataset ds(path_, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  EXPECT_EQ(writertest::Consistent(ds), 1);
  EXPECT_EQ(Contents(ds), before);
  EXPECT_EQ(testutil::ReadFile(journal_), "");
  // And the handle writes on from there.
  ASSERT_EQ(AddRecord(ds, 7), 0);
  EXPECT_EQ(get_next_object_number(ds), 22);
  EXPECT_EQ(writertest::Consistent(ds), 1);
}

TEST_F(JournalTest, ReaderSeesTheStateBeforeAnInterruptedCommitUntilAWriterRecovers) {
  const std::vector<std::string> before = ContentsOf(path_);
  CrashMidCommit();
  const std::string damaged = testutil::ReadFile(path_);
  Dataset reader(path_, DS_MODE_READ);
  ASSERT_TRUE(reader);
  EXPECT_EQ(Contents(reader), before);
  EXPECT_EQ(writertest::Consistent(reader), 1);
  EXPECT_TRUE(testutil::ReadFile(path_) == damaged) << "a reader wrote";

  // A writer beside the reader (the create mode allows that) recovers the
  // file and adds a record; the reader sees it, no longer the old bytes.
  const std::string path = path_;
  EXPECT_EQ(dstest::RunInChild([&] {
              // The child has the parent's registry but none of its locks.
              close_dataset(reader.get());
              DATASET *ds = open_dataset(path.c_str(), DS_MODE_CREATE, 0);
              if (ds == nullptr) return 1;
              const int rc = AddRecord(ds, 11);
              close_dataset(ds);
              return rc == 0 ? 0 : 2;
            }),
            0);
  const std::vector<std::string> now = Contents(reader);
  ASSERT_EQ(now.size(), before.size() + 2);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()));
  EXPECT_EQ(writertest::Consistent(reader), 1);
}

TEST_F(JournalTest, StaleJournalIsSetAsideNeverApplied) {
  CrashMidCommit();
  const std::string journal = testutil::ReadFile(journal_);
  // A program that knows nothing of journals writes the file meanwhile:
  // here, the state the journal was made against, then a different record.
  ASSERT_EQ(unlink(journal_.c_str()), 0);
  {
    Dataset ds(path_, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    ASSERT_EQ(set_dataset_journal(ds, 0), 0);
    ASSERT_EQ(AddRecord(ds, 2), 0);
    ASSERT_EQ(add_dataset_identity(ds, nullptr, "written later"), 0);
  }
  ASSERT_TRUE(testutil::WriteFile(journal_, journal));
  const std::string newer = testutil::ReadFile(path_);
  const std::vector<std::string> contents = ContentsOf(path_);

  testing::internal::CaptureStderr();
  Dataset ds(path_, DS_MODE_WRITE);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ds);
  EXPECT_NE(err.find("set aside"), std::string::npos) << err;
  EXPECT_TRUE(testutil::ReadFile(path_) == newer);
  EXPECT_EQ(Contents(ds), contents);
  EXPECT_TRUE(testutil::ReadFile(journal_ + ".stale") == journal);
  EXPECT_EQ(testutil::ReadFile(journal_), "") << "the writer's own journal is empty";
  ds.Close();

  // Something far larger than any journal is not read, only set aside.
  const std::string huge((1 << 20) + 4, 'x');
  ASSERT_TRUE(testutil::WriteFile(journal_, huge));
  testing::internal::CaptureStderr();
  {
    Dataset again(path_, DS_MODE_WRITE);
    EXPECT_TRUE(again);
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("set aside"), std::string::npos);
  EXPECT_TRUE(testutil::ReadFile(journal_ + ".stale") == huge);
  EXPECT_TRUE(testutil::ReadFile(path_) == newer);
}

// A reader opened while a live journal lay beside the file keeps laying it
// over its reads only while the file is the one the journal belongs to:
// once a program that ignores journals wrote the file, it reads what a
// fresh reader reads.
TEST_F(JournalTest, LongLivedReaderDropsAJournalTheFileNoLongerMatches) {
  const std::vector<std::string> before = ContentsOf(path_);
  CrashMidCommit();
  const std::string journal = testutil::ReadFile(journal_);
  Dataset reader(path_, DS_MODE_READ);
  ASSERT_TRUE(reader);
  ASSERT_EQ(Contents(reader), before);

  // The other program's file: the same start, then its own record.
  const std::string other = dir_.file("other.dset");
  ASSERT_TRUE(testutil::WriteFile(other, testutil::ReadFile(path_)));
  {
    Dataset ds(other, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    ASSERT_EQ(set_dataset_journal(ds, 0), 0);
    ASSERT_EQ(add_dataset_identity(ds, nullptr, "another program"), 0);
  }
  // Written over the same file in place; the journal stays as it was.
  ASSERT_TRUE(testutil::WriteFile(path_, testutil::ReadFile(other)));
  ASSERT_TRUE(testutil::ReadFile(journal_) == journal);
  const std::vector<std::string> fresh = ContentsOf(other);
  EXPECT_EQ(Contents(reader), fresh);
  EXPECT_EQ(fresh[0], "another program");
}

// Every change to whether the journal exists reaches the directory: its
// creation at the open, its removal at the close, setting a stale one aside.
TEST_F(JournalTest, DirectoryIsSyncedWheneverTheJournalComesOrGoes) {
  int syncs = 0;
  {
    faults::Injector counting;
    {
      Dataset ds(path_, DS_MODE_WRITE);
      ASSERT_TRUE(ds);
      EXPECT_EQ(counting.count(faults::kFsync), 1) << "the new journal's directory";
      syncs = counting.count(faults::kFsync);
    }
    EXPECT_EQ(counting.count(faults::kFsync), syncs + 1) << "the removed journal's directory";
    EXPECT_NE(access(journal_.c_str(), F_OK), 0);
  }
  CrashMidCommit();
  std::string bytes = testutil::ReadFile(path_);
  bytes[dset::format::kSpareOffset] ^= 1;  // no longer the journal's file
  ASSERT_TRUE(testutil::WriteFile(path_, bytes));
  faults::Injector counting;
  testing::internal::CaptureStderr();
  {
    Dataset ds(path_, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
  }
  testing::internal::GetCapturedStderr();
  // Set aside, the new journal made, then removed.
  EXPECT_EQ(counting.count(faults::kFsync), 3);
  EXPECT_TRUE(testutil::ReadFile(journal_ + ".stale") != "");
}

// The journal's checksum is the IEEE CRC-32 (zlib's crc32) of all that
// precedes it, as the format says, computed here the plain way.
TEST_F(JournalTest, JournalChecksumIsTheIeeeCrc32) {
  const auto crc32 = [](const std::string &bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (const unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
  };
  ASSERT_EQ(crc32("123456789"), 0xCBF43926u);
  CrashMidCommit();
  const std::string journal = testutil::ReadFile(journal_);
  ASSERT_GE(journal.size(), 28u);
  const uint32_t length = dset::format::DecodeWord(&journal[dset::format::kJournalLengthOffset]);
  ASSERT_EQ(length, journal.size());
  EXPECT_EQ(dset::format::DecodeWord(&journal[length - 4]), crc32(journal.substr(0, length - 4)));
}

TEST_F(JournalTest, TornJournalIsIgnored) {
  CrashMidCommit();
  // The journal is synced before the file is touched, so a torn one comes
  // with a file that the commit never changed: put that file back.
  std::string journal = testutil::ReadFile(journal_);
  ASSERT_GT(journal.size(), 100u);
  const std::vector<std::string> cases = {journal.substr(0, journal.size() / 2),
                                          journal.substr(0, 8), [&] {
                                            std::string flipped = journal;
                                            flipped[journal.size() / 3] ^= 0x40;
                                            return flipped;
                                          }()};
  for (const std::string &torn : cases) {
    ASSERT_TRUE(writertest::BuildDataset(dir_.file("fresh.dset"), 4));
    const std::string fresh = testutil::ReadFile(dir_.file("fresh.dset"));
    ASSERT_TRUE(testutil::WriteFile(path_, fresh));
    ASSERT_TRUE(testutil::WriteFile(journal_, torn));
    {
      Dataset ds(path_, DS_MODE_WRITE);
      ASSERT_TRUE(ds);
      EXPECT_EQ(writertest::Consistent(ds), 1);
    }
    EXPECT_TRUE(testutil::ReadFile(path_) == fresh);
    EXPECT_NE(access((journal_ + ".stale").c_str(), F_OK), 0);
    unlink(dir_.file("fresh.dset").c_str());
  }
}

TEST_F(JournalTest, PlantedLinkIsNeverFollowed) {
  const std::string target = dir_.file("victim");
  ASSERT_EQ(symlink(target.c_str(), journal_.c_str()), 0);
  const std::string before = testutil::ReadFile(path_);
  // Whether the link dangles, points at a file with content or at an
  // empty one, the writer's open refuses it, naming the journal.
  for (const char *content : std::initializer_list<const char *>{"", "precious", nullptr}) {
    SCOPED_TRACE(content != nullptr ? content : "dangling");
    if (content != nullptr) {
      ASSERT_TRUE(testutil::WriteFile(target, content));
    } else {
      unlink(target.c_str());
    }
    EXPECT_FALSE(Dataset(path_, DS_MODE_WRITE));
    EXPECT_EQ(dataset_errno, DS_JOURNAL_UNAVAILABLE);
    const std::string text = dataset_perror("w");
    EXPECT_NE(text.find("symbolic link"), std::string::npos) << text;
    EXPECT_NE(text.find(journal_), std::string::npos) << text;
    if (content != nullptr) {
      EXPECT_EQ(testutil::ReadFile(target), content);
    }
    EXPECT_TRUE(testutil::ReadFile(path_) == before);
  }
  // Readers are not kept from the file by it.
  EXPECT_EQ(ContentsOf(path_).size(), 41u);
  // Nor is a FIFO ever opened as a journal by a writer.
  ASSERT_EQ(unlink(journal_.c_str()), 0);
  ASSERT_EQ(mkfifo(journal_.c_str(), 0600), 0);
  EXPECT_FALSE(Dataset(path_, DS_MODE_WRITE));
  EXPECT_EQ(dataset_errno, DS_JOURNAL_UNAVAILABLE);
  const std::string text = dataset_perror("w");
  EXPECT_NE(text.find("not a regular file"), std::string::npos) << text;
  EXPECT_TRUE(testutil::ReadFile(path_) == before);
}

TEST_F(JournalTest, EmptyFileLinkedAtTheJournalsNameIsReplacedNotWritten) {
  const std::string other = dir_.file("other");
  ASSERT_TRUE(testutil::WriteFile(other, ""));
  ASSERT_EQ(link(other.c_str(), journal_.c_str()), 0);
  Dataset ds(path_, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  ASSERT_EQ(AddRecord(ds, 3), 0);
  EXPECT_EQ(testutil::ReadFile(other), "");
  struct stat st;
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  // A linked journal with content is never taken over.
  ds.Close();
  ASSERT_TRUE(testutil::WriteFile(other, "content"));
  ASSERT_EQ(link(other.c_str(), journal_.c_str()), 0);
  EXPECT_FALSE(Dataset(path_, DS_MODE_WRITE));
  EXPECT_EQ(dataset_errno, DS_JOURNAL_UNTRUSTED);
  const std::string text = dataset_perror("w");
  EXPECT_NE(text.find("2 links"), std::string::npos) << text;
  EXPECT_EQ(testutil::ReadFile(other), "content");
}

TEST_F(JournalTest, JournalStateNamesWhatLiesBesideTheFile) {
  char name[512];
  {
    Dataset ds(path_, DS_MODE_READ);
    ASSERT_TRUE(ds);
    EXPECT_EQ(dataset_journal_state(ds, name, sizeof name), DS_JOURNAL_NONE);
    EXPECT_EQ(name, journal_);
    char cut[4];
    EXPECT_EQ(dataset_journal_state(ds, cut, sizeof cut), DS_JOURNAL_NONE);
    EXPECT_EQ(std::string(cut), journal_.substr(0, 3));
  }
  CrashMidCommit();
  {
    Dataset ds(path_, DS_MODE_READ);
    ASSERT_TRUE(ds);
    EXPECT_EQ(dataset_journal_state(ds, nullptr, 0), DS_JOURNAL_LIVE);
  }
  // A program that ignores journals changed a journaled range since.
  std::string bytes = testutil::ReadFile(path_);
  bytes[dset::format::kSpareOffset] ^= 0x5A;
  ASSERT_TRUE(testutil::WriteFile(path_, bytes));
  {
    Dataset ds(path_, DS_MODE_READ);
    ASSERT_TRUE(ds);
    EXPECT_EQ(dataset_journal_state(ds, nullptr, 0), DS_JOURNAL_STALE);
  }
  ASSERT_EQ(unlink(journal_.c_str()), 0);
  ASSERT_EQ(mkfifo(journal_.c_str(), 0600), 0);
  {
    Dataset ds(path_, DS_MODE_READ);
    ASSERT_TRUE(ds);
    EXPECT_EQ(dataset_journal_state(ds, nullptr, 0), DS_JOURNAL_UNUSABLE);
  }
  dataset_errno = 0;
  EXPECT_EQ(dataset_journal_state(nullptr, name, sizeof name), -1);
  EXPECT_EQ(dataset_errno, EINVAL);
}

// The bytes the journal holds at the commit's sync: for a small commit
// only the words the commit changes and what the staleness check needs,
// never whole blocks.
TEST_F(JournalTest, JournalOfACommitKeepsOnlyWhatRollbackNeeds) {
  struct Case {
    const char *what;
    std::function<OBJECT *()> make;
    size_t at_most;
  } cases[] = {
      {"state change", [] { return writertest::MakeStateChange(2); }, 1024},
      {"spectrum of 2000 points", [] { return MakeAcquisition("s", 3, 0, 2000, 1.5f); }, 1024},
  };
  Dataset ds(path_, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Object obj(c.make());
    ASSERT_TRUE(obj.get() != nullptr);
    size_t journaled = 0;
    {
      crashsim::Recorder recorder(path_, journal_);
      ASSERT_EQ(write_new_object(ds, obj), 0);
      for (const crashsim::Event &e : recorder.events())
        if (e.file == crashsim::kJournal && e.kind == crashsim::Event::kWrite)
          journaled += e.bytes.size();
    }
    RecordProperty(c.what, static_cast<int>(journaled));
    printf("journal bytes per commit, %s: %zu\n", c.what, journaled);
    EXPECT_GT(journaled, 0u);
    EXPECT_LE(journaled, c.at_most);
  }
}

// A call of the commit that fails: the commit answers -1, the file keeps
// what it held, the handle writes on, and a later open finds it whole.
struct FailingCall {
  const char *what;
  faults::Call call;
  int nth;  // among the calls of that kind made while the commit runs
};

TEST_F(JournalTest, FailedWriteOrSyncFailsTheCommitAndChangesNothing) {
  const FailingCall cases[] = {
      {"journal write", faults::kPwrite, 1},
      {"journal sync", faults::kFsync, 1},
      {"growing the file", faults::kFtruncate, 1},
      {"length word", faults::kWrite, 1},
      {"record", faults::kWrite, 2},
      {"index block", faults::kWrite, 3},
      {"header", faults::kWrite, 4},
      {"file sync", faults::kFsync, 2},
      {"emptying the journal", faults::kFtruncate, 2},
      {"sync of the emptied journal", faults::kFsync, 3},
  };
  for (const FailingCall &c : cases) {
    SCOPED_TRACE(c.what);
    Dataset ds(path_, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    ASSERT_EQ(AddRecord(ds, 2), 0);
    const std::vector<std::string> before = Contents(ds);
    const long size = writertest::FileSize(path_);
    {
      faults::Injector faults;
      faults.CommitOnly(true);
      faults.FailAt(c.call, c.nth);
      testing::internal::CaptureStderr();
      EXPECT_EQ(AddRecord(ds, 6), -1);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(faults.failures(), 1);
    }
    EXPECT_EQ(Contents(ds), before);
    EXPECT_EQ(writertest::Consistent(ds), 1);
    EXPECT_EQ(writertest::FileSize(path_), size) << "the failed commit left a tail";
    EXPECT_EQ(testutil::ReadFile(journal_), "");
    ASSERT_EQ(AddRecord(ds, 6), 0);
    ds.Close();
    const std::vector<std::string> after = ContentsOf(path_);
    EXPECT_EQ(after.size(), before.size() + 2);
  }
}

// The journal is made at the writer's open: a failure to make it, or to
// make its name last, fails the open with its code, and the file is left
// as it was.
TEST_F(JournalTest, JournalThatCannotBeMadeFailsTheOpenAndChangesNothing) {
  const FailingCall cases[] = {
      {"creating the journal", faults::kOpen, 3},
      {"directory sync for the new journal", faults::kFsync, 1},
  };
  const std::string before = testutil::ReadFile(path_);
  for (const FailingCall &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(journal_.c_str());
    {
      faults::Injector faults;
      faults.FailAt(c.call, c.nth, EIO);
      EXPECT_FALSE(Dataset(path_, DS_MODE_WRITE));
      EXPECT_EQ(faults.failures(), 1);
    }
    EXPECT_EQ(dataset_errno, DS_JOURNAL_UNAVAILABLE);
    const std::string text = dataset_perror("w");
    EXPECT_NE(text.find("Input/output error"), std::string::npos) << text;
    EXPECT_TRUE(testutil::ReadFile(path_) == before);
  }
  // A group the system refuses to give the journal costs it its group bits,
  // not the open.
  unlink(journal_.c_str());
  ASSERT_EQ(chmod(path_.c_str(), 0664), 0);
  {
    dset::sys::ScopedCalls restore;
    dset::sys::calls.fchown = [](int, uid_t, gid_t) {
      errno = EPERM;
      return -1;
    };
    Dataset ds(path_, DS_MODE_WRITE);
    ASSERT_TRUE(ds);
    struct stat st;
    ASSERT_EQ(stat(journal_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(AddRecord(ds, 3), 0);
  }
}

TEST_F(JournalTest, CommitsWaitWhileARollbackCannotBeWritten) {
  Dataset ds(path_, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  ASSERT_EQ(AddRecord(ds, 2), 0);  // the journal exists from here on
  const std::vector<std::string> before = Contents(ds);
  {
    faults::Injector faults;
    // The file sync fails, and so does every positioned write from then
    // on: the rollback cannot reach the file and the journal stays live.
    faults.CommitOnly(true);
    faults.FailAt(faults::kFsync, 2);
    testing::internal::CaptureStderr();
    dset::sys::calls.pwrite = [](int fd, const void *b, size_t n, off_t o) -> ssize_t {
      if (faults::state().failures > 0) {
        errno = EIO;
        return -1;
      }
      return dset::sys::RealCalls().pwrite(fd, b, n, o);
    };
    EXPECT_EQ(AddRecord(ds, 6), -1);
    EXPECT_NE(testutil::ReadFile(journal_), "") << "the journal was emptied without a rollback";
    // While the rollback cannot be written, commits are refused and reads
    // show the file as it was.
    EXPECT_EQ(AddRecord(ds, 6), -1);
    EXPECT_EQ(Contents(ds), before);
    testing::internal::GetCapturedStderr();
  }
  // Writes work again: the next operation rolls back first, then commits.
  ASSERT_EQ(AddRecord(ds, 6), 0);
  EXPECT_EQ(writertest::Consistent(ds), 1);
  const std::vector<std::string> after = Contents(ds);
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
}

}  // namespace
