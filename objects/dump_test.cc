// The object text dump: layout to the character, array elision, nesting,
// value formats and failure behaviour.
#include <dset/obj_dump.h>
#include <dset/obj_utils.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Lets a unique_ptr release an OBJECT through obj_destroy, so a test that leaves early at a failed
// ASSERT still gives its object back.
struct ObjectDeleter {
  void operator()(OBJECT *object) const { obj_destroy(object); }
};
using ObjectPtr = std::unique_ptr<OBJECT, ObjectDeleter>;

ObjectPtr NewObject() { return ObjectPtr(obj_create()); }

// Collects the output; after `fail_at` successful calls (if set) every call
// fails and appends nothing.
struct Sink {
  std::string text;
  // Goes up after the fail_at check, so a call refused there is not counted and the count stops at
  // fail_at.
  int calls = 0;
  // A negative value means the Sink never refuses a call; 0 refuses the very first one.
  int fail_at = -1;
};

// Has the shape of the print function obj_dump takes: the stream pointer is passed through the
// dump untouched and comes back here as the Sink.
int SinkPrint(void *stream, const char *format, ...) {
  auto *sink = static_cast<Sink *>(stream);
  if (sink->fail_at >= 0 && sink->calls >= sink->fail_at) return -1;
  ++sink->calls;
  va_list args;
  va_start(args, format);
  char buffer[512];
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text needs without its NUL, so 512 or more means the
  // buffer holds a cut text. Reporting failure ends the dump instead of letting a shortened line
  // into the comparison.
  if (n < 0 || n >= static_cast<int>(sizeof buffer)) return -1;
  // n can be 0, as for the indent at depth 0. That is still a success, because the dump treats
  // just negative results as failures.
  sink->text.append(buffer, static_cast<size_t>(n));
  return n;
}

std::string Golden(const char *name) {
  return testutil::ReadFile(std::string(DSET_SOURCE_DIR) + "/tests/golden/" + name);
}

// Returns whatever was printed even when the dump fails, so a test can check the partial text
// together with the result code.
std::string Dump(const OBJECT *object, const char *format, int max, int *result = nullptr) {
  Sink sink;
  const int r = obj_dump(object, SinkPrint, &sink, format, max);
  if (result != nullptr) *result = r;
  return sink.text;
}

// Returns a raw pointer the caller owns until it is stored in another OBJECT. EXPECT is used
// because the ASSERT macros need a function returning void.
OBJECT *Position(double x) {
  OBJECT *o = obj_create();
  EXPECT_EQ(obj_put_double(o, FID_xcoord, x), 0);
  return o;
}

// The object of the worked example: technique, spectrum start, six
// ordinates, a name, a table of two positions and the aborted flag.
ObjectPtr WorkedExample() {
  ObjectPtr o = NewObject();
  EXPECT_EQ(obj_put_enum(o.get(), AID_technique, F_XPS), 0);
  EXPECT_EQ(obj_put_double(o.get(), AID_spectrum_start, 1200.0), 0);
  const float ordinates[] = {1, 2.5, 3, 4, 5, 6};
  // The ordinates are a local array, so they go in through the call that copies them.
  EXPECT_EQ(obj_dupe_put_float_array(o.get(), FID_ordinate_values, 6, ordinates), 0);
  EXPECT_EQ(obj_dupe_put_string(o.get(), AID_region_name, "Survey"), 0);
  // The block comes from malloc because the put takes it over: after a successful put the test
  // frees neither the block nor the two positions.
  auto **positions = static_cast<OBJECT **>(std::malloc(2 * sizeof(OBJECT *)));
  positions[0] = Position(1.5);
  positions[1] = Position(2);
  EXPECT_EQ(obj_put_OBJECT_array(o.get(), FID_position_table, 2, positions), 0);
  // A void field takes no value; the dump prints True for its presence.
  EXPECT_EQ(obj_put_void(o.get(), FID_aborted), 0);
  return o;
}

