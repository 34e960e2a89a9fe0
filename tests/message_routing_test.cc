// The library's messages reach the program's message function, not the
// standard descriptors: the storage report and its details, the decoder's
// remarks and the store's diagnostics arrive whole, with their kind and
// stream, and say exactly what the default prints.
#include <dset/dataset.h>
#include <dset/message.h>
#include <dset/queue.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "writer_testutil.h"

namespace {

using writertest::Dataset;

struct Seen {
  int kind;
  int stream;
  std::string text;
};

void Collect(void *context, int kind, int stream, const char *text) {
  static_cast<std::vector<Seen> *>(context)->push_back({kind, stream, text});
}

// Sets Collect for its scope while standard output and standard error are
// watched: whatever reaches them is in out()/err() afterwards.
class Handled {
 public:
  Handled() {
    dset_set_message_function(Collect, &seen_);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  ~Handled() { Stop(); }
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    fflush(stdout);
    err_ = testing::internal::GetCapturedStderr();
    out_ = testing::internal::GetCapturedStdout();
    dset_set_message_function(nullptr, nullptr);
  }
  const std::vector<Seen> &seen() const { return seen_; }
  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }
  // The texts of one kind, joined; every one must be on `stream`.
  std::string Joined(int kind, int stream) const {
    std::string all;
    for (const Seen &s : seen_) {
      if (s.kind != kind) continue;
      EXPECT_EQ(s.stream, stream) << s.text;
      all += s.text;
    }
    return all;
  }

 private:
  std::vector<Seen> seen_;
  bool stopped_ = false;
  std::string out_, err_;
};

class MessageRoutingTest : public testing::Test {
 protected:
  std::string Path(const char *name) const { return dir_.file(name); }
  testutil::TempDir dir_;
};

TEST_F(MessageRoutingTest, ReportLinesAndDetailsReachTheHandlerAsTheDefaultPrintsThem) {
  const std::string path = Path("report.dset");
  ASSERT_TRUE(writertest::BuildDataset(path, 3, 4, 2));
  Dataset ds(path, DS_MODE_READ);
  ASSERT_TRUE(ds);
  const writertest::Report printed = writertest::RunReport(ds, true);
  ASSERT_FALSE(printed.out.empty());
  ASSERT_FALSE(printed.err.empty());

  Handled handled;
  const int result = verify_dataset(ds, 1, 1, 0);
  handled.Stop();
  EXPECT_EQ(result, printed.result);
  EXPECT_EQ(handled.out(), "");
  EXPECT_EQ(handled.err(), "");
  EXPECT_EQ(handled.Joined(DSET_MSG_REPORT, 1), printed.out);
  EXPECT_EQ(handled.Joined(DSET_MSG_DETAIL, 2), printed.err);
  for (const Seen &s : handled.seen()) {
    EXPECT_TRUE(s.kind == DSET_MSG_REPORT || s.kind == DSET_MSG_DETAIL) << s.text;
    EXPECT_EQ(s.text.back(), '\n') << "a message is whole lines: " << s.text;
  }
}

TEST_F(MessageRoutingTest, DecoderRemarkOnAnUnknownFieldReachesTheHandler) {
  const std::string path = Path("unknown.dset");
  ASSERT_TRUE(writertest::BuildDataset(path, 2));
  const std::string bytes = testutil::ReadFile(path);
  const int32_t second = static_cast<int32_t>(
      dstest::GetWord(bytes, dstest::fmt::kFirstIndexBlock + dstest::fmt::EntryOffset(1) +
                                 dstest::fmt::kEntryOldestOffset));
  // Length word, objno, version, reserved word: then the first field's ID.
  ASSERT_EQ(dstest::GetWord(bytes, static_cast<size_t>(second) + 16),
            static_cast<uint32_t>(writertest::kTechnique));
  ASSERT_TRUE(dstest::PutWord(path, second + 16, 19));
  Dataset ds(path, DS_MODE_READ, UNKNOWN_FIELDS_REJECT);
  ASSERT_TRUE(ds);

  Handled handled;
  OBJECT *obj = read_object(ds, 2, 0);
  handled.Stop();
  EXPECT_EQ(obj, nullptr);
  obj_destroy(obj);
  EXPECT_EQ(handled.out(), "");
  EXPECT_EQ(handled.err(), "");
  EXPECT_EQ(handled.Joined(DSET_MSG_DECODE, 2), "xdr_field(XDR_DECODE) unknown field id 19\n");
}

TEST_F(MessageRoutingTest, FailedCommitDiagnosticReachesTheHandler) {
  const std::string path = Path("diagnostic.dset");
  ASSERT_TRUE(writertest::BuildDataset(path, 1));
  Dataset ds(path, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  writertest::Object obj(writertest::MakeAcquisition("x", F_XPS, F_SPECTRUM, 8));

  Handled handled;
  int rc = 0;
  {
    faults::Injector faults;
    faults.CommitOnly(true);
    faults.FailAt(faults::kLseek, 1);
    rc = write_new_object(ds, obj);
  }
  handled.Stop();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(handled.out(), "");
  EXPECT_EQ(handled.err(), "");
  const std::string diagnostics = handled.Joined(DSET_MSG_DIAGNOSTIC, 2);
  EXPECT_EQ(diagnostics.rfind("LIB end_transaction(): lseek() failed: offset ", 0), 0u)
      << diagnostics;
}

// Says what it was handed on standard error itself, so that a death test
// can see the last message before the abort.
void Echo(void *, int kind, int stream, const char *text) {
  std::fprintf(stderr, "handled kind %d stream %d: %s", kind, stream, text);
}

TEST(MessageRoutingDeathTest, LastWordsBeforeAnAbortGoToTheHandlerAsFatal) {
  EXPECT_DEATH(
      {
        dset_set_message_function(Echo, nullptr);
        Q_Alloc(-1);
      },
      "handled kind 6 stream 2: Q_Alloc: Cannot allocate memory");
}

}  // namespace
