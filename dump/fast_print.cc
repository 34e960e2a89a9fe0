// The dump's fast print function: a small printf interpreter for the
// conversions the dump uses, writing into one large buffer.
//
// Every conversion it formats itself must give printf's bytes exactly
// (fast_print_test.cc compares them over a table of awkward values, and the
// benchmark replays whole dumps through both). Numbers are converted with
// std::to_chars, whose general format with a precision is defined as
// printf's %.*g in the C locale; the dump runs in the C locale.
#include "dump/fast_print.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dset::dump {

// One conversion of a format.
struct FastPrinter::Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  bool width_arg = false, precision_arg = false;
  int width = 0;
  int precision = -1;  // -1: none given
  int length = 0;      // kNone, kChar, kShort, kLong, kLongLong
  char conversion = 0;
};

namespace {

enum Length { kNone, kChar, kShort, kLong, kLongLong };

// A larger precision for %g, or a width or precision written out larger
// than this, goes to the fallback too.
constexpr int kMaxPrecision = 100;
constexpr int kMaxWrittenNumber = 1 << 20;

// The first '%' or the terminating NUL from p on. The dump's formats are a
// few bytes long: a plain loop beats a call of strchr and strlen.
inline const char *NextPercent(const char *p) {
  while (*p != '\0' && *p != '%') ++p;
  return p;
}

// A width or precision: '*' (taken from the arguments) or digits, none
// meaning 0.
bool ParseCount(const char **p, bool *from_arguments, int *value) {
  if (**p == '*') {
    *from_arguments = true;
    ++*p;
    return true;
  }
  int v = 0;
  while (**p >= '0' && **p <= '9') {
    v = v * 10 + (**p - '0');
    if (v > kMaxWrittenNumber) return false;
    ++*p;
  }
  *value = v;
  return true;
}

// %.<precision>g of a finite |value| by exact integer arithmetic, for the
// range that most dumped numbers fall in; 0 when the value or precision is
// outside it (the caller then uses std::to_chars). The value is m * 2^-k
// exactly (k > 0 in this range); scaled by 10^s so that P digits stand
// before the point, its integer part is the P-digit mantissa and its
// fraction decides the rounding, half to even, as printf rounds.
using u128 = unsigned __int128;

constexpr uint64_t kPow10[] = {1,
                               10,
                               100,
                               1000,
                               10000,
                               100000,
                               1000000,
                               10000000,
                               100000000,
                               1000000000,
                               10000000000,
                               100000000000,
                               1000000000000,
                               10000000000000,
                               100000000000000,
                               1000000000000000,
                               10000000000000000};

size_t GeneralByIntegers(double value, int precision, char *out) {
  constexpr int kMaxFastPrecision = 9;
  if (precision > kMaxFastPrecision || !(value >= 1e-5 && value < 1e15)) return 0;
  // A normal double in this range: value = m * 2^-k, m of 53 bits.
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>(bits >> 52 & 0x7ff);
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | uint64_t{1} << 52;
  const int k = 1075 - biased;  // 1e15 < 2^50, so k > 3
  if (k <= 0 || k >= 100) return 0;

  // The decimal exponent X of the value: 10^X <= value < 10^(X+1). A first
  // guess from the binary exponent (log10(2) as 1233 / 4096), corrected
  // exactly below.
  int x = ((52 - k) * 1233) >> 12;
  uint64_t digits = 0;
  for (int attempt = 0; attempt < 4 && digits == 0; ++attempt) {
    const int s = precision - 1 - x;  // value * 10^s has P digits before the point
    uint64_t q;
    bool above_half, at_half;
    if (s >= 0) {
      if (s > 16) return 0;
      // value * 10^s = (m * 10^s) / 2^k: a shift, the fraction in the low bits.
      const u128 num = u128{m} * kPow10[s];
      if (k >= 128) return 0;
      const u128 high = num >> k;
      if (high >> 64 != 0) {
        ++x;
        continue;
      }
      q = static_cast<uint64_t>(high);
      const u128 rest = num - (high << k);
      const u128 half = u128{1} << (k - 1);
      above_half = rest > half;
      at_half = rest == half;
    } else {
      if (-s > 16 || k >= 64) return 0;
      // value * 10^s = (m / 2^k) / 10^-s, with both remainders kept.
      const uint64_t whole = m >> k, bits = m - (whole << k);
      const uint64_t t = kPow10[-s];
      q = whole / t;
      const uint64_t c = whole - q * t;
      // The fraction is (c * 2^k + bits) / (t * 2^k); compared with a half.
      const u128 twice = (u128{c} << (k + 1)) + (u128{bits} << 1);
      const u128 den = u128{t} << k;
      above_half = twice > den;
      at_half = twice == den;
    }
    if (q < kPow10[precision - 1]) {
      --x;
      continue;
    }
    if (q >= kPow10[precision]) {
      ++x;
      continue;
    }
    if (above_half || (at_half && (q & 1) != 0)) ++q;
    if (q == kPow10[precision]) {  // rounded up to the next power of ten
      q /= 10;
      ++x;
    }
    digits = q;
  }
  if (digits == 0) return 0;

  char d[24];
  const int nd = static_cast<int>(std::to_chars(d, d + sizeof d, digits).ptr - d);  // == precision
  int keep = nd;
  while (keep > 1 && d[keep - 1] == '0') --keep;  // %g drops trailing zeros
  char *o = out;
  if (x < -4 || x >= precision) {
    *o++ = d[0];
    if (keep > 1) {
      *o++ = '.';
      for (int k = 1; k < keep; ++k) *o++ = d[k];
    }
    *o++ = 'e';
    *o++ = x < 0 ? '-' : '+';
    const int ax = x < 0 ? -x : x;
    if (ax < 10) *o++ = '0';
    o = std::to_chars(o, o + 4, ax).ptr;
  } else if (x >= 0) {
    for (int k = 0; k <= x; ++k) *o++ = d[k];
    if (keep > x + 1) {
      *o++ = '.';
      for (int k = x + 1; k < keep; ++k) *o++ = d[k];
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int k = 0; k < -x - 1; ++k) *o++ = '0';
    for (int k = 0; k < keep; ++k) *o++ = d[k];
  }
  return static_cast<size_t>(o - out);
}

// The sign a signed conversion writes before its digits: '-' for a negative
// value, else '+' or ' ' as the flags ask. Its length, 0 or 1.
size_t SignPrefix(bool negative, bool plus, bool space, char *prefix) {
  if (!negative && !plus && !space) return 0;
  prefix[0] = negative ? '-' : plus ? '+' : ' ';
  return 1;
}

}  // namespace