// The worked example of the layout, in both column formats.
TEST(ObjDump, WorkedExample) {
  ObjectPtr o = WorkedExample();
  const std::string id_format = Golden("worked_example.txt");
  ASSERT_FALSE(id_format.empty());
  // Starts at -1 so that the 0 expected below must have come from the dump.
  int result = -1;
  // With a limit of 4 the six ordinates are cut: the head is (4 + 1) / 2 = 2 elements, the index
  // jumps to 2 + (6 - 4) = 4, and the last two follow the elision text.
  EXPECT_EQ(Dump(o.get(), nullptr, 4, &result), id_format);
  EXPECT_EQ(result, 0);
  // A null and an empty format both fall back to "id", so three calls share one expected text.
  EXPECT_EQ(Dump(o.get(), "", 4), id_format);
  EXPECT_EQ(Dump(o.get(), "id", 4), id_format);
  // A limit of 0 means no limit, so here the ordinates appear uncut.
  EXPECT_EQ(Dump(o.get(), "ndi", 0), Golden("worked_example_ndi.txt"));
}

TEST(ObjDump, FormatLetters) {
  ObjectPtr o = NewObject();
  ASSERT_EQ(obj_put_double(o.get(), FID_xcoord, 0.25), 0);
  // A letter may be repeated and gives one column each time. The unit follows because the field is
  // a scalar.
  EXPECT_EQ(Dump(o.get(), "ii", 0), "14 14 = 0.25 millimetres\n");
  EXPECT_EQ(Dump(o.get(), "n", 0), "FID_xcoord = 0.25 millimetres\n");
  // The letters are all checked before the first print, so even "nid?", with three good letters in
  // front, leaves the output empty. Upper case and spaces are rejected too.
  for (const char *bad : {"x", "iD", "i d", "nid?"}) {
    int result = 0;
    EXPECT_EQ(Dump(o.get(), bad, 0, &result), "") << bad;
    EXPECT_EQ(result, -1) << bad;
  }
}

// Element limits on an int array of n elements 1..n.
TEST(ObjDump, ArrayLimits) {
  // For n = 10 and max = 5 the head is 3 elements, then the index jumps to 3 + 5 = 8, giving 9 and
  // 10. A max of 1 is raised to 2, so two elements stay whole while three lose the middle one. The
  // two spaces before the dots are the separator after the last head element plus the blank that
  // opens the elision text.
  struct Case {
    int n, max;
    const char *line;
  } cases[] = {
      {5, 0, "32 = {1, 2, 3, 4, 5}\n"},
      {5, -7, "32 = {1, 2, 3, 4, 5}\n"},
      {3, 1, "32 = {1,  ... 1 unprinted elements ... 3}\n"},
      {3, 2, "32 = {1,  ... 1 unprinted elements ... 3}\n"},
      {2, 1, "32 = {1, 2}\n"},
      {5, 5, "32 = {1, 2, 3, 4, 5}\n"},
      {10, 5, "32 = {1, 2, 3,  ... 5 unprinted elements ... 9, 10}\n"},
      {10, 4, "32 = {1, 2,  ... 6 unprinted elements ... 9, 10}\n"},
      {1, 2, "32 = {1}\n"},
      {0, 2, "32 = {}\n"},
  };
  for (const Case &c : cases) {
    ObjectPtr o = NewObject();
    // Asks for room for at least one element, since malloc(0) may return null. The object takes
    // the block over.
    auto *block = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * (c.n > 0 ? c.n : 1)));
    // Each value is its index plus one, so the printed numbers show which elements were kept.
    for (int k = 0; k < c.n; ++k) block[k] = k + 1;
    ASSERT_EQ(obj_put_int_array(o.get(), FID_map_counts, c.n, block), 0);
    EXPECT_EQ(Dump(o.get(), "i", c.max), c.line) << "n=" << c.n << " max=" << c.max;
  }
}

