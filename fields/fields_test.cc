// Tests of the field dictionary: lookup by ID, by name and by position,
// whole-table invariants and the struct codecs' wire form.

#include <dset/fields.h>
#include <dset/obj_utils.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fields/fields_int.h"

namespace {

using dset::fields::EnumTable;
using dset::fields::FieldTable;
using dset::fields::PlaceholderTable;

// The pointer difference is a row number only when the type points into g_typetab. A null type
// must be ruled out before the call, as RowsAreWellFormed does.
int Position(const TYPE_ENTRY* type) { return static_cast<int>(type - g_typetab); }

// The test works on the unsigned bit pattern. 0x20500ce1 is typed, while the ALIAS row 0x2050ce1,
// one hex digit shorter, has its top three bits clear and is not.
bool IsTyped(int32_t id) { return (static_cast<uint32_t>(id) & TYPED_ID_MASK) == TYPED_ID_MARK; }

// Building a std::string from a null pointer is undefined, so optional texts go through here
// before they are compared or printed. Null stays distinct from "", which matters for units: the
// ALIAS rows carry "", and rows without a unit carry null.
std::string Str(const char* s) { return s ? s : "(null)"; }

// ---- Lookup ----

struct RowCase {
  int32_t id;
  const char* name;
  const char* description;
  int is_array;
  // Row number in g_typetab: a TYPE_EN_ constant for a built-in type, a plain number from 12 up
  // for an enum or struct type.
  int type;
  const char* units;  // nullptr: no unit text
  // ID that takes the place of an ALIAS row; 0 in ordinary rows.
  int32_t substitute;
};

// The two ALIAS cases show that the lookup hands back the ALIAS row itself and does not follow its
// substitute. That step is left to the caller.
TEST(LookupTest, RowsAndMissesByID) {
  const RowCase cases[] = {
      {1, "AID_technique", "Technique", 0, 12, nullptr, 0},
      {2, "AID_scan_type", "Scan type", 0, 13, nullptr, 0},
      {3, "AID_spectrum_start", "Spectrum scan start", 0, TYPE_EN_DOUBLE, "eV", 0},
      {5, "FID_abscissa_label", "Abscissa label", 1, TYPE_EN_CHAR, nullptr, 0},
      {10, "FID_no_abscissa_values", "# ordinate values", 0, TYPE_EN_INT, nullptr, 0},
      {14, "FID_xcoord", "X-coordinate", 0, TYPE_EN_DOUBLE, "millimetres", 0},
      {85, "FID_position_table", "Manipulator positions", 1, TYPE_EN_OBJECT, nullptr, 0},
      {89, "FID_colour_array", "Colour array", 1, TYPE_EN_UNSIGNED_CHAR, nullptr, 0},
      {110, "FID_aborted", "Object Aborted", 0, TYPE_EN_VOID, nullptr, 0},
      {1043, "IID_stc_chamber", "STC chamber", 0, 63, nullptr, 0},
      {1056, "IID_eg_magnifications", "E.G. magnifications", 1, 65, nullptr, 0},
      {2001, "PID_process", "Process identifier", 0, 66, nullptr, 0},
      {3023, "AID_dummy_3023", "Dummy field 3023", 0, TYPE_EN_INT, nullptr, 0},
      {5720, "CID_hxcu_private_info", "Hxcu private info", 1, TYPE_EN_UNSIGNED_INT, nullptr, 0},
      {5747, "CID_fine_rotation_angle", "Fine rotation angle", 0, TYPE_EN_FLOAT, "degrees", 0},
      {5772, "CID_hxcu_xray_control_unit_version", "Hxcu xray control unit version", 0, 156,
       nullptr, 0},
      {0x2050ce1, "ALIAS", "ALIAS", 0, TYPE_EN_CHAR, "", 0x20500ce1},
      {0x2050ce2, "ALIAS", "ALIAS", 0, TYPE_EN_CHAR, "", 0x20500ce2},
      {0x20500ce1, "AID_ss_xgun_anode_ht_voltage_limit", "Ss xgun anode ht voltage limit", 0,
       TYPE_EN_DOUBLE, "V", 0},
      {0x2020168f, "CID_hxcu_pah_manually_diff_pumped",
       "HXCU PAH Ion Gun Manually Differentially Pumped", 0, 91, nullptr, 0},
      {0x20500cdb, "AID_hxcu_igun_pah_wien_voltage", "HXCU Ion Gun PSU PAH Wien Voltage", 0,
       TYPE_EN_DOUBLE, "V", 0},
      {0x30b0168e, "CID_hxcu_pah_igun_pah_mode_operating_settings",
       "HXCU PAH Ion Gun PSU PAH Mode Operating Settings", 1, TYPE_EN_OBJECT, nullptr, 0},
      {0x30b01690, "CID_hxcu_pah_igun_ar_mode_operating_settings",
       "Hxcu pah igun ar mode operating settings", 1, TYPE_EN_OBJECT, nullptr, 0},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << c.id);
    const DICT_ENTRY* e = getdictbynumber(c.id);
    // The checks below read through e, so a miss has to end the test here; the cases after it are
    // then not run.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, c.id);
    EXPECT_EQ(e->substitute, c.substitute);
    EXPECT_EQ(e->is_array, c.is_array);
    EXPECT_STREQ(e->name, c.name);
    EXPECT_STREQ(e->description, c.description);
    EXPECT_EQ(Position(e->type), c.type);
    EXPECT_EQ(Str(e->units), Str(c.units));
  }
}

