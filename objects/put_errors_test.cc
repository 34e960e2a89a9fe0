// Why a typed put refused a field: every refusal leaves its own code in
// dataset_errno (never an earlier call's), dataset_perror turns it into its
// text, and what the puts accepted before is still accepted.
#include <dset/dataset.h>
#include <dset/field_ids.h>
#include <dset/obj_dump.h>
#include <dset/obj_utils.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Rows of the dictionary used below, by the kinds of value they take.
constexpr int32_t kTechnique = AID_technique;         // enum
constexpr int32_t kDouble = AID_spectrum_start;       // double
constexpr int32_t kInt = FID_no_abscissa_values;      // int
constexpr int32_t kFloatArray = FID_ordinate_values;  // float[]
constexpr int32_t kText = AID_region_name;            // char[]
constexpr int32_t kStructArray = FID_regions;         // f_region[]
constexpr int32_t kObjectArray = FID_position_table;  // OBJECT[]
constexpr int32_t kObject = FID_multipoint;           // OBJECT
constexpr int32_t kAlias = ALIAS_AID_ss_xgun_anode_ht_voltage_limit;  // ALIAS (char) of a double
constexpr int32_t kNoEntry = 19;                      // a small ID without a row
// A typed ID without a row: a placeholder for a double scalar.
constexpr int32_t kPlaceholderDouble = UNKNOWN_DOUBLE_FIELD | 1;

// A code no put sets, left in dataset_errno before each call.
constexpr int kStale = DS_RANGE;

struct Refusal {
  const char *name;
  std::function<int(OBJECT *)> put;
  int code;
  const char *text;
};

TEST(PutErrors, EachRefusalSetsItsOwnReason) {
  static const float kFloats[] = {1.0f, 2.0f};
  static const double kDoubles[] = {1.0, 2.0};
  const Refusal cases[] = {
      {"no dictionary row", [](OBJECT *o) { return obj_put_double(o, kNoEntry, 1.0); },
       DS_UNKNOWN_FIELD, "unknown field ID"},
      {"placeholder of an unknown typed ID",
       [](OBJECT *o) { return obj_put_double(o, kPlaceholderDouble, 1.0); }, DS_UNKNOWN_FIELD,
       "unknown field ID"},
      {"int into a double", [](OBJECT *o) { return obj_put_int(o, kDouble, 1); }, DS_WRONG_TYPE,
       "wrong type for the field"},
      {"int into an enum", [](OBJECT *o) { return obj_put_int(o, kTechnique, 3); }, DS_WRONG_TYPE,
       "wrong type for the field"},
      {"double array into a float array",
       [](OBJECT *o) { return obj_dupe_put_double_array(o, kFloatArray, 2, kDoubles); },
       DS_WRONG_TYPE, "wrong type for the field"},
      {"copy of an OBJECT array",
       [](OBJECT *o) {
         OBJECT *element = nullptr;
         return obj_dupe_put_array(o, kObjectArray, 1, sizeof element, &element, TYPE_EN_OBJECT);
       },
       DS_WRONG_TYPE, "wrong type for the field"},
      {"scalar into an array field", [](OBJECT *o) { return obj_put_float(o, kFloatArray, 1.0f); },
       DS_ARRAY_MISMATCH, "scalar and array mismatch for the field"},
      {"array into a scalar field",
       [](OBJECT *o) { return obj_dupe_put_float_array(o, kDouble, 2, kFloats); },
       DS_ARRAY_MISMATCH, "scalar and array mismatch for the field"},
      {"ALIAS row", [](OBJECT *o) { return obj_put_char(o, kAlias, 'a'); }, DS_ALIAS_FIELD,
       "ALIAS field cannot be stored"},
      {"structure row",
       [](OBJECT *o) {
         char bytes[64] = {};
         return obj_dupe_put_array(o, kStructArray, 1, sizeof bytes, bytes, OBJ_TYPE_CODE_ANY);
       },
       DS_STRUCT_FIELD, "structure field cannot be stored"},
      {"copying put of no elements",
       [](OBJECT *o) { return obj_dupe_put_float_array(o, kFloatArray, 0, kFloats); }, DS_BAD_SIZE,
       "bad count or element size for the field"},
      {"negative count",
       [](OBJECT *o) {
         float block[1] = {};
         return obj_put_float_array(o, kFloatArray, -1, block);
       },
       DS_BAD_SIZE, "bad count or element size for the field"},
      {"element size unlike the type's",
       [](OBJECT *o) { return obj_dupe_put_array(o, kFloatArray, 2, 8, kDoubles, TYPE_EN_FLOAT); },
       DS_BAD_SIZE, "bad count or element size for the field"},
      {"null text", [](OBJECT *o) { return obj_dupe_put_string(o, kText, nullptr); }, DS_NULL_VALUE,
       "missing value"},
      {"null array block", [](OBJECT *o) { return obj_put_float_array(o, kFloatArray, 2, nullptr); },
       DS_NULL_VALUE, "missing value"},
      {"null scalar value",
       [](OBJECT *o) { return obj_put_scalar(o, kDouble, nullptr, TYPE_EN_DOUBLE, 0); },
       DS_NULL_VALUE, "missing value"},
      {"null OBJECT", [](OBJECT *o) { return obj_put_OBJECT(o, kObject, nullptr); }, DS_NULL_VALUE,
       "missing value"},
      {"null element of an OBJECT array",
       [](OBJECT *o) {
         auto **block = static_cast<OBJECT **>(std::calloc(1, sizeof(OBJECT *)));
         const int result = obj_put_OBJECT_array(o, kObjectArray, 1, block);
         std::free(block);  // refused, so still ours
         return result;
       },
       DS_NULL_VALUE, "missing value"},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.name);
    OBJECT *object = obj_create();
    ASSERT_NE(object, nullptr);
    dataset_errno = kStale;
    EXPECT_EQ(c.put(object), -1);
    EXPECT_EQ(dataset_errno, c.code);
    EXPECT_EQ(std::string(dataset_perror("put")), std::string("put: ") + c.text);
    EXPECT_FALSE(obj_has_at_least_one_field(object));
    obj_destroy(object);
  }
}