// Value formats by type, one field per case, ID column only.
TEST(ObjDump, ValueFormats) {
  // The builders capture nothing, so they convert to plain function pointers. Their arrays are
  // locals that are gone before the dump runs, hence the copying puts.
  struct Case {
    const char *what;
    void (*build)(OBJECT *);
    const char *line;
  } cases[] = {
      {"text without NUL prints count characters",
       [](OBJECT *o) { obj_dupe_put_char_array(o, AID_region_name, 3, "abcdef"); }, "37 = abc\n"},
      {"text stops at an early NUL",
       [](OBJECT *o) { obj_dupe_put_char_array(o, AID_region_name, 6, "ab\0cde"); }, "37 = ab\n"},
      {"empty text", [](OBJECT *o) { obj_dupe_put_string(o, AID_region_name, ""); }, "37 = \n"},
      {"long texts are never cut", [](OBJECT *o) { obj_dupe_put_string(o, AID_region_name, "abcdefghij"); },
       "37 = abcdefghij\n"},
      {"unsigned chars in octal",
       [](OBJECT *o) {
         // Each byte prints as a backslash and at least three octal digits: 65 is 101, 0 is padded
         // to 000, 255 is 377 and 8 is 010.
         const unsigned char v[] = {65, 0, 255, 8};
         obj_dupe_put_unsigned_char_array(o, FID_colour_array, 4, v);
       },
       "89 = {\\101, \\000, \\377, \\010}\n"},
      {"enum by name", [](OBJECT *o) { obj_put_enum(o, AID_technique, F_T_UNSPECIFIED); }, "1 = F_T_UNSPECIFIED\n"},
      {"enum value missing from its table", [](OBJECT *o) { obj_put_enum(o, PID_side, 3); },
       "2020 = 3\n"},
      {"enum value after a gap", [](OBJECT *o) { obj_put_enum(o, PID_side, F_SIDE_RIGHT); },
       "2020 = F_SIDE_RIGHT\n"},
      {"enum array",
       [](OBJECT *o) {
         // 42 has no name in the enum's table, so print_enum falls back to the decimal number for
         // that element alone.
         const int32_t v[] = {F_XPS, F_AES, 42};
         obj_dupe_put_enum_array(o, CID_techniques_available, 3, v);
       },
       "5001 = {F_XPS, F_AES, 42}\n"},
      {"int scalar with unit", [](OBJECT *o) { obj_put_int(o, FID_primary_mass, -16); }, "24 = -16 amu\n"},
      {"array with a unit prints none",
       [](OBJECT *o) {
         // dump_field adds the unit in its scalar branch only, so an array ends at the closing
         // brace.
         const double v[] = {1e-9, 1e20};
         obj_dupe_put_double_array(o, CID_channeltron_psu_limit, 2, v);
       },
       "5539 = {1e-09, 1e+20}\n"},
      {"float widened to double",
       [](OBJECT *o) {
         // 0.1f is not exactly 0.1 once widened, but %g keeps six significant digits and the
         // difference disappears.
         const float v[] = {0.1f, -3};
         obj_dupe_put_float_array(o, CID_detector_channeltron_voltages, 2, v);
       },
       "5152 = {0.1, -3}\n"},
      {"unsigned int",
       [](OBJECT *o) {
         // The largest 32-bit value shows that the element is read and printed unsigned; a signed
         // read would give -1.
         const uint32_t v[] = {0, 4294967295u};
         obj_dupe_put_unsigned_int_array(o, CID_hxcu_private_info, 2, v);
       },
       "5720 = {0, 4294967295}\n"},
      {"unsigned char scalar", [](OBJECT *o) { obj_put_unsigned_char(o, CID_pixelink_v3_red_gain, 7); },
       "5763 = \\007\n"},
      {"void", [](OBJECT *o) { obj_put_void(o, FID_points_edited); }, "169 = True\n"},
  };
  for (const Case &c : cases) {
    // A fresh object per case keeps the ID column as wide as that one ID, so no expected line has
    // leading blanks.
    ObjectPtr o = NewObject();
    c.build(o.get());
    // The builders ignore the results of their puts; this catches one that stored nothing.
    ASSERT_TRUE(obj_has_at_least_one_field(o.get())) << c.what;
    EXPECT_EQ(Dump(o.get(), "i", 0), c.line) << c.what;
  }
}