// IDs without a row that are not typed IDs (top bits 000, 010, 100, 111).
TEST(LookupTest, UntypedIDsWithoutRowGiveNull) {
  // The list is unsigned so that values above INT32_MAX can be written without narrowing. Several
  // sit next to real rows: 5773 follows the last plain ID 5772, 0x2050ce3 follows the two ALIAS
  // IDs, and 0xE0500cdb differs from the row 0x20500cdb in its top bits only. ID 0 gives null too,
  // although 0 is the id stored in the placeholders.
  const uint32_t ids[] = {19,         0,          static_cast<uint32_t>(-5),
                          5773,       0x1FFFFFFF, 0x40000000,
                          0x80000001, 0xE0500cdb, 0x2050ce3};
  for (uint32_t id : ids)
    EXPECT_EQ(getdictbynumber(static_cast<int32_t>(id)), nullptr) << std::hex << id;
}

// A typed ID says what it holds in its own bits, so an unknown one can still be given a type. In
// 0x30500001, bits 20-23 are 5, the position of double, and bit 28 marks an array, hence "Unknown
// double array field". 0x20500cde and 0x30b0168f lie between existing rows, so a search that
// settles for a near neighbour would fail here.
TEST(LookupTest, TypedIDsWithoutRowGetTheirPlaceholder) {
  struct Case {
    uint32_t id;
    int type;
    int is_array;
    const char* description;
  };
  const Case cases[] = {
      {0x20000001, TYPE_EN_CHAR, 0, "Unknown char field"},
      {0x30000001, TYPE_EN_CHAR, 1, "Unknown char array field"},
      {0x20100001, TYPE_EN_SHORT, 0, "Unknown short field"},
      {0x30100001, TYPE_EN_SHORT, 1, "Unknown short array field"},
      {0x20200001, TYPE_EN_INT, 0, "Unknown int or enum field"},
      {0x21200001, TYPE_EN_INT, 0, "Unknown int or enum field"},  // bit 24 plays no part
      {0x30200001, TYPE_EN_INT, 1, "Unknown int or enum array field"},
      {0x20300001, TYPE_EN_LONG, 0, "Unknown long field"},
      {0x30300001, TYPE_EN_LONG, 1, "Unknown long array field"},
      {0x20400001, TYPE_EN_FLOAT, 0, "Unknown float field"},
      {0x30400001, TYPE_EN_FLOAT, 1, "Unknown float array field"},
      {0x20500cde, TYPE_EN_DOUBLE, 0, "Unknown double field"},
      {0x2e500cde, TYPE_EN_DOUBLE, 0, "Unknown double field"},  // nor do bits 25-27
      {0x30500001, TYPE_EN_DOUBLE, 1, "Unknown double array field"},
      {0x20600001, TYPE_EN_UNSIGNED_CHAR, 0, "Unknown unsigned char field"},
      {0x30600001, TYPE_EN_UNSIGNED_CHAR, 1, "Unknown unsigned char array field"},
      {0x20700001, TYPE_EN_UNSIGNED_SHORT, 0, "Unknown unsigned short field"},
      {0x30700001, TYPE_EN_UNSIGNED_SHORT, 1, "Unknown unsigned short array field"},
      {0x20800001, TYPE_EN_UNSIGNED_INT, 0, "Unknown unsigned int field"},
      {0x30800001, TYPE_EN_UNSIGNED_INT, 1, "Unknown unsigned int array field"},
      {0x20900001, TYPE_EN_UNSIGNED_LONG, 0, "Unknown unsigned long field"},
      {0x30900001, TYPE_EN_UNSIGNED_LONG, 1, "Unknown unsigned long array field"},
      {0x20a00001, TYPE_EN_VOID, 0, "Unknown void field"},
      {0x30a00001, TYPE_EN_VOID, 1, "X void array fields do not exist X"},
      {0x20b00001, TYPE_EN_OBJECT, 0, "Unknown OBJECT field"},
      {0x30b0168f, TYPE_EN_OBJECT, 1, "Unknown OBJECT array field"},
  };
  // Collects distinct entries by address. The 26 cases reach 24 placeholders, because 0x21200001
  // and 0x2e500cde differ from other cases only in bits that are ignored.
  std::set<const DICT_ENTRY*> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << c.id);
    const DICT_ENTRY* e = getdictbynumber(static_cast<int32_t>(c.id));
    ASSERT_NE(e, nullptr);
    // One placeholder serves a whole class of IDs, so its id is 0 and not the ID asked for. A
    // caller that needs the original ID must keep it.
    EXPECT_EQ(e->id, 0);
    EXPECT_EQ(e->substitute, 0);
    EXPECT_STREQ(e->name, "UNKNOWN");
    EXPECT_STREQ(e->description, c.description);
    EXPECT_EQ(e->is_array, c.is_array);
    EXPECT_EQ(e->type, &g_typetab[c.type]);
    EXPECT_EQ(e->units, nullptr);
    seen.insert(e);
  }
  EXPECT_EQ(seen.size(), PlaceholderTable().size()) << "every placeholder is reachable";
}

