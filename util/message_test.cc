// The message function: a program's handler receives whole messages with
// their kind and stream, the default is restored by a null function, and
// long texts arrive uncut.
#include "util/message.h"

#include <dset/message.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct Seen {
  int kind;
  int stream;
  std::string text;
};

// The context pointer is the vector given at registration. The push_back copies the text into a
// std::string, so an entry outlives the buffer the handler was called with.
void Collect(void *context, int kind, int stream, const char *text) {
  static_cast<std::vector<Seen> *>(context)->push_back({kind, stream, text});
}

TEST(MessageFunction, HandlerReceivesEachMessageWholeWithKindAndStream) {
  std::vector<Seen> seen;
  dset_set_message_function(Collect, &seen);
  dset::util::Message(DSET_MSG_REPORT, dset::util::kStdout, "%11d%11d  %s\n", 1024, 12, "Header");
  // MessageErrno takes its reason text from errno, so it is set right before the call. The check
  // after the call shows that reporting leaves the value intact for the caller.
  errno = ENOSPC;
  dset::util::MessageErrno(DSET_MSG_DIAGNOSTIC, "fsync failed");
  EXPECT_EQ(errno, ENOSPC);
  const std::string long_text(5000, 'x');
  dset::util::Message(DSET_MSG_DECODE, dset::util::kStderr, "%s\n", long_text.c_str());
  // Restored before the assertions: a failing ASSERT_EQ returns at once and would leave the global
  // function aimed at a destroyed vector.
  dset_set_message_function(nullptr, nullptr);

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, DSET_MSG_REPORT);
  EXPECT_EQ(seen[0].stream, 1);
  // Each %11d pads to eleven columns, so 1024 gets seven spaces and 12 gets nine.
  EXPECT_EQ(seen[0].text, "       1024         12  Header\n");
  EXPECT_EQ(seen[1].stream, 2);
  EXPECT_EQ(seen[1].text, "fsync failed: No space left on device\n");
  EXPECT_EQ(seen[2].text, long_text + "\n");
}

TEST(MessageFunction, NullRestoresTheDefaultAndGetReportsTheOneInUse) {
  std::vector<Seen> seen;
  dset_set_message_function(Collect, &seen);
  DSET_MESSAGE_FN fn = nullptr;
  void *context = nullptr;
  dset_get_message_function(&fn, &context);
  EXPECT_EQ(fn, &Collect);
  EXPECT_EQ(context, &seen);
  // A context passed with a null function is dropped: the next get yields null, not the vector.
  dset_set_message_function(nullptr, &seen);
  dset_get_message_function(&fn, &context);
  EXPECT_EQ(fn, &dset_default_message);
  EXPECT_EQ(context, nullptr);

  testing::internal::CaptureStderr();
  dset::util::Message(DSET_MSG_WARNING, dset::util::kStderr, "Warning: error at line %d in file: %s\n", 7,
                      "dataset");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: error at line 7 in file: dataset\n");
  EXPECT_TRUE(seen.empty());
}

}  // namespace
