// Tests of <dset/field_ids.h>: its constants agree with the tables in C and
// C++, the copy the build uses is the one the tables give, and the naming
// rule for enum value names that several types share.

#include <dset/fields.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "fields/field_ids_c_check.h"
#include "fields/fields_int.h"
#include "fields/gen/field_ids_text.h"

namespace {

using dset::fields::EnumTable;
using dset::fields::FieldTable;
using dset::fields::PlaceholderTable;
namespace gen = dset::fields_gen;

TEST(FieldIdsHeaderTest, FieldConstantsInCAreTheRowIDs) {
  auto rows = FieldTable();
  ASSERT_EQ(c_field_id_count, static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const DICT_ENTRY& row = rows[i];
    std::string expected = row.name;
    if (row.substitute != 0) expected = "ALIAS_" + std::string(getdictbynumber(row.substitute)->name);
    EXPECT_EQ(c_field_ids[i].name, expected) << "row " << i;
    EXPECT_EQ(c_field_ids[i].value, row.id) << expected;
  }
  // And as C++ sees them.
  EXPECT_EQ(AID_technique, 1);
  EXPECT_EQ(CID_hxcu_pah_igun_ar_mode_operating_settings, 0x30b01690);
  EXPECT_EQ(ALIAS_AID_ss_xgun_anode_ht_voltage_limit, 0x2050ce1);
  EXPECT_EQ(getdictbynumber(ALIAS_AID_ss_xgun_anode_ht_voltage_limit)->substitute,
            AID_ss_xgun_anode_ht_voltage_limit);
}

TEST(FieldIdsHeaderTest, EnumConstantsInCAreTheTableValues) {
  auto values = EnumTable();
  ASSERT_EQ(c_enum_value_count, static_cast<int>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_STREQ(c_enum_values[i].name, values[i].name) << i;
    EXPECT_EQ(c_enum_values[i].value, values[i].value) << values[i].name;
  }
  EXPECT_EQ(F_T_UNSPECIFIED, -1);
  EXPECT_EQ(F_XPS, 3);
  EXPECT_EQ(F_SIDE_RIGHT, 4);
}

// Each placeholder constant, with any low bits that name no row, is
// answered with its own placeholder.
TEST(FieldIdsHeaderTest, PlaceholderConstantsSelectTheirPlaceholders) {
  auto placeholders = PlaceholderTable();
  ASSERT_EQ(c_placeholder_id_count, static_cast<int>(placeholders.size()));
  for (int i = 0; i < c_placeholder_id_count; ++i) {
    int32_t base = c_placeholder_ids[i].value;
    SCOPED_TRACE(c_placeholder_ids[i].name);
    for (int32_t low : {0, 1, 0xFFFFF}) EXPECT_EQ(getdictbynumber(base | low), &placeholders[i]);
  }
  EXPECT_EQ(UNKNOWN_DOUBLE_FIELD, 0x20500000);
  EXPECT_EQ(UNKNOWN_OBJECT_ARRAY_FIELD, 0x30b00000);
}

// The header the build compiles against is the one the tables give now.
TEST(FieldIdsHeaderTest, BuildCopyMatchesTheTables) {
  std::ifstream in(DSET_BINARY_DIR "/include/dset/field_ids.h", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  std::string expected = gen::FieldIdsHeader(gen::TableFieldRows(), gen::TableEnumValues(),
                                             gen::TableBuiltInNames(), &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(text.str(), expected);
}

// Declared names of a generated text, one per "  NAME = value," line.
std::multiset<std::string> DeclaredNames(const std::string& text) {
  std::multiset<std::string> names;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find(" = ");
    if (line.rfind("  ", 0) == 0 && line[2] != '/' && eq != std::string::npos)
      names.insert(line.substr(2, eq - 2));
  }
  return names;
}

TEST(FieldIdsNamingTest, SharedEnumNamesAreDeclaredOnceOrQualified) {
  const std::vector<gen::FieldIdRow> fields = {
      {1, 0, "AID_a", "E12", ""},
      {2, 0, "F_TAKEN", "int", ""},
      {3, 0, "ALIAS", "char", "AID_a"},
  };
  const std::vector<gen::EnumValueRow> values = {
      {"E12", "F_SAME", 0},  {"E12", "F_SPLIT", 1}, {"E12", "F_TAKEN", 2}, {"E12", "F_ONLY", 3},
      {"E13", "F_SAME", 0},  {"E13", "F_SPLIT", 7}, {"E14", "F_SAME", 0},
  };
  std::string error;
  std::string text = gen::FieldIdsHeader(fields, values, {"char", "int"}, &error);
  ASSERT_EQ(error, "");
  const std::multiset<std::string> expected = {
      "AID_a",         "F_TAKEN",       "ALIAS_AID_a",       "UNKNOWN_CHAR_FIELD",
      "UNKNOWN_INT_FIELD", "UNKNOWN_CHAR_ARRAY_FIELD", "UNKNOWN_INT_ARRAY_FIELD",
      "F_SAME",        "F_SPLIT_E12",   "F_SPLIT_E13",       "F_TAKEN_E12",
      "F_ONLY",
  };
  EXPECT_EQ(DeclaredNames(text), expected) << text;
  EXPECT_NE(text.find("F_SPLIT_E13 = 7,"), std::string::npos);
  EXPECT_NE(text.find("ALIAS_AID_a = 3,"), std::string::npos);
  // E14 has nothing left to declare: no empty enum, which C refuses.
  EXPECT_EQ(text.find("enum dset_E14"), std::string::npos);
  EXPECT_NE(text.find("/* F_SAME (declared above, same value) = 0 */"), std::string::npos);
}

// Every ID is written as a C int constant: decimal below the typed range,
// hexadecimal from there, and an ID above INT32_MAX as the int32 value the
// table holds (no unsigned literal, which a C enum would refuse).
TEST(FieldIdsNamingTest, IDLiteralsAreIntConstants) {
  struct Case {
    int32_t id;
    const char* literal;
  };
  const Case cases[] = {
      {1, "1"},
      {5772, "5772"},
      {0xFFFFFF, "16777215"},
      {0x1000000, "0x1000000"},
      {0x30b01690, "0x30b01690"},
      {INT32_MAX, "0x7fffffff"},
      {-1, "-1"},
      {static_cast<int32_t>(0x80000001u), "-2147483647"},
      {INT32_MIN, "(-2147483647 - 1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(gen::CLiteral(c.id), c.literal) << c.id;
}

TEST(FieldIdsNamingTest, ANameClashLeftAfterQualifyingIsAnError) {
  struct Case {
    const char* what;
    std::vector<gen::FieldIdRow> fields;
    std::vector<gen::EnumValueRow> values;
  };
  const Case cases[] = {
      {"two fields", {{1, 0, "AID_a", "int", ""}, {2, 0, "AID_a", "int", ""}}, {}},
      {"field and placeholder", {{1, 0, "UNKNOWN_INT_FIELD", "int", ""}}, {}},
      {"qualified enum and field",
       {{1, 0, "F_X_E12", "int", ""}},
       {{"E12", "F_X", 0}, {"E13", "F_X", 1}}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(gen::FieldIdsHeader(c.fields, c.values, {"char", "int"}, &error), "") << c.what;
    EXPECT_NE(error, "") << c.what;
  }
}

}  // namespace