// A damaged file can carry a typed ID whose type bits name no built-in
// type; it is answered like any other unknown ID.
TEST(LookupTest, TypedIDsWithTypeBitsBeyondTheBuiltInsGiveNull) {
  // Four type bits can express 0 to 15, but the built-ins end at 11. With placeholders stored as
  // scalars 0..11 and arrays 12..23, an unchecked scalar type 12 would land on the first array
  // entry, and an array type 15 would index 27, past the end.
  for (uint32_t type_bits = 12; type_bits <= 15; ++type_bits) {
    for (uint32_t array : {0u, TYPED_ID_ARRAY}) {
      // For type 12 with the array bit this builds 0x30c01234.
      uint32_t id = TYPED_ID_MARK | array | (type_bits << TYPED_ID_TYPE_SHIFT) | 0x1234;
      EXPECT_EQ(getdictbynumber(static_cast<int32_t>(id)), nullptr) << std::hex << id;
    }
  }
}

// The name lookup is exact and answers with the very entry of the ID.
TEST(LookupTest, ByNameGivesTheEntryOfItsIDOrNull) {
  // Comparing addresses also proves that the names are unique: if two rows shared a name, the
  // lookup could return just one of them and the other would fail here.
  for (const DICT_ENTRY& row : FieldTable()) {
    // Two rows share this name, so it cannot identify either; the list of misses below expects
    // null for it.
    if (std::string(row.name) == "ALIAS") continue;
    EXPECT_EQ(getdictbyname(row.name), getdictbynumber(row.id)) << row.name;
  }
  // Near misses of a real name: wrong case, a trailing space, one letter short, one letter long
  // and a bare prefix. "UNKNOWN" is the placeholders' name, which is not a row's name.
  const char* misses[] = {nullptr, "", "ALIAS", "UNKNOWN", "aid_technique", "AID_technique ",
                          "AID_techniqu", "AID_techniquee", "AID_", "ZZZ"};
  for (const char* name : misses)
    EXPECT_EQ(getdictbyname(name), nullptr) << Str(name);
  // The names sorting first and last among the rows are found too.
  std::string first = FieldTable()[0].name, last = first;
  // std::string orders by byte value, so these two names are the ends of the sorted order, where a
  // search most easily stops one step early.
  for (const DICT_ENTRY& row : FieldTable()) {
    first = std::min(first, std::string(row.name));
    last = std::max(last, std::string(row.name));
  }
  ASSERT_NE(first, "ALIAS");
  EXPECT_STREQ(getdictbyname(first.c_str())->name, first.c_str());
  EXPECT_STREQ(getdictbyname(last.c_str())->name, last.c_str());
}

TEST(LookupTest, ByIndexWalksEveryRowInIDOrder) {
  auto rows = FieldTable();
  ASSERT_EQ(getdictcount(), static_cast<int>(rows.size()));
  for (int i = 0; i < getdictcount(); ++i) EXPECT_EQ(getdictbyindex(i), &rows[i]) << i;
  // Covers both sides of the valid range 0 to count - 1, and the extreme values, where a bounds
  // check that does arithmetic on the index could overflow.
  for (int i : {-1, getdictcount(), getdictcount() + 1, INT32_MIN, INT32_MAX})
    EXPECT_EQ(getdictbyindex(i), nullptr) << i;
}

// Returning a - b would break the order: INT32_MIN - 1 overflows, and wrapped around it would be
// positive although INT32_MIN is the smaller. The pair -1 and 1 fails if the IDs are compared as
// unsigned, since -1 would then be the largest value.
TEST(LookupTest, CompareFieldIDsIsSignedAndOverflowFree) {
  struct Case {
    int32_t a, b;
    int sign;
  };
  const Case cases[] = {
      {1, 2, -1},
      {2, 1, 1},
      {7, 7, 0},
      {-1, 1, -1},
      {INT32_MIN, INT32_MAX, -1},
      {INT32_MAX, INT32_MIN, 1},
      {INT32_MIN, 1, -1},
  };
  for (const Case& c : cases) {
    int r = compare_field_ids(&c.a, &c.b);
    // Reduces the result to -1, 0 or 1, because just its sign is part of the contract.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

// ---- Whole tables ----

TEST(FieldTableTest, IDsStrictlyAscendAndEveryRowIsFound) {
  auto rows = FieldTable();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().id, 1);
  EXPECT_EQ(rows.back().id, 0x30b01690);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      // Strictly less, so that duplicates are caught as well as disorder.
      EXPECT_LT(rows[i - 1].id, rows[i].id) << "row " << i;
    }
    // The address must match, not merely the ID, so a placeholder or a second row with equal
    // contents would not pass.
    EXPECT_EQ(getdictbynumber(rows[i].id), &rows[i]) << rows[i].name;
  }
}

// These counts pin the table's contents: adding or removing a row means changing them here. A name
// with an unforeseen prefix appears as an extra key and also fails the comparison.
TEST(FieldTableTest, RowCountsPerFamily) {
  std::map<std::string, int> counts;
  for (const DICT_ENTRY& e : FieldTable()) {
    std::string name = e.name;
    // "ALIAS" is kept whole because it has no four-character family prefix; cut short it would be
    // counted as "ALIA".
    std::string family = name == "ALIAS" ? name : name.substr(0, 4);
    ++counts[family];
  }
  const std::map<std::string, int> expected = {
      {"AID_", 313}, {"CID_", 297}, {"FID_", 271}, {"IID_", 298}, {"PID_", 77}, {"ALIAS", 2},
  };
  EXPECT_EQ(counts, expected);
}