// Unknown typed IDs are kept under placeholder entries: each prints its own
// ID, the placeholder's description and no unit.
TEST(ObjDump, PlaceholderFieldsOfEveryBuiltInType) {
  ObjectPtr o = NewObject();
  const char c = 'Q';
  const short s = -5;
  const uint16_t us = 65535;
  const double d = 2.5;
  // The final 1 sits where objects/merge.cc passes kAllowUnknown, which admits an ID the
  // dictionary has no row of its own for.
  ASSERT_EQ(obj_put_scalar(o.get(), UNKNOWN_CHAR_FIELD | 1, &c, -1, 1), 0);
  ASSERT_EQ(obj_put_scalar(o.get(), UNKNOWN_SHORT_FIELD | 1, &s, -1, 1), 0);
  // The low bits survive in the printed ID: 0x20500000 with 0xcde is 542117086.
  ASSERT_EQ(obj_put_scalar(o.get(), UNKNOWN_DOUBLE_FIELD | 0xcde, &d, -1, 1), 0);
  ASSERT_EQ(obj_put_scalar(o.get(), UNKNOWN_USHORT_FIELD | 1, &us, -1, 1), 0);
  // The address of c is just something to pass; a void field prints True without reading its
  // value.
  ASSERT_EQ(obj_put_scalar(o.get(), UNKNOWN_VOID_FIELD | 1, &c, -1, 1), 0);
  // Long elements occupy 32 bits in memory, so the block is int32_t; a block of C long would have
  // the wrong stride where long is 64 bits.
  auto *longs = static_cast<int32_t *>(std::malloc(2 * sizeof(int32_t)));
  longs[0] = INT32_MIN;
  longs[1] = INT32_MAX;
  ASSERT_EQ(obj_put_array(o.get(), UNKNOWN_LONG_ARRAY_FIELD | 1, 2, longs, -1, 1), 0);
  auto *ulongs = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t)));
  ulongs[0] = 4000000000u;
  ASSERT_EQ(obj_put_array(o.get(), UNKNOWN_ULONG_ARRAY_FIELD | 1, 1, ulongs, -1, 1), 0);
  auto *shorts = static_cast<short *>(std::malloc(3 * sizeof(short)));
  shorts[0] = 1, shorts[1] = -32768, shorts[2] = 32767;
  ASSERT_EQ(obj_put_array(o.get(), UNKNOWN_SHORT_ARRAY_FIELD | 2, 3, shorts, -1, 1), 0);
  // Lines come out by ascending ID, not in the order of the puts: the short array is stored last
  // but prints ahead of both long arrays. The description column is 33 wide, set by the unsigned
  // long array entry.
  EXPECT_EQ(Dump(o.get(), nullptr, 0),
            "536870913 Unknown char field                = Q\n"
            "537919489 Unknown short field               = -5\n"
            "542117086 Unknown double field              = 2.5\n"
            "544210945 Unknown unsigned short field      = 65535\n"
            "547356673 Unknown void field                = True\n"
            "806354946 Unknown short array field         = {1, -32768, 32767}\n"
            "808452097 Unknown long array field          = {-2147483648, 2147483647}\n"
            "814743553 Unknown unsigned long array field = {4000000000}\n");
}

// More fields than the dump keeps dictionary entries for between its two
// passes: every line still shows its own field's entry, and the widths span
// all fields (the last one is the widest).
TEST(ObjDump, ManyFieldsEachWithItsOwnEntry) {
  ObjectPtr o = NewObject();
  // Well above the 64 entries kept between the passes, so later lines depend on a second
  // dictionary lookup.
  const int kFields = 150;
  std::string expected;
  for (int k = 0; k < kFields; ++k) {
    const double d = k + 0.5;
    const short s = static_cast<short>(k);
    // Ascending IDs: doubles first, then shorts, each with its own ID.
    const bool is_double = k < kFields / 2;
    // Both ranges have nine-digit IDs, so the ID column needs no padding. The wider description
    // first appears at field 75, beyond the kept entries, yet it must pad the earlier lines to 25
    // characters.
    const int32_t id = is_double ? 0x20500000 + k : 0x30100000 + k;
    if (is_double) {
      ASSERT_EQ(obj_put_scalar(o.get(), id, &d, -1, 1), 0);
    } else {
      auto *values = static_cast<short *>(std::malloc(sizeof(short)));
      values[0] = s;
      ASSERT_EQ(obj_put_array(o.get(), id, 1, values, -1, 1), 0);
    }
    char line[128];
    if (is_double)
      std::snprintf(line, sizeof line, "%d %-25s = %g\n", id, "Unknown double field", d);
    else
      std::snprintf(line, sizeof line, "%d %-25s = {%d}\n", id, "Unknown short array field", k);
    expected += line;
  }
  EXPECT_EQ(Dump(o.get(), nullptr, 0), expected);
}

