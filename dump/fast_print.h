/* A buffered fprintf-like print function for the dump, faster than the
 * standard library's formatted print and giving the same bytes.
 *
 * Conventions:
 *  - A FastPrinter collects output in its own large buffer and hands it to
 *    its stdio sink (with fwrite) when the buffer fills and on Flush();
 *    whoever also writes to the sink directly, or to another stream that
 *    shares its destination (standard error into a merged log), calls
 *    Flush() first so that the bytes keep their order.
 *  - FastPrinter::Print is a DUMP_PRINT_FN whose stream is the printer. It
 *    formats the conversions the dump uses itself: d i u o x X c s g, with
 *    the flags - + space # 0, widths and precisions (also as *), and the
 *    length modifiers hh h l ll. Any other format is formatted by vsnprintf
 *    into the same buffer, so order is kept whatever the format.
 *  - Print returns the number of bytes it produced, or -1 once the sink has
 *    refused a write (every later call fails too).
 */
#ifndef DSET_DUMP_FAST_PRINT_H
#define DSET_DUMP_FAST_PRINT_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace dset::dump {

class FastPrinter {
 public:
  static constexpr size_t kDefaultCapacity = size_t{1} << 18;

  // Writes to `sink`, which stays the caller's. A capacity below 256 bytes
  // counts as 256.
  explicit FastPrinter(std::FILE *sink, size_t capacity = kDefaultCapacity);
  ~FastPrinter();  // flushes into the sink (the sink itself is not flushed)
  FastPrinter(const FastPrinter &) = delete;
  FastPrinter &operator=(const FastPrinter &) = delete;

  // The print function for obj_dump; `printer` is a FastPrinter.
  static int Print(void *printer, const char *format, ...) __attribute__((format(printf, 2, 3)));
  int VPrint(const char *format, va_list args);

  // Hands the buffered bytes to the sink. False once a write has failed.
  bool Flush();
  // Flush() as a DUMP_FLUSH_FN: 0, or -1 once a write has failed.
  static int FlushStream(void *printer);
  bool failed() const { return failed_; }

 private:
  struct Spec;
  static bool ParseConversion(const char **at, Spec *spec);
  static bool Supported(const char *format);
  void Emit(const char *format, va_list args);
  int Fallback(const char *format, va_list args);
  void Append(const char *bytes, size_t n);
  void Fill(char c, size_t n);
  void Padded(const Spec &spec, const char *prefix, size_t prefix_len, const char *body,
              size_t body_len, size_t zeros);
  void Integer(const Spec &spec, bool negative, unsigned long long magnitude);
  void Double(const Spec &spec, double value);
  void String(const Spec &spec, const char *text);

  std::FILE *sink_;
  char *buffer_;
  size_t capacity_;
  size_t used_ = 0;
  size_t produced_ = 0;  // bytes of the current call
  bool failed_ = false;
};

}  // namespace dset::dump

#endif /* DSET_DUMP_FAST_PRINT_H */