// A typed ID repeats facts that the row's columns also hold, so the two must agree. Otherwise the
// type would depend on whether a reader trusts the ID bits or the row.
TEST(FieldTableTest, RowsAreWellFormed) {
  int typed = 0;
  for (const DICT_ENTRY& e : FieldTable()) {
    SCOPED_TRACE(e.name);
    ASSERT_NE(e.type, nullptr);
    int pos = Position(e.type);
    ASSERT_GE(pos, 0);
    ASSERT_LT(pos, TYPE_TABLE_ROWS);
    EXPECT_TRUE(e.is_array == 0 || e.is_array == 1);
    ASSERT_NE(e.description, nullptr);
    EXPECT_NE(e.description[0], '\0');
    if (IsTyped(e.id)) {
      ++typed;
      uint32_t bits = static_cast<uint32_t>(e.id);
      EXPECT_EQ(e.is_array, (bits & TYPED_ID_ARRAY) ? 1 : 0);
      // Bits 25 to 27 and the discardable flag must be clear in a row's ID.
      EXPECT_EQ(bits & (0x0E000000u | TYPED_ID_DISCARDABLE), 0u);
      // An enum type's position does not fit the type bits, so its typed ID carries int instead:
      // 0x2020168f has type bits 2, while its row names type 91.
      int wire = e.type->kind == TYPE_KIND_ENUM ? TYPE_EN_INT : pos;
      EXPECT_LE(wire, TYPE_EN_LAST_BUILT_IN);
      EXPECT_EQ(static_cast<int>((bits & TYPED_ID_TYPE_MASK) >> TYPED_ID_TYPE_SHIFT), wire);
    } else if (std::string(e.name) != "ALIAS") {
      // Plain IDs stay in 1 to 5772. ALIAS rows are exempt: their IDs are neither typed nor in
      // this range.
      EXPECT_GE(e.id, 1);
      EXPECT_LE(e.id, 5772);
    }
    if (std::string(e.name) == "ALIAS") {
      const DICT_ENTRY* sub = getdictbynumber(e.substitute);
      ASSERT_NE(sub, nullptr);
      // Not null is not enough: a typed substitute without a row would come back as a placeholder,
      // whose id is 0.
      EXPECT_EQ(sub->id, e.substitute) << "the substitute is an ordinary row";
      EXPECT_EQ(sub->type, &g_typetab[TYPE_EN_DOUBLE]);
      EXPECT_EQ(sub->is_array, 0);
    } else {
      EXPECT_EQ(e.substitute, 0);
    }
  }
  // The ALIAS rows do not add to this count, because their IDs fail IsTyped.
  EXPECT_EQ(typed, 16);
}

TEST(FieldTableTest, UnitTexts) {
  const std::set<std::string> expected_texts = {
      "V",       "A",           "eV",           "s",
      "seconds", "m",           "millimetres",  "mm",
      "Rads",    "mA",          "uA",           "radians",
      "amps",    "volts",       "Counts",       "d",
      "amu",     "nanoseconds", "microseconds", "milliseconds",
      "Flag",    "Secs",        "watts",        "degrees"};
  std::set<std::string> texts;
  std::set<int32_t> arrays_with_units;
  int rows_with_units = 0;
  for (const DICT_ENTRY& e : FieldTable()) {
    // ALIAS rows have "" as their unit, which would otherwise enter the set as a text of its own.
    if (e.units == nullptr || std::string(e.name) == "ALIAS") continue;
    texts.insert(e.units);
    ++rows_with_units;
    if (e.is_array) arrays_with_units.insert(e.id);
  }
  EXPECT_EQ(texts, expected_texts);
  EXPECT_EQ(rows_with_units, 185);
  // Units on array fields are the exception, so these rows are listed by ID. The extra parentheses
  // are needed because the preprocessor would split the macro's arguments at the commas inside the
  // braces.
  EXPECT_EQ(arrays_with_units, (std::set<int32_t>{5152, 5539, 5540, 5661, 5748}));

  const std::pair<int32_t, const char*> samples[] = {
      {7, "seconds"},        {24, "amu"},
      {40, "volts"},         {264, "mA"},
      {1031, "nanoseconds"}, {1035, "milliseconds"},
      {3062, "Rads"},        {3073, "Flag"},
      {3075, "Counts"},      {3079, "Secs"},
      {3115, "watts"},       {3182, "d"},
      {5104, "V"},           {0x20500ce6, "seconds"},
      {15, "millimetres"},   {21, nullptr},
      {3181, nullptr},
  };
  // A null sample states that the row has no unit, so 21 and 3181 guard against a unit being
  // filled in from a neighbouring row.
  for (const auto& [id, units] : samples) {
    const DICT_ENTRY* e = getdictbynumber(id);
    ASSERT_NE(e, nullptr) << id;
    EXPECT_EQ(Str(e->units), Str(units)) << id;
  }
}