TEST(ObjDump, NestedObjects) {
  struct Case {
    const char *what;
    ObjectPtr (*build)();
    int max;
    const char *text;
  } cases[] = {
      {"empty OBJECT array",
       [] {
         ObjectPtr o = NewObject();
         // Even an array of no elements is given a real block. The dump then prints the two braces
         // with no blank line between them, because the newline after the elements depends on the
         // count.
         obj_put_OBJECT_array(o.get(), FID_position_table, 0, static_cast<OBJECT **>(std::malloc(1)));
         return o;
       },
       0, "85 = {\n}\n"},
      {"empty nested OBJECTs",
       [] {
         ObjectPtr o = NewObject();
         obj_put_OBJECT_array(o.get(), FID_position_table, 2, create_object_array(2));
         return o;
       },
       0, "85 = {\n    {\n    }\n    {\n    }\n}\n"},
      {"cut OBJECT array puts the elision on its own line",
       [] {
         ObjectPtr o = NewObject();
         auto **block = static_cast<OBJECT **>(std::malloc(3 * sizeof(OBJECT *)));
         // With a limit of 2 the head is one element and the index jumps from 1 to 2, so the
         // positions with 0 and 2 remain. The elision text starts at the margin because the
         // element before it has already ended its line.
         for (int k = 0; k < 3; ++k) block[k] = Position(k);
         obj_put_OBJECT_array(o.get(), FID_position_table, 3, block);
         return o;
       },
       2,
       "85 = {\n"
       "    {\n        14 = 0 millimetres\n    }\n"
       " ... 1 unprinted elements ... \n"
       "    {\n        14 = 2 millimetres\n    }\n"
       "}\n"},
      {"scalar OBJECT, and arrays inside it at depth",
       [] {
         // A scalar OBJECT opens its brace right after the equals sign, while array elements
         // indent theirs. Each OBJECT measures its own ID column: three digits outside for 108,
         // two inside for 32 and 85. The innermost line is three levels deep, hence 12 blanks.
         ObjectPtr o = NewObject();
         obj_put_int(o.get(), FID_primary_mass, 7);
         OBJECT *inner = obj_create();
         obj_put_double(inner, AID_spectrum_start, 5);
         OBJECT **table = static_cast<OBJECT **>(std::malloc(sizeof(OBJECT *)));
         table[0] = Position(9);
         obj_put_OBJECT_array(inner, FID_position_table, 1, table);
         const int32_t counts[] = {1, 2, 3};
         obj_dupe_put_int_array(inner, FID_map_counts, 3, counts);
         // Ownership now forms a chain from o to inner to table, so destroying o releases them
         // all.
         obj_put_OBJECT(o.get(), FID_multipoint, inner);
         return o;
       },
       2,
       " 24 = 7 amu\n"
       "108 = {\n"
       "     3 = 5 eV\n"
       "    32 = {1,  ... 1 unprinted elements ... 3}\n"
       "    85 = {\n"
       "        {\n"
       "            14 = 9 millimetres\n"
       "        }\n"
       "    }\n"
       "}\n"},
  };
  for (const Case &c : cases) {
    ObjectPtr o = c.build();
    EXPECT_EQ(Dump(o.get(), "i", c.max), c.text) << c.what;
  }
}