// Even the generic put with unknown fields allowed (the merges' put) never
// stores a structure row.
TEST(PutErrors, StructureRowRefusedWithUnknownFieldsAllowed) {
  OBJECT *object = obj_create();
  void *block = std::malloc(1);
  dataset_errno = kStale;
  EXPECT_EQ(obj_put_array(object, kStructArray, 0, block, OBJ_TYPE_CODE_ANY, 1), -1);
  EXPECT_EQ(dataset_errno, DS_STRUCT_FIELD);
  std::free(block);
  obj_destroy(object);
}

TEST(PutErrors, AcceptedPutsLeaveTheCodeAlone) {
  OBJECT *object = obj_create();
  dataset_errno = kStale;
  EXPECT_EQ(obj_put_double(object, kDouble, 1100.0), 0);
  EXPECT_EQ(obj_dupe_put_string(object, kText, ""), 0);
  const double value = 1.5;
  EXPECT_EQ(obj_put_scalar(object, kPlaceholderDouble, &value, TYPE_EN_DOUBLE, 1), 0);
  EXPECT_EQ(dataset_errno, kStale);
  obj_destroy(object);
}

// Newer instruments write enum values this dictionary has no name for: they
// are stored, read back, and the dump shows them as numbers.
TEST(PutErrors, EnumValueWithoutANameIsStored) {
  OBJECT *object = obj_create();
  dataset_errno = kStale;
  ASSERT_EQ(obj_put_enum(object, kTechnique, 9999), 0);
  EXPECT_EQ(dataset_errno, kStale);
  int32_t back = 0;
  ASSERT_EQ(obj_get_enum(object, kTechnique, &back), 0);
  EXPECT_EQ(back, 9999);

  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(obj_dump(object, dump_fprintf, stream, nullptr, 0), 0);
  std::fclose(stream);
  EXPECT_NE(std::string(text).find("= 9999"), std::string::npos) << text;
  std::free(text);
  obj_destroy(object);
}

}  // namespace
