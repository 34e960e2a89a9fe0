// The record layer: the spectrum's axes (never made up), the shape of maps,
// fields found by ID or identifier with suggestions, numbers of the command
// line, and the table of export formats.
#include "cli/records.h"

#include <dset/obj_utils.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cli/known_fields.h"

namespace {

namespace t = dset::tool;

// Ties one object to a scope. A failed ASSERT returns from the test at once, and the destructor
// still runs. Keep it where it is declared, since two copies would destroy the same object twice.
struct Owned {
  OBJECT *o = obj_create();
  ~Owned() { obj_destroy(o); }
};

// The rows fix the order in which sources are tried: stored values if there are as many as
// ordinates, then start and step together, then the index if the caller asks for it, and otherwise
// none. Start or step alone counts as nothing.
TEST(Spectrum, AbscissaComesFromTheRecordOrNowhere) {
  const float y[] = {5, 6, 7};
  const double x3[] = {0.5, 7.25, 8}, x2[] = {0.5, 7.25};
  struct Case {
    const char *what;
    const double *x;
    int nx;
    // The first two say which scan fields the record gets; the third is not stored but passed to
    // SpectrumOfRecord as its last argument.
    bool start, step, index;
    t::AbscissaSource source;
    std::vector<double> abscissa;
    // No row stores units, so the "eV" expected with start and step is supplied by that path,
    // while stored values without units keep an empty string.
    const char *units;
  } cases[] = {
      {"values", x3, 3, true, true, false, t::AbscissaSource::kValues, {0.5, 7.25, 8}, ""},
      {"start and step", nullptr, 0, true, true, false, t::AbscissaSource::kStartStep,
       {100, 99.5, 99}, "eV"},
      {"values of another length", x2, 2, true, true, false, t::AbscissaSource::kStartStep,
       {100, 99.5, 99}, "eV"},
      {"start alone", nullptr, 0, true, false, false, t::AbscissaSource::kNone, {}, ""},
      {"step alone", nullptr, 0, false, true, false, t::AbscissaSource::kNone, {}, ""},
      {"nothing", x2, 2, false, false, false, t::AbscissaSource::kNone, {}, ""},
      {"nothing, index asked for", nullptr, 0, false, false, true, t::AbscissaSource::kIndex,
       {0, 1, 2}, ""},
      {"values, index asked for", x3, 3, false, false, true, t::AbscissaSource::kValues,
       {0.5, 7.25, 8}, ""},
  };
  for (const Case &c : cases) {
    // A fresh object for each row, because a field left from the row before could decide the
    // source of the next one.
    Owned obj;
    ASSERT_EQ(obj_dupe_put_float_array(obj.o, t::kOrdinateValues, 3, y), 0);
    // Null leaves the field out altogether, which is a different case from x2, whose two values do
    // not fit three ordinates.
    if (c.x != nullptr) {
      ASSERT_EQ(obj_dupe_put_double_array(obj.o, t::kAbscissaValues, c.nx, c.x), 0);
    }
    if (c.start) {
      ASSERT_EQ(obj_put_double(obj.o, t::kSpectrumStart, 100.0), 0);
    }
    if (c.step) {
      // A negative step gives a falling axis: 100, then 100 - 0.5 = 99.5, then 99. These are exact
      // in binary, so the vectors can be compared with ==.
      ASSERT_EQ(obj_put_double(obj.o, t::kSpectrumStep, -0.5), 0);
    }
    t::Spectrum s;
    // True even in the rows without an abscissa: the ordinate alone makes a spectrum, and the
    // caller has to look at the source before using the axis.
    ASSERT_TRUE(t::SpectrumOfRecord(obj.o, &s, c.index)) << c.what;
    EXPECT_EQ(s.source, c.source) << c.what;
    EXPECT_EQ(s.abscissa, c.abscissa) << c.what;
    EXPECT_EQ(s.ordinate, (std::vector<double>{5, 6, 7})) << c.what;
    EXPECT_EQ(s.abscissa_units, c.units) << c.what;
    std::vector<double> xs, ys;
    EXPECT_EQ(t::SpectrumOf(obj.o, &xs, &ys), c.source != t::AbscissaSource::kNone &&
                                                  c.source != t::AbscissaSource::kIndex)
        << c.what << ": the plain call never makes an abscissa up";
  }
}

TEST(Spectrum, LabelsAndUnitsAreTheRecords) {
  Owned obj;
  const float y[] = {1};
  ASSERT_EQ(obj_dupe_put_float_array(obj.o, t::kOrdinateValues, 1, y), 0);
  ASSERT_EQ(obj_put_double(obj.o, t::kSpectrumStart, 1.0), 0);
  ASSERT_EQ(obj_put_double(obj.o, t::kSpectrumStep, 1.0), 0);
  ASSERT_EQ(obj_dupe_put_string(obj.o, t::kAbscissaLabel, "Binding Energy"), 0);
  // Deliberately not eV, the unit start and step bring with them, so the test shows that a stored
  // unit takes precedence.
  ASSERT_EQ(obj_dupe_put_string(obj.o, t::kAbscissaUnits, "keV"), 0);
  ASSERT_EQ(obj_dupe_put_string(obj.o, t::kOrdinateUnits, "c/s"), 0);
  t::Spectrum s;
  ASSERT_TRUE(t::SpectrumOfRecord(obj.o, &s));
  EXPECT_EQ(s.abscissa_label, "Binding Energy");
  EXPECT_EQ(s.abscissa_units, "keV");
  EXPECT_EQ(s.ordinate_units, "c/s");
  // No ordinate label was stored, and the result is an empty string rather than a default name.
  EXPECT_EQ(s.ordinate_label, "");
}

TEST(Spectrum, NoOrdinateIsNoSpectrum) {
  Owned obj;
  ASSERT_EQ(obj_put_double(obj.o, t::kSpectrumStart, 1.0), 0);
  t::Spectrum s;
  // Filled beforehand so that the check below can tell a cleared vector from one that was never
  // touched.
  s.ordinate = {1};
  // Asking for the index does not help here: it can replace a missing abscissa but not a missing
  // ordinate.
  EXPECT_FALSE(t::SpectrumOfRecord(obj.o, &s, true));
  EXPECT_TRUE(s.ordinate.empty());
  EXPECT_FALSE(t::SpectrumOfRecord(nullptr, &s));
}

// The product must equal the number of counts, here 6: 3x2 and 2x3 fit, 4x2 = 8 and 6x0 = 0 do
// not. The product of -3 and -2 is also 6, so the signs need a check of their own.
TEST(Grid, OnlyWhenPointsAndLinesAccountForEveryCount) {
  const int32_t counts[] = {1, 2, 3, 4, 5, 6};
  struct Case {
    int points, lines;
    bool grid;
  } cases[] = {{3, 2, true}, {2, 3, true}, {4, 2, false}, {6, 0, false}, {-3, -2, false}};
  for (const Case &c : cases) {
    Owned obj;
    ASSERT_EQ(obj_dupe_put_int_array(obj.o, t::kMapCounts, 6, counts), 0);
    ASSERT_EQ(obj_put_int(obj.o, t::kMapPointsX, c.points), 0);
    ASSERT_EQ(obj_put_int(obj.o, t::kMapLinesY, c.lines), 0);
    t::Grid g;
    EXPECT_EQ(t::GridOf(obj.o, &g), c.grid) << c.points << "x" << c.lines;
    if (c.grid) {
      EXPECT_EQ(g.points, c.points);
      EXPECT_EQ(g.lines, c.lines);
      // The last count, at 3 * 2 - 1 = 5, shows that the grid reaches the whole array.
      EXPECT_EQ(g.counts[5], 6);
    }
  }
}

TEST(Fields, FoundByIdentifierOrIdWithinThirtyTwoBits) {
  std::string error;
  // The out-of-range rows would pass for other IDs if cut to 32 bits: 4294967298 is 2^32 + 2 and
  // would become 2, and -2147483649 would wrap to 2147483647. A leading zero is refused, so "012"
  // is read neither as octal nor as 12.
  struct Case {
    const char *text;
    int32_t id;  // 0: not found
    const char *error;
  } cases[] = {
      {"AID_technique", 1, ""},
      {"1", 1, ""},
      {"0x20500ce5", 0x20500ce5, ""},
      {"0x30000001", 0, "no field with ID"},  // typed, no row: a placeholder (id 0)
      {"4294967298", 0, "bad field ID '4294967298'"},
      {"-2147483649", 0, "bad field ID"},
      {"012", 0, "bad field ID"},
      {"12abc", 0, "bad field ID"},
      {"0", 0, "no field with ID 0"},
      {"999999", 0, "no field with ID 999999"},
      {"AID_history", 0, "unknown field 'AID_history'; did you mean 'FID_history'"},
  };
  for (const Case &c : cases) {
    // Cleared so that a message from an earlier row cannot satisfy this one.
    error.clear();
    const DICT_ENTRY *e = t::FindField(c.text, &error);
    if (c.id != 0) {
      ASSERT_NE(e, nullptr) << c.text << ": " << error;
      EXPECT_EQ(e->id, c.id) << c.text;
    } else if (std::string(c.text) == "0x30000001") {
      // A non-null entry is therefore no proof of a known field: callers that need the ID must not
      // take it from a placeholder, whose id is 0.
      ASSERT_NE(e, nullptr) << "a typed ID without a row has its placeholder";
      EXPECT_EQ(e->id, 0);
    } else {
      EXPECT_EQ(e, nullptr) << c.text;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
}

TEST(Fields, ClosestIdentifiersComeFirst) {
  // Using at(0) makes an empty list fail the test by an exception instead of reading past its end.
  // The three lookups cover a wrong prefix, wrong case with a missing letter, and swapped letters.
  EXPECT_EQ(t::ClosestFields("AID_history").at(0), "FID_history");
  EXPECT_EQ(t::ClosestFields("aid_techniqe").at(0), "AID_technique");
  EXPECT_EQ(t::ClosestFields("FID_ordinate_valeus").at(0), "FID_ordinate_values");
  const auto part = t::ClosestFields("dwell_time", 10);
  // Only membership is checked, because other identifiers may match the same part equally well.
  EXPECT_NE(std::find(part.begin(), part.end(), "AID_dwell_time"), part.end());
  EXPECT_TRUE(t::ClosestFields("zzzzqqqq").empty());
  EXPECT_NE(t::UnknownFieldMessage("zzzzqqqq").find("dset fields"), std::string::npos);
}

TEST(Numbers, ParsedWithinTheirRange) {
  long long v = 0;
  // Both bounds are inclusive: 0x7fffffff is exactly INT32_MAX, and "0" below equals its lower
  // bound.
  EXPECT_TRUE(t::ParseInteger("0x7fffffff", INT32_MIN, INT32_MAX, &v));
  EXPECT_EQ(v, INT32_MAX);
  EXPECT_TRUE(t::ParseInteger("-5", -10, 10, &v));
  EXPECT_EQ(v, -5);
  EXPECT_TRUE(t::ParseInteger("0", 0, 1, &v));
  // 4294967298 is 3 above UINT32_MAX, while the 23-digit number does not even fit a long long, so
  // overflow has to be noticed during parsing and not by the range check alone.
  for (const char *bad : {"", " 1", "1 ", "4294967298", "99999999999999999999999", "0x", "1e3",
                          "010", "--1"}) {
    EXPECT_FALSE(t::ParseInteger(bad, INT32_MIN, UINT32_MAX, &v)) << bad;
  }
}

TEST(Printable, ControlCharactersAreEscapedAndTheRestKept) {
  // The NUL row passes its length, 5, because a string built from the bare literal would end at
  // the NUL. A carriage return is escaped in both modes. Backslashes are not doubled, so the
  // output is for reading and cannot be turned back reliably.
  const struct {
    std::string in, out, dump;  // dump: keeping line breaks and tabs
  } cases[] = {
      {"Si 2p", "Si 2p", "Si 2p"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd", "a\nb\tc\\rd"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f", "\\x1b[31mred\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
      {"\xc2\xb5-area \\", "\xc2\xb5-area \\", "\xc2\xb5-area \\"},  // UTF-8, backslash
  };
  for (const auto &c : cases) {
    EXPECT_EQ(t::Printable(c.in), c.out) << c.in;
    EXPECT_EQ(t::Printable(c.in, true), c.dump) << c.in;
  }
}

TEST(ExportFormats, EveryRowIsComplete) {
  ASSERT_FALSE(t::ExportFormats().empty());
  for (const t::ExportFormat &f : t::ExportFormats()) {
    // Compares addresses, so the table must be the same object on every call and no two rows may
    // share a name; the lookup would return one of them and fail for the other.
    EXPECT_EQ(t::FindExportFormat(f.name), &f);
    // The extension carries its own dot, so code that builds a file name must not add another.
    EXPECT_EQ(f.extension[0], '.') << f.name;
    EXPECT_NE(f.make, nullptr) << f.name;
    EXPECT_NE(t::ExportFormatList().find(f.name), std::string::npos);
  }
  EXPECT_EQ(t::FindExportFormat("xlsx"), nullptr);
}

}  // namespace