TEST(ObjDump, EmptyObjectPrintsNothing) {
  ObjectPtr o = NewObject();
  int result = -1;
  EXPECT_EQ(Dump(o.get(), nullptr, 0, &result), "");
  EXPECT_EQ(result, 0);
  // The null object is rejected before anything is printed, so the null stream never reaches
  // SinkPrint, which would dereference it.
  EXPECT_EQ(obj_dump(nullptr, SinkPrint, nullptr, nullptr, 0), -1);
}

TEST(ObjDump, IdWidthCountsDecimalDigits) {
  ObjectPtr o = NewObject();
  // The widest ID is put first but printed last; its nine digits pad the single-digit IDs with
  // eight blanks.
  ASSERT_EQ(obj_put_double(o.get(), AID_hxcu_igun_pah_wien_voltage, 12.5), 0);
  ASSERT_EQ(obj_put_enum(o.get(), AID_technique, F_XPS), 0);
  ASSERT_EQ(obj_put_double(o.get(), AID_spectrum_start, 9), 0);
  EXPECT_EQ(Dump(o.get(), "i", 0),
            "        1 = F_XPS\n"
            "        3 = 9 eV\n"
            "542117083 = 12.5 V\n");
}

// Whatever print call fails, the dump stops there: the output is a prefix of
// the full dump and the result is -1.
TEST(ObjDump, StopsAtTheFirstFailingPrint) {
  ObjectPtr o = WorkedExample();
  Sink full;
  // The full run supplies the number of calls to fail in turn, so the runs below must use the same
  // format and limit.
  ASSERT_EQ(obj_dump(o.get(), SinkPrint, &full, nullptr, 4), 0);
  for (int k = 0; k < full.calls; ++k) {
    Sink sink;
    // Refuses call k, counted from 0, and any later one.
    sink.fail_at = k;
    EXPECT_EQ(obj_dump(o.get(), SinkPrint, &sink, nullptr, 4), -1) << "failing call " << k;
    EXPECT_EQ(sink.calls, k);
    // Comparing just the first part of the full text, as long as the partial output, tests for a
    // prefix; for k = 0 that part is empty.
    EXPECT_EQ(full.text.compare(0, sink.text.size(), sink.text), 0) << "failing call " << k;
  }
}

// A FIELD whose ID has no dictionary entry (only possible through a damaged
// OBJECT): the OBJECT holding it prints none of its lines, text already
// printed for the enclosing OBJECT stays.
TEST(ObjDump, FieldWithoutDictionaryEntry) {
  ObjectPtr o = NewObject();
  ASSERT_EQ(obj_put_int(o.get(), FID_primary_mass, 1), 0);
  OBJECT *inner = obj_create();
  ASSERT_EQ(obj_put_double(inner, FID_xcoord, 1), 0);
  ASSERT_EQ(obj_put_double(inner, FID_ycoord, 2), 0);
  ASSERT_EQ(obj_put_OBJECT(o.get(), FID_multipoint, inner), 0);
  // The put stored the pointer itself, so a change made through inner is seen when o is dumped.
  FIELD *damaged = get_field(inner, 15);
  ASSERT_NE(damaged, nullptr);
  damaged->id = 19;  // no row, not a typed ID
  int result = 0;
  // The width pass over inner meets the bad ID before any of its lines is printed, so even its
  // good first field is absent. The outer text ends at the open brace, as a failure prints no
  // closing one.
  EXPECT_EQ(Dump(o.get(), "i", 0, &result), " 24 = 1 amu\n108 = {\n");
  EXPECT_EQ(result, -1);
  damaged->id = 15;  // so that the OBJECT can be destroyed
}

TEST(ObjDump, DumpFprintfWritesToAStream) {
  ObjectPtr o = NewObject();
  ASSERT_EQ(obj_put_double(o.get(), FID_xcoord, 3), 0);
  char *buffer = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buffer, &size);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(obj_dump(o.get(), dump_fprintf, f, nullptr, 0), 0);
  // The buffer and size of a memory stream are settled by a flush or close, so the stream is
  // closed before they are read. The buffer then belongs to the caller, who frees it.
  std::fclose(f);
  EXPECT_EQ(std::string(buffer, size), "14 X-coordinate = 3 millimetres\n");
  std::free(buffer);
}

}  // namespace