TEST(TypeTableTest, BuiltInAndStructRows) {
  // Sizes in memory, by type position. Both long types take 4 bytes whatever the platform's own
  // long is, void takes none, and an OBJECT field is held as a pointer.
  const int built_in_sizes[] = {1, 2, 4, 4, 4, 8, 1, 2, 4, 4, 0, static_cast<int>(sizeof(OBJECT*))};
  for (int k = TYPE_EN_FIRST_BUILT_IN; k <= TYPE_EN_LAST_BUILT_IN; ++k) {
    EXPECT_EQ(g_typetab[k].kind, TYPE_KIND_BUILT_IN) << k;
    EXPECT_EQ(g_typetab[k].size, built_in_sizes[k]) << k;
    EXPECT_NE(g_typetab[k].xdr_proc, nullptr) << k;
  }
  EXPECT_EQ(g_typetab[TYPE_EN_OBJECT].xdr_proc, (xdrproc_t)xdr_OBJECT);
  // The long rows need their own procedures because their values are 32 bits wide even where the
  // platform's long is 64; LongCodecTest checks the effect.
  EXPECT_EQ(g_typetab[TYPE_EN_LONG].xdr_proc, (xdrproc_t)xdr_long32);
  EXPECT_EQ(g_typetab[TYPE_EN_UNSIGNED_LONG].xdr_proc, (xdrproc_t)xdr_u_long32);

  // Type position to size in memory and codec. The size is not the wire size: f_annotation takes
  // 88 bytes here but 84 encoded, and f_component 216 against 188.
  const std::map<int, std::pair<int, xdrproc_t>> structs = {
      {58, {88, (xdrproc_t)xdr_f_annotation}}, {59, {80, (xdrproc_t)xdr_f_region}},
      {61, {48, (xdrproc_t)xdr_f_comp_arg}},   {62, {216, (xdrproc_t)xdr_f_component}},
      {63, {144, (xdrproc_t)xdr_f_chamber}},   {64, {72, (xdrproc_t)xdr_f_rack}},
      {65, {24, (xdrproc_t)xdr_f_mag_entry}},  {71, {16, (xdrproc_t)xdr_f_tpair}},
  };
  int enums = 0;
  for (int k = TYPE_EN_LAST_BUILT_IN + 1; k < TYPE_TABLE_ROWS; ++k) {
    const TYPE_ENTRY& t = g_typetab[k];
    SCOPED_TRACE(k);
    auto s = structs.find(k);
    if (s != structs.end()) {
      EXPECT_EQ(t.kind, TYPE_KIND_STRUCT);
      EXPECT_EQ(t.size, s->second.first);
      EXPECT_EQ(t.xdr_proc, s->second.second);
      EXPECT_EQ(t.enum_count, 0);
      EXPECT_EQ(t.enum_table, nullptr);
    } else {
      ++enums;
      EXPECT_EQ(t.kind, TYPE_KIND_ENUM);
      EXPECT_EQ(t.size, 4);
      EXPECT_EQ(t.xdr_proc, (xdrproc_t)xdr_enum);
      EXPECT_GT(t.enum_count, 0);
    }
  }
  // With the 12 built-ins and the 8 structs this makes 159 type rows, the last at position 158.
  EXPECT_EQ(enums, 139);
}

// The enum rows' runs tile m_enumtab exactly, in type order.
TEST(EnumTableTest, RunsCoverTheValueTableInOrder) {
  auto values = EnumTable();
  EXPECT_EQ(values.size(), 847u);
  // Marks where the next run has to start. A gap, an overlap or a run out of type order moves it
  // away from that type's enum_table.
  const ENUM_ENTRY* next = values.data();
  for (int k = 0; k < TYPE_TABLE_ROWS; ++k) {
    const TYPE_ENTRY& t = g_typetab[k];
    if (t.kind != TYPE_KIND_ENUM) continue;
    EXPECT_EQ(t.enum_table, next) << "type " << k;
    next += t.enum_count;
  }
  // Catches values at the end of the table that belong to no type.
  EXPECT_EQ(next, values.data() + values.size());
  for (const ENUM_ENTRY& v : values) EXPECT_NE(v.name[0], '\0');
}

// Copies a type's run into pairs that gtest can compare and print. A type without enum values
// gives an empty list.
std::vector<std::pair<std::string, int32_t>> EnumRun(int type) {
  std::vector<std::pair<std::string, int32_t>> out;
  const TYPE_ENTRY& t = g_typetab[type];
  for (int i = 0; i < t.enum_count; ++i)
    out.emplace_back(t.enum_table[i].name, t.enum_table[i].value);
  return out;
}

// A value is not an index into its run. Type 12 starts at -1, so entry 4 has value 3; type 20 goes
// 0, 1, 2, 4; type 51 starts at 1. Code that finds a name must compare the stored values.
TEST(EnumTableTest, RunsWithUnusualValues) {
  auto technique = EnumRun(12);
  ASSERT_EQ(technique.size(), 11u);
  EXPECT_EQ(technique.front(), std::make_pair(std::string("F_T_UNSPECIFIED"), -1));
  EXPECT_EQ(technique[4], std::make_pair(std::string("F_XPS"), 3));
  EXPECT_EQ(technique.back(), std::make_pair(std::string("F_TECHNIQUE_LAST_IN_ENUM"), 9));

  using Values = std::vector<std::pair<std::string, int32_t>>;
  EXPECT_EQ(
      EnumRun(20),
      (Values{{"F_SIDE_TOP", 0}, {"F_SIDE_BOTTOM", 1}, {"F_SIDE_LEFT", 2}, {"F_SIDE_RIGHT", 4}}));
  EXPECT_EQ(EnumRun(158), (Values{{"F_NO_INFORMATION_FAILED", -1}, {"F_NO_INFORMATION_OK", 1}}));
  auto sequencing = EnumRun(51);
  ASSERT_EQ(sequencing.size(), 3u);
  EXPECT_EQ(sequencing.front(), std::make_pair(std::string("F_SPECTRUM_SEQUENCING"), 1));
  auto hardware = EnumRun(87);
  ASSERT_EQ(hardware.size(), 69u);
  EXPECT_EQ(hardware.back(), std::make_pair(std::string("F_MAX_NO_HARDWARE_OPTIONS"), 68));
  EXPECT_EQ(EnumRun(157).back(), std::make_pair(std::string("F_NO_HXCU_ION_GUN_ACTIONS"), 2));
}

