// The library's one way to say something: every message of the store, the
// object model, the dictionary and the file stream goes through Message,
// which hands it to the program's message function (<dset/message.h>).
#ifndef DSET_UTIL_MESSAGE_H
#define DSET_UTIL_MESSAGE_H

#include <dset/message.h>

namespace dset::util {

inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// Formats as printf and delivers the text as one message. Never fails the
// caller: a text that cannot be formatted is delivered cut.
void Message(int kind, int stream, const char *format, ...) __attribute__((format(printf, 3, 4)));

// perror's text, "what: strerror(errno)\n", as one message on standard
// error; errno is left as it was.
void MessageErrno(int kind, const char *what);

// While alive, this thread's messages are dropped: for probes of bytes
// that may be no record at all, whose failures are no news. Nests.
class MessageSilence {
 public:
  MessageSilence();
  ~MessageSilence();
  MessageSilence(const MessageSilence &) = delete;
  MessageSilence &operator=(const MessageSilence &) = delete;
};

}  // namespace dset::util

#endif  // DSET_UTIL_MESSAGE_H