FastPrinter::FastPrinter(std::FILE *sink, size_t capacity)
    : sink_(sink), capacity_(std::max<size_t>(capacity, 256)) {
  buffer_ = static_cast<char *>(std::malloc(capacity_));
}

FastPrinter::~FastPrinter() {
  Flush();
  std::free(buffer_);
}

bool FastPrinter::Flush() {
  if (used_ > 0 && !failed_) failed_ = std::fwrite(buffer_, 1, used_, sink_) != used_;
  used_ = 0;
  return !failed_;
}

int FastPrinter::FlushStream(void *printer) {
  return static_cast<FastPrinter *>(printer)->Flush() ? 0 : -1;
}

void FastPrinter::Append(const char *bytes, size_t n) {
  if (n == 0) return;  // nothing, perhaps from no text at all
  produced_ += n;
  if (n > capacity_ - used_) {
    Flush();
    if (n > capacity_) {  // a long text goes straight through
      if (!failed_) failed_ = std::fwrite(bytes, 1, n, sink_) != n;
      return;
    }
  }
  std::memcpy(buffer_ + used_, bytes, n);
  used_ += n;
}

void FastPrinter::Fill(char c, size_t n) {
  produced_ += n;
  while (n > 0) {
    if (used_ == capacity_) Flush();
    const size_t chunk = std::min(n, capacity_ - used_);
    std::memset(buffer_ + used_, c, chunk);
    used_ += chunk;
    n -= chunk;
  }
}

// Fields padded to the width: [spaces] prefix [zeros] body [spaces], with
// `zeros` leading zeros already counted by the caller (precision); the 0
// flag adds more zeros in place of the leading spaces.
void FastPrinter::Padded(const Spec &spec, const char *prefix, size_t prefix_len, const char *body,
                         size_t body_len, size_t zeros) {
  const size_t total = prefix_len + zeros + body_len;
  const size_t pad = spec.width > 0 && static_cast<size_t>(spec.width) > total
                         ? static_cast<size_t>(spec.width) - total
                         : 0;
  if (pad > 0 && !spec.left && !spec.zero) Fill(' ', pad);
  Append(prefix, prefix_len);
  if (pad > 0 && !spec.left && spec.zero) Fill('0', pad);
  Fill('0', zeros);
  Append(body, body_len);
  if (pad > 0 && spec.left) Fill(' ', pad);
}