// Names shown to people come from the type table's own column; enum names
// and values are found both ways within one type's run only.
TEST(EnumTableTest, PrintableTypeNamesAndEnumLookupsBothWays) {
  const char* const built_in[] = {"char",          "short",          "int",          "long",
                                  "float",         "double",         "unsigned char", "unsigned short",
                                  "unsigned int",  "unsigned long",  "void",         "OBJECT"};
  for (int k = TYPE_EN_FIRST_BUILT_IN; k <= TYPE_EN_LAST_BUILT_IN; ++k)
    EXPECT_STREQ(gettypename(&g_typetab[k]), built_in[k]) << k;
  // Enum and struct types give a generic word, so this text cannot tell one enum type from
  // another.
  EXPECT_STREQ(gettypename(&g_typetab[12]), "enum");
  EXPECT_STREQ(gettypename(&g_typetab[58]), "struct");
  EXPECT_EQ(gettypename(nullptr), nullptr);
  // The address one past the last row is valid to form but is not a row, so it must be turned away
  // without being read.
  EXPECT_EQ(gettypename(g_typetab + TYPE_TABLE_ROWS), nullptr);

  EXPECT_STREQ(getenumname(&g_typetab[12], 3), "F_XPS");
  EXPECT_STREQ(getenumname(&g_typetab[20], 4), "F_SIDE_RIGHT");
  EXPECT_EQ(getenumname(&g_typetab[20], 3), nullptr);  // a gap in the run
  EXPECT_EQ(getenumname(&g_typetab[TYPE_EN_INT], 3), nullptr);
  // Starts at a value the lookup does not produce, so that the 3 below must come from the call.
  int32_t value = 99;
  EXPECT_EQ(getenumvalue(&g_typetab[12], "F_XPS", &value), 0);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(getenumvalue(&g_typetab[12], "F_SIDE_TOP", &value), -1);  // another type's name
  EXPECT_EQ(getenumvalue(&g_typetab[12], "f_xps", &value), -1);
  EXPECT_EQ(getenumvalue(&g_typetab[12], nullptr, &value), -1);
  // The failed lookups above must leave the output untouched, so a caller can preset a default.
  EXPECT_EQ(value, 3);
}

// ---- Codecs ----

template <typename T>
std::vector<uint8_t> Encode(bool_t (*codec)(XDR*, T*), T value, bool_t* ok) {
  // The filler makes skipped bytes visible: padding that a codec leaves unwritten would show up as
  // 0xAA instead of zero. 512 bytes is ample for the largest form tested, 188 bytes.
  std::vector<uint8_t> buf(512, 0xAA);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), buf.size(), XDR_ENCODE);
  *ok = codec(&x, &value);
  // The position after encoding is the number of bytes produced, and it must be read before the
  // stream is destroyed.
  buf.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return buf;
}

// The bytes are taken by value because xdrmem_create wants a writable buffer, even for decoding.
// The stream ends exactly at their size, so truncated input makes the codec fail. On failure, *out
// may already be partly filled.
template <typename T>
bool_t Decode(bool_t (*codec)(XDR*, T*), std::vector<uint8_t> bytes, T* out) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(bytes.data()), bytes.size(), XDR_DECODE);
  bool_t ok = codec(&x, out);
  xdr_destroy(&x);
  return ok;
}

// XDR sends the high byte first. Widening to uint32_t before the shift matters: a byte promotes to
// int, and 0x80 << 24 does not fit a 32-bit int.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Reads the wire bytes by a member list ("i" int or enum, "d" double, "tN"
// N-byte text), independently of the codecs, and renders each member.
std::vector<std::string> ReadWire(const std::vector<uint8_t>& w, const std::string& schema) {
  std::vector<std::string> out;
  size_t at = 0;
  // The loop has no step of its own, because a member takes one character or, for text, a letter
  // and its digits.
  for (size_t i = 0; i < schema.size();) {
    char kind = schema[i++];
    if (kind == ' ') continue;
    if (kind == 'i') {
      // Too few bytes give a one-word list, which differs from the expected members and so fails
      // the comparison in the caller.
      if (at + 4 > w.size()) return {"short"};
      out.push_back(std::to_string(static_cast<int32_t>(Be32(&w[at]))));
      at += 4;
    } else if (kind == 'd') {
      if (at + 8 > w.size()) return {"short"};
      // A double travels as 8 bytes, high word first.
      uint64_t bits = (uint64_t{Be32(&w[at])} << 32) | Be32(&w[at + 4]);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      out.push_back(std::to_string(d));
      at += 8;
    } else if (kind == 't') {
      size_t n = 0;
      while (i < schema.size() && isdigit(static_cast<unsigned char>(schema[i])))
        n = n * 10 + (schema[i++] - '0');
      // Text is rounded up to whole 4-byte units: t3 takes 4 bytes and t16 takes 16.
      size_t padded = (n + 3) / 4 * 4;
      if (at + padded > w.size()) return {"short"};
      std::string text(reinterpret_cast<const char*>(&w[at]), n);
      // Text is cut at its first NUL. If the block has none, find returns npos and the full n
      // bytes are kept.
      out.push_back(text.substr(0, text.find('\0')));
      for (size_t p = at + n; p < at + padded; ++p)
        if (w[p] != 0) return {"nonzero padding"};
      at += padded;
    }
  }
  // Leftover bytes add an extra entry, so a codec that writes more than the schema lists does not
  // pass.
  if (at != w.size()) out.push_back("trailing bytes");
  return out;
}

