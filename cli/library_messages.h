// The library's own messages (a decoder's remarks on a record it reads, a
// store diagnostic) sent to a subcommand's message stream while a
// subcommand reads, through the library's message function: nothing of
// them reaches standard output, which carries the data.
#ifndef DSET_CLI_LIBRARY_MESSAGES_H
#define DSET_CLI_LIBRARY_MESSAGES_H

#include <dset/message.h>

#include <cstdio>

namespace dset::tool {

class LibraryMessagesTo {
 public:
  // err may be null: the messages are dropped.
  explicit LibraryMessagesTo(FILE *err) : err_(err) {
    dset_get_message_function(&saved_fn_, &saved_context_);
    dset_set_message_function(&Forward, this);
  }
  // Puts back the function that was set before.
  ~LibraryMessagesTo() { dset_set_message_function(saved_fn_, saved_context_); }
  LibraryMessagesTo(const LibraryMessagesTo &) = delete;
  LibraryMessagesTo &operator=(const LibraryMessagesTo &) = delete;

 private:
  static void Forward(void *context, int, int, const char *text) {
    FILE *err = static_cast<LibraryMessagesTo *>(context)->err_;
    if (err != nullptr && text != nullptr) {
      std::fputs(text, err);
      std::fflush(err);
    }
  }

  FILE *err_;
  DSET_MESSAGE_FN saved_fn_ = nullptr;
  void *saved_context_ = nullptr;
};

}  // namespace dset::tool

#endif  // DSET_CLI_LIBRARY_MESSAGES_H