void FastPrinter::Integer(const Spec &spec, bool negative, unsigned long long magnitude) {
  char digits[72];
  int base = 10;
  if (spec.conversion == 'o') base = 8;
  if (spec.conversion == 'x' || spec.conversion == 'X') base = 16;
  size_t len = 0;
  // Precision 0 prints no digits for the value 0.
  if (magnitude != 0 || spec.precision != 0) {
    len = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, magnitude, base).ptr -
                              digits);
  }
  if (spec.conversion == 'X') {
    for (size_t k = 0; k < len; ++k)
      if (digits[k] >= 'a') digits[k] = static_cast<char>(digits[k] - 'a' + 'A');
  }
  size_t zeros = spec.precision > 0 && static_cast<size_t>(spec.precision) > len
                     ? static_cast<size_t>(spec.precision) - len
                     : 0;
  char prefix[2];
  size_t prefix_len = 0;
  const bool is_signed = spec.conversion == 'd' || spec.conversion == 'i';
  if (is_signed) {
    prefix_len = SignPrefix(negative, spec.plus, spec.space, prefix);
  } else if (spec.alt && spec.conversion == 'o') {
    // The alternative form makes the first digit a 0.
    if (zeros == 0 && (len == 0 || digits[0] != '0')) zeros = 1;
  } else if (spec.alt && magnitude != 0) {
    prefix[prefix_len++] = '0';
    prefix[prefix_len++] = spec.conversion;
  }
  // A precision turns the 0 flag off for integers.
  Spec padded = spec;
  padded.zero = spec.zero && !spec.left && spec.precision < 0;
  Padded(padded, prefix, prefix_len, digits, len, zeros);
}

void FastPrinter::Double(const Spec &spec, double value) {
  char text[kMaxPrecision + 32];
  const int precision = spec.precision < 0 ? 6 : spec.precision == 0 ? 1 : spec.precision;
  const bool negative = std::signbit(value);
  const char *body = text;
  size_t len = 0;
  Spec padded = spec;
  padded.zero = spec.zero && !spec.left;
  if (std::isnan(value)) {
    body = "nan";
    len = 3;
    padded.zero = false;
  } else if (std::isinf(value)) {
    body = "inf";
    len = 3;
    padded.zero = false;
  } else {
    len = GeneralByIntegers(std::fabs(value), precision, text);
    if (len == 0) {
      len = static_cast<size_t>(std::to_chars(text, text + sizeof text, std::fabs(value),
                                              std::chars_format::general, precision)
                                    .ptr -
                                text);
    }
  }
  char prefix[1];
  const size_t prefix_len = SignPrefix(negative, spec.plus, spec.space, prefix);
  Padded(padded, prefix, prefix_len, body, len, 0);
}

void FastPrinter::String(const Spec &spec, const char *text) {
  size_t len;
  if (text == nullptr) {
    // The C library's text for a null string, dropped when the precision
    // cannot hold it.
    text = "(null)";
    len = spec.precision < 0 || spec.precision >= 6 ? 6 : 0;
  } else {
    len =
        spec.precision < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(spec.precision));
  }
  Spec padded = spec;
  padded.zero = false;
  Padded(padded, nullptr, 0, text, len, 0);
}

// Parses the conversion after a '%' at *p (not "%%") into a freshly made
// Spec and moves *p past it. False when it is outside what this printer
// formats itself.
bool FastPrinter::ParseConversion(const char **at, Spec *spec) {
  const char *p = *at;
  Spec &s = *spec;
  for (;; ++p) {
    if (*p == '-')
      s.left = true;
    else if (*p == '+')
      s.plus = true;
    else if (*p == ' ')
      s.space = true;
    else if (*p == '#')
      s.alt = true;
    else if (*p == '0')
      s.zero = true;
    else
      break;
  }
  if (!ParseCount(&p, &s.width_arg, &s.width)) return false;
  if (*p == '.') {
    ++p;
    if (!ParseCount(&p, &s.precision_arg, &s.precision)) return false;
  }
  if (*p == 'h') {
    s.length = kShort;
    if (*++p == 'h') {
      s.length = kChar;
      ++p;
    }
  } else if (*p == 'l') {
    s.length = kLong;
    if (*++p == 'l') {
      s.length = kLongLong;
      ++p;
    }
  }
  s.conversion = *p;
  switch (*p) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      break;
    case 'c':
    case 's':
      // Wide characters, and the 0 flag (undefined for texts), are left
      // to the C library.
      if (s.length != kNone || s.zero) return false;
      break;
    case 'g':
      // The alternative form keeps trailing zeros; long double and
      // large precisions go to the C library.
      if (s.alt || s.length == kShort || s.length == kChar || s.length == kLongLong ||
          s.precision > kMaxPrecision)
        return false;
      break;
    default:
      return false;
  }
  *at = p + 1;
  return true;
}