// Both sides of a comparison are rendered this way, to six decimals, so 1.5 is "1.500000". Smaller
// differences do not show here; the memcmp in CheckStructCodec covers the exact bits.
std::string D(double d) { return std::to_string(d); }

// Encodes `value`, checks the wire against the member list and size, and
// decodes it back into a zeroed struct that must equal the original.
template <typename T>
void CheckStructCodec(bool_t (*codec)(XDR*, T*), const T& value, const std::string& schema,
                      const std::vector<std::string>& members, size_t wire_size) {
  bool_t ok = 0;
  std::vector<uint8_t> wire = Encode(codec, value, &ok);
  // ASSERT leaves this helper, not the calling test, so a test with several checks goes on to the
  // next one.
  ASSERT_TRUE(ok);
  EXPECT_EQ(wire.size(), wire_size);
  EXPECT_EQ(ReadWire(wire, schema), members);
  T back;
  // memcmp also compares padding bytes, which decoding does not set. Both this struct and the
  // caller's value must therefore start zeroed, the latter through Zeroed.
  std::memset(&back, 0, sizeof back);
  ASSERT_TRUE(Decode(codec, wire, &back));
  EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0);
  // Every member is needed: one byte short fails.
  wire.pop_back();
  // XDR reads in units of 4 bytes, so losing one byte makes the last unit unreadable.
  EXPECT_FALSE(Decode(codec, wire, &back));
}

template <typename T>
T Zeroed() {
  T v;
  std::memset(&v, 0, sizeof v);  // padding too, so decoded copies compare equal
  return v;
}

TEST(StructCodecTest, Annotation) {
  auto v = Zeroed<f_annotation>();
  v.d1 = 1.5, v.d2 = -2.25, v.i1 = 7;
  std::strcpy(v.text, "peak label");
  // 8 + 8 + 4 + 64 = 84 bytes on the wire.
  CheckStructCodec(xdr_f_annotation, v, "d d i t64", {D(1.5), D(-2.25), "7", "peak label"}, 84);
}

TEST(StructCodecTest, Region) {
  auto v = Zeroed<f_region>();
  v.i1 = 1, v.e1 = 2, v.d1 = 3, v.d2 = 4, v.d3 = 5, v.d4 = 6, v.e2 = 7, v.i2 = -8, v.d5 = 9.5;
  v.i3 = 10, v.i4 = 11;
  std::strcpy(v.name, "C 1s");
  // The schema follows wire order, in which the name comes second, not the order of the
  // assignments above. The numbers all differ, so two swapped members would be noticed.
  CheckStructCodec(xdr_f_region, v, "i t16 i d d d d i i d i i",
                   {"1", "C 1s", "2", D(3), D(4), D(5), D(6), "7", "-8", D(9.5), "10", "11"}, 80);
}

// The wire size is 16 + 16 + 3 * 4 + 3 * 8 = 68 bytes, plus three arguments of 4 + 4 * 8 + 4 = 40
// bytes, which gives 188.
TEST(StructCodecTest, ComponentWithThreeArguments) {
  auto v = Zeroed<f_component>();
  std::strcpy(v.name, "comp");
  std::strcpy(v.label, "fifteen chars!!");  // fills the block but for its NUL
  v.i1 = 1, v.i2 = 2, v.i3 = 3, v.d1 = 0.5, v.d2 = 0.25, v.d3 = 0.125;
  std::vector<std::string> members = {"comp", "fifteen chars!!", "1",     "2", "3",
                                      D(0.5), D(0.25),           D(0.125)};
  for (int a = 0; a < 3; ++a) {
    f_comp_arg& arg = v.args[a];
    // The values depend on a, so arguments decoded in the wrong order or repeated would not match.
    // The third one holds 20, 2.1 to 2.4 and -2.
    arg.e1 = 10 * a, arg.d1 = a + 0.1, arg.d2 = a + 0.2, arg.d3 = a + 0.3, arg.d4 = a + 0.4;
    arg.i1 = -a;
    for (auto m : {std::to_string(10 * a), D(a + 0.1), D(a + 0.2), D(a + 0.3), D(a + 0.4),
                   std::to_string(-a)})
      members.push_back(m);
  }
  CheckStructCodec(xdr_f_component, v, "t16 t16 i i i d d d idddd i idddd i idddd i", members, 188);
  // The argument on its own has the same wire form as each of the three.
  CheckStructCodec(xdr_f_comp_arg, v.args[2], "i d d d d i",
                   {"20", D(2.1), D(2.2), D(2.3), D(2.4), "-2"}, 40);
}

