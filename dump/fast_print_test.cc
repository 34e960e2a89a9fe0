// The fast print function gives the C library's bytes: every format is
// printed through both and compared, over tables of awkward values, every
// float and double exponent, the dump's own formats, formats left to the
// C library, buffer boundaries and a sink that refuses writes.
#include "dump/fast_print.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using dset::dump::FastPrinter;

// Collects what a FastPrinter hands to its sink.
class MemorySink {
 public:
  MemorySink() : file_(open_memstream(&data_, &size_)) {}
  ~MemorySink() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  std::FILE *file() { return file_; }
  std::string Take() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  std::FILE *file_;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

template <typename... Args>
std::string Libc(const char *format, Args... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::string s(static_cast<size_t>(n < 0 ? 0 : n) + 1, '\0');
  std::snprintf(s.data(), s.size(), format, args...);
  s.pop_back();
  return s;
}

// The printer's text and its result, which must be the text's length.
template <typename... Args>
std::string Fast(const char *format, Args... args) {
  MemorySink sink;
  int n;
  {
    FastPrinter printer(sink.file());
    n = FastPrinter::Print(&printer, format, args...);
  }
  const std::string text = sink.Take();
  EXPECT_EQ(n, static_cast<int>(text.size())) << format;
  return text;
}

template <typename... Args>
void ExpectSame(const char *format, Args... args) {
  EXPECT_EQ(Fast(format, args...), Libc(format, args...)) << "format \"" << format << "\"";
}

#pragma GCC diagnostic pop

const char *const kDoubleFormats[] = {"%g",    "%.0g",      "%.1g",   "%.3g", "%.10g",
                                      "%.17g", "%12g",      "%-12g|", "%+g",  "% g",
                                      "%012g", "%-+14.5g|", "%.40g",  "x%gy"};

void ExpectSameDouble(double v) {
  for (const char *format : kDoubleFormats) ExpectSame(format, v);
  ExpectSame("%*.*g", 15, 8, v);
  ExpectSame("%*.*g", -15, -1, v);  // negative width: left; negative precision: none
  ExpectSame("%lg", v);
}

TEST(FastPrint, AwkwardDoublesAsTheCLibraryPrintsThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {0.0,
                           -0.0,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           nan,
                           -nan,
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           DBL_MIN,
                           DBL_MAX,
                           static_cast<double>(std::numeric_limits<float>::denorm_min()),
                           static_cast<double>(FLT_MIN),
                           static_cast<double>(FLT_MAX),
                           1e-5,
                           1e-4,
                           0.0001,
                           9.99999e-05,
                           9.999995e-05,
                           static_cast<double>(9.9999995e-5f),
                           9.9999995e-5,
                           123456.5,
                           1234567.5,
                           999999.5,
                           999999.4,
                           9999995.0,
                           100000.0,
                           1e6,
                           0.5,
                           1.5,
                           2.5,
                           0.1,
                           1.0 / 3.0,
                           static_cast<double>(0.1f),
                           static_cast<double>(1.1f),
                           1100.0,
                           1e15,
                           1e16,
                           1e100,
                           -1e-300,
                           static_cast<double>(1500.0f + 20.0f * 999 + 999 / 8.0f)};
  for (double v : values) ExpectSameDouble(v);
}

// Powers of two, the largest mantissa and a mixed one at every exponent a
// float has, subnormals included, both signs; widened to double as the
// dump widens float values.
TEST(FastPrint, EveryFloatExponent) {
  for (int e = std::numeric_limits<float>::min_exponent - std::numeric_limits<float>::digits;
       e <= std::numeric_limits<float>::max_exponent; ++e) {
    const float power = std::ldexp(1.0f, e);
    const float values[] = {power, std::nextafter(power, 0.0f), power * 1.2345678f,
                            std::nextafter(power, std::numeric_limits<float>::infinity())};
    for (float f : values) {
      for (double v : {static_cast<double>(f), -static_cast<double>(f)}) {
        ExpectSame("%g", v);
        ExpectSame("%.9g", v);
        ExpectSame("%+13.4g", v);
      }
    }
  }
}

TEST(FastPrint, EveryDoubleExponent) {
  for (int e = std::numeric_limits<double>::min_exponent - std::numeric_limits<double>::digits;
       e <= std::numeric_limits<double>::max_exponent; ++e) {
    const double power = std::ldexp(1.0, e);
    for (double v : {power, std::nextafter(power, 0.0), -power * 1.7976931348623157}) {
      ExpectSame("%g", v);
      ExpectSame("%.17g", v);
    }
  }
}

// Random floats (every bit pattern equally likely, so every exponent) and
// random doubles, and exact ties of the rounding, at the precisions the
// integer path takes and beyond it.
TEST(FastPrint, RandomValuesAndRoundingTies) {
  std::mt19937_64 random(20);
  const char *const formats[] = {"%g", "%.1g", "%.2g", "%.5g", "%.7g", "%.9g", "%.10g"};
  for (int k = 0; k < 40000; ++k) {
    const uint32_t bits = static_cast<uint32_t>(random());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    const uint64_t dbits = random();
    double d;
    std::memcpy(&d, &dbits, sizeof d);
    // Doubles spread over the range of everyday numbers.
    const double everyday = std::ldexp(static_cast<double>(random() >> 11), -53) *
                            std::pow(10.0, static_cast<int>(random() % 24) - 7);
    for (double v : {static_cast<double>(f), d, everyday}) {
      if (std::isnan(v)) continue;  // the sign of a random NaN is covered above
      ExpectSame(formats[k % 7], v);
    }
  }
  // Ties: exact binary values halfway between two printed ones round to
  // the even digit.
  const double ties[] = {
      0.5,          1.5,        2.5,      0.125,     0.375,         1234565.0,
      1234575.0,    8.5,        9.5,      99.5,      999999.5,      0.0001220703125,
      2.0e-5 + 0.0, 1e15 - 0.5, 999995.0, 9999995.0, 0.000244140625};
  for (double v : ties)
    for (const char *format : {"%g", "%.1g", "%.2g", "%.3g", "%.4g", "%.6g", "%.7g"})
      ExpectSame(format, v);
}

TEST(FastPrint, IntegersWithFlagsWidthsAndPrecisions) {
  const int ints[] = {0,    1,     -1,     7,     8,     42,        -42,     255,    256,
                      4095, 32767, -32768, 65535, 65536, 123456789, INT_MAX, INT_MIN};
  const char *const formats[] = {
      "%d",    "%i",    "%5d",     "%-5d|",  "%05d",    "%+d",    "% d",  "%+05d", "%.3d",
      "%.0d",  "%8.3d", "%-8.3d|", "%08.3d", "%hd",     "%hhd",   "%hi",  "%u",    "%hu",
      "%hhu",  "%o",    "%#o",     "%.3o",   "\\%.3o",  "%#.0o",  "%#5o", "%x",    "%#x",
      "%#08x", "%X",    "%#X",     "%.0x",   "%-#10x|", "%%%d%%", "%c",   "%3c",   "%-3c|"};
  for (int v : ints) {
    for (const char *format : formats) ExpectSame(format, v);
    ExpectSame("%*d ", 4, v);
    ExpectSame("%*d ", -4, v);
    ExpectSame("%.*d", 6, v);
    ExpectSame("%.*d", -6, v);
  }
  const long longs[] = {0, 1, -1, 2147483647L, -2147483647L - 1, LONG_MAX, LONG_MIN};
  for (long v : longs) {
    for (const char *format : {"%ld", "%li", "%12ld", "%-+12ld|", "%lu", "%lo", "%lx", "%#lX"})
      ExpectSame(format, v);
    ExpectSame("%lld", static_cast<long long>(v));
    ExpectSame("%llu", static_cast<unsigned long long>(v));
  }
}

TEST(FastPrint, TextsWithWidthsPrecisionsAndNull) {
  const char *const texts[] = {"", "a", "Survey", "Silicon wafer, native oxide", "tab\there"};
  for (const char *t : texts) {
    for (const char *format : {"%s", "%10s|", "%-10s|", "%.3s", "%10.3s|", "%.0s", "[%s]\n"})
      ExpectSame(format, t);
    ExpectSame("%.*s", 4, t);
    ExpectSame("%.*s", -1, t);
    ExpectSame("%-*s ", 21, t);
    ExpectSame("%*s", 8, t);
    ExpectSame("%s/%d\n", t, 17);
  }
  const char *null_text = nullptr;
  for (const char *format : {"%s", "%.3s", "%.6s", "%8s|"}) ExpectSame(format, null_text);
  // A char array without a NUL: only `count` bytes are read.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  ExpectSame("%.*s", 4, unterminated);
}

// The formats the dump prints with, as it calls them.
TEST(FastPrint, TheDumpsOwnFormats) {
  ExpectSame("%*s", 0, "");
  ExpectSame("%*s", 12, "");
  ExpectSame("%*s{\n", 8, "");
  ExpectSame("%*s}", 4, "");
  ExpectSame("%-*s ", 21, "Manipulator positions");
  ExpectSame("%*d ", 3, 12);
  ExpectSame("= ");
  ExpectSame(", ");
  ExpectSame("\n");
  ExpectSame("{\n");
  ExpectSame(" %s", "eV");
  ExpectSame(" ... %d unprinted elements ... ", 996);
  ExpectSame("True");
  ExpectSame("Dataset filename          = %s\n", "spectra.dset");
  ExpectSame("Object name               = %s/%d\n", "Survey 1", 1);
}

// Formats outside the printer's own set go to the C library, in order with
// the text around them.
TEST(FastPrint, OtherFormatsFallBackInOrder) {
  ExpectSame("%e", 1.5);
  ExpectSame("%10.4f|", -2.25);
  ExpectSame("%#g", 1.0);
  ExpectSame("%G", 1e-20);
  ExpectSame("%a", 0.1);
  ExpectSame("%Lg", 1.0L / 3);
  ExpectSame("%05s|", "ab");
  ExpectSame("%zu", static_cast<size_t>(12345));
  ExpectSame("%.200g", 0.1);
  ExpectSame("%1048577d", 1);  // a width beyond what the printer parses
  ExpectSame("%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
             15, 16, 17);

  MemorySink sink;
  {
    FastPrinter printer(sink.file(), 256);
    FastPrinter::Print(&printer, "%d ", 1);
    FastPrinter::Print(&printer, "%e ", 2.0);
    FastPrinter::Print(&printer, "%g ", 3.0);
    FastPrinter::Print(&printer, "%300.1f|", 4.0);  // longer than the buffer
    FastPrinter::Print(&printer, "%s", "end");
  }
  EXPECT_EQ(sink.Take(), "1 2.000000e+00 3 " + Libc("%300.1f|", 4.0) + "end");
}

// Many calls through a small buffer, and texts longer than the buffer,
// come out whole and in order.
TEST(FastPrint, BufferBoundariesKeepEveryByteInOrder) {
  const std::string long_text(1000, 'x');
  MemorySink sink;
  std::string expected;
  {
    FastPrinter printer(sink.file(), 256);
    for (int k = 0; k < 500; ++k) {
      FastPrinter::Print(&printer, "%g, ", k * 0.37);
      expected += Libc("%g, ", k * 0.37);
      if (k % 100 == 0) {
        FastPrinter::Print(&printer, "%s|%*s|", long_text.c_str(), 300, "");
        expected += long_text + "|" + std::string(300, ' ') + "|";
      }
    }
    EXPECT_TRUE(printer.Flush());
  }
  EXPECT_EQ(sink.Take(), expected);
}

TEST(FastPrint, RefusedWriteFailsThisAndEveryLaterCall) {
  std::FILE *full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  {
    FastPrinter printer(full, 256);
    EXPECT_EQ(FastPrinter::Print(&printer, "%s", "fits in the buffer"), 18);
    EXPECT_FALSE(printer.Flush());
    EXPECT_TRUE(printer.failed());
    EXPECT_EQ(FastPrinter::Print(&printer, "%d", 1), -1);
    EXPECT_EQ(FastPrinter::FlushStream(&printer), -1);
  }
  std::fclose(full);
}

}  // namespace