// True when every conversion of the format is one this printer formats.
bool FastPrinter::Supported(const char *format) {
  for (const char *p = NextPercent(format); *p != '\0'; p = NextPercent(p)) {
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    Spec spec;
    if (!ParseConversion(&p, &spec)) return false;
  }
  return true;
}

void FastPrinter::Emit(const char *format, va_list args) {
  const char *p = format;
  while (*p != '\0') {
    if (*p != '%') {
      // A literal run, up to the next conversion.
      const char *end = NextPercent(p);
      Append(p, static_cast<size_t>(end - p));
      p = end;
      continue;
    }
    ++p;
    if (*p == '%') {
      Append(p++, 1);
      continue;
    }
    Spec s;
    ParseConversion(&p, &s);  // checked by Supported
    if (s.width_arg) {
      const int w = va_arg(args, int);
      // A negative width argument is the - flag with its magnitude.
      if (w < 0) {
        s.left = true;
        s.width = w == INT_MIN ? INT_MAX : -w;
      } else {
        s.width = w;
      }
    }
    if (s.precision_arg) {
      const int prec = va_arg(args, int);
      s.precision = prec < 0 ? -1 : prec;  // a negative precision is none
    }
    switch (s.conversion) {
      case 'd':
      case 'i': {
        long long v;
        if (s.length == kLong)
          v = va_arg(args, long);
        else if (s.length == kLongLong)
          v = va_arg(args, long long);
        else
          v = va_arg(args, int);
        if (s.length == kShort) v = static_cast<short>(v);
        if (s.length == kChar) v = static_cast<signed char>(v);
        const unsigned long long magnitude =
            v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        Integer(s, v < 0, magnitude);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        unsigned long long v;
        if (s.length == kLong)
          v = va_arg(args, unsigned long);
        else if (s.length == kLongLong)
          v = va_arg(args, unsigned long long);
        else
          v = va_arg(args, unsigned);
        if (s.length == kShort) v = static_cast<unsigned short>(v);
        if (s.length == kChar) v = static_cast<unsigned char>(v);
        Integer(s, false, v);
        break;
      }
      case 'c': {
        const char c = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
        Padded(s, nullptr, 0, &c, 1, 0);
        break;
      }
      case 's':
        String(s, va_arg(args, const char *));
        break;
      default:  // 'g'
        Double(s, va_arg(args, double));
        break;
    }
  }
}

int FastPrinter::Fallback(const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buffer_ + used_, capacity_ - used_, format, copy);
  va_end(copy);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) < capacity_ - used_) {
    used_ += static_cast<size_t>(n);
    return n;
  }
  Flush();
  if (static_cast<size_t>(n) < capacity_) {
    n = std::vsnprintf(buffer_, capacity_, format, args);
    if (n >= 0) used_ = static_cast<size_t>(n);
    return n;
  }
  n = std::vfprintf(sink_, format, args);
  if (n < 0) failed_ = true;
  return n;
}

int FastPrinter::VPrint(const char *format, va_list args) {
  if (failed_) return -1;
  if (buffer_ == nullptr) return std::vfprintf(sink_, format, args);
  const char *first = NextPercent(format);
  if (*first == '\0') {  // plain text, as most of the dump's pieces are
    produced_ = 0;
    Append(format, static_cast<size_t>(first - format));
    if (failed_) return -1;
    return produced_ > INT_MAX ? INT_MAX : static_cast<int>(produced_);
  }
  if (!Supported(first)) {
    const int n = Fallback(format, args);
    return failed_ ? -1 : n;
  }
  produced_ = 0;
  Emit(format, args);
  if (failed_) return -1;
  return produced_ > INT_MAX ? INT_MAX : static_cast<int>(produced_);
}

int FastPrinter::Print(void *printer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int n = static_cast<FastPrinter *>(printer)->VPrint(format, args);
  va_end(args);
  return n;
}

}  // namespace dset::dump