TEST(StructCodecTest, ChamberAndRack) {
  auto c = Zeroed<f_chamber>();
  c.i1 = 1, c.e1 = 2, c.i2 = 3, c.e2 = 4;
  std::strcpy(c.text1, "STC");
  std::strcpy(c.text2, "SAC");
  // Two groups of 4 + 4 + 64 bytes make 144. Different values in the two groups show up a codec
  // that handles one of them twice.
  CheckStructCodec(xdr_f_chamber, c, "i i t64 i i t64", {"1", "2", "STC", "3", "4", "SAC"}, 144);

  auto r = Zeroed<f_rack>();
  r.e1 = 1, r.i1 = 99;
  std::strcpy(r.text, "rack");
  // The text sits between the two integers on the wire.
  CheckStructCodec(xdr_f_rack, r, "i t64 i", {"1", "rack", "99"}, 72);
}

TEST(StructCodecTest, TransmissionPair) {
  auto v = Zeroed<f_tpair>();
  v.d1 = 100.0, v.d2 = 0.75;
  CheckStructCodec(xdr_f_tpair, v, "d d", {D(100.0), D(0.75)}, 16);
}

// The 3-byte text is followed by one zero byte on the wire.
TEST(StructCodecTest, MagEntryPadsItsThreeByteText) {
  auto v = Zeroed<f_mag_entry>();
  v.i1 = 0x01020304, v.d1 = 1.0;
  // The text fills its 3 bytes with no room for a NUL, so strcpy would write one byte too many.
  // Readers must not treat it as a C string.
  std::memcpy(v.text, "abc", 3);
  bool_t ok = 0;
  std::vector<uint8_t> wire = Encode(xdr_f_mag_entry, v, &ok);
  ASSERT_TRUE(ok);
  // 4 bytes of int, 8 of double (1.0 is 3f f0 and six zeros), 3 of text and 1 of padding make 16.
  const std::vector<uint8_t> expected = {0x01, 0x02, 0x03, 0x04, 0x3f, 0xf0, 0,   0,
                                         0,    0,    0,    0,    'a',  'b',  'c', 0};
  EXPECT_EQ(wire, expected);
  auto back = Zeroed<f_mag_entry>();
  ASSERT_TRUE(Decode(xdr_f_mag_entry, wire, &back));
  EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0);
}

TEST(StructCodecTest, DecodeStopsAtTheFirstFailingMember) {
  // Only the int and half of the double are there.
  const std::vector<uint8_t> wire = {0, 0, 0, 5, 0x3f, 0xf0, 0, 0};
  auto v = Zeroed<f_mag_entry>();
  std::memcpy(v.text, "xyz", 3);
  EXPECT_FALSE(Decode(xdr_f_mag_entry, wire, &v));
  // A failed decode does not restore the struct: the int was read before the double ran out of
  // bytes. Callers must discard the contents when the result is false.
  EXPECT_EQ(v.i1, 5);
  EXPECT_EQ(std::memcmp(v.text, "xyz", 3), 0) << "later members are not attempted";
}

// The long rows keep 32-bit values: the procedures must neither read nor
// write beyond them, and use the 4-byte wire unit.
TEST(LongCodecTest, ThirtyTwoBitValuesThroughFourByteUnits) {
  struct Case {
    uint32_t bits;
    std::vector<uint8_t> wire;
  };
  // The values straddle the sign bit, where a detour through a wider long could sign-extend or be
  // rejected as out of range.
  const Case cases[] = {
      {0x00000000u, {0, 0, 0, 0}},
      {0x7FFFFFFFu, {0x7f, 0xff, 0xff, 0xff}},
      {0x80000000u, {0x80, 0, 0, 0}},
      {0xFFFFFFFFu, {0xff, 0xff, 0xff, 0xff}},
      {0x12345678u, {0x12, 0x34, 0x56, 0x78}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bits);
    bool_t ok = 0;
    // The cast is required: T is deduced from both the codec and the value, and the two must
    // agree.
    EXPECT_EQ(Encode(xdr_long32, static_cast<int32_t>(c.bits), &ok), c.wire);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Encode(xdr_u_long32, c.bits, &ok), c.wire);
    EXPECT_TRUE(ok);

    // The neighbours hold -1, so a procedure that stored 8 bytes through the pointer would change
    // one of them.
    struct Guarded {
      int32_t before, value, after;
    } s = {-1, 0, -1}, u = {-1, 0, -1};
    ASSERT_TRUE(Decode(xdr_long32, c.wire, &s.value));
    EXPECT_EQ(s.value, static_cast<int32_t>(c.bits));
    ASSERT_TRUE(Decode(xdr_u_long32, c.wire, reinterpret_cast<uint32_t*>(&u.value)));
    EXPECT_EQ(static_cast<uint32_t>(u.value), c.bits);
    EXPECT_EQ(s.before, -1);
    EXPECT_EQ(s.after, -1);
    EXPECT_EQ(u.before, -1);
    EXPECT_EQ(u.after, -1);
  }
  int32_t v = 0;
  // Three bytes are less than one unit, so nothing can be decoded.
  EXPECT_FALSE(Decode(xdr_long32, {0, 0, 1}, &v));
}

}  // namespace
