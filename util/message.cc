// The message function in use and the formatting in front of it. A message
// is formatted into one buffer and delivered whole, so a handler always sees
// complete lines and the default prints each message with one call.
#include "util/message.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex m_lock;  // guards the pair below; never held while a handler runs
DSET_MESSAGE_FN m_fn = dset_default_message;
void *m_context = nullptr;
thread_local int m_silenced = 0;  // MessageSilence scopes open in this thread

void Deliver(int kind, int stream, const char *text) {
  if (m_silenced > 0) return;
  DSET_MESSAGE_FN fn;
  void *context;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    fn = m_fn;
    context = m_context;
  }
  fn(context, kind, stream, text);
}

}  // namespace

extern "C" void dset_default_message(void *, int, int stream, const char *text) {
  if (stream == dset::util::kStdout) {
    std::fputs(text, stdout);
  } else {
    std::fputs(text, stderr);
    std::fflush(stderr);
  }
}

extern "C" void dset_set_message_function(DSET_MESSAGE_FN fn, void *context) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_fn = fn ? fn : dset_default_message;
  m_context = fn ? context : nullptr;
}

extern "C" void dset_get_message_function(DSET_MESSAGE_FN *fn, void **context) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (fn) *fn = m_fn;
  if (context) *context = m_context;
}

namespace dset::util {

MessageSilence::MessageSilence() { ++m_silenced; }
MessageSilence::~MessageSilence() { --m_silenced; }

void Message(int kind, int stream, const char *format, ...) {
  const int saved_errno = errno;
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n >= 0 && static_cast<size_t>(n) >= sizeof small) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    Deliver(kind, stream, big.c_str());
  } else {
    va_end(again);
    Deliver(kind, stream, n < 0 ? "" : small);
  }
  errno = saved_errno;
}

void MessageErrno(int kind, const char *what) {
  const int saved_errno = errno;
  const char *reason = std::strerror(saved_errno);
  if (what && *what)
    Message(kind, kStderr, "%s: %s\n", what, reason);
  else
    Message(kind, kStderr, "%s\n", reason);
  errno = saved_errno;
}

}  // namespace dset::util
