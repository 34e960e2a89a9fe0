// Typed field access: the dictionary check, puts and gets of every shape,
// ownership of adopted blocks and OBJECTs, and the string helpers. Leaks and
// double frees show up in the sanitizer build.
#include <dset/obj_utils.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Rows of the dictionary used below.
constexpr int32_t kTechnique = AID_technique;  // enum
constexpr int32_t kScanType = AID_scan_type;  // another enum
constexpr int32_t kDouble = AID_spectrum_start;  // double
constexpr int32_t kText = FID_abscissa_label;  // char[]
constexpr int32_t kInt = FID_no_abscissa_values;  // int
constexpr int32_t kDoubleArray = FID_abscissa_values;  // double[]
constexpr int32_t kFloatArray = FID_ordinate_values;  // float[]
constexpr int32_t kIntArray = FID_map_counts;  // int[]
constexpr int32_t kFloat = FID_min_intensity;  // float
constexpr int32_t kRegionName = AID_region_name;  // char[]
// The struct rows here and in kStruct are known to the dictionary, so the type check finds them,
// yet no put stores them. They serve to tell the dictionary check from the further refusals that a
// put adds.
constexpr int32_t kStructArray = FID_regions;  // f_region[]
constexpr int32_t kObjectArray = FID_position_table;  // OBJECT[]
constexpr int32_t kUcharArray = FID_colour_array;  // unsigned char[]
constexpr int32_t kObject = FID_multipoint;  // OBJECT
constexpr int32_t kVoid = FID_aborted;  // void
constexpr int32_t kStruct = IID_stc_chamber;  // f_chamber
constexpr int32_t kEnumArray = CID_techniques_available;  // enum[]
constexpr int32_t kUintArray = CID_hxcu_private_info;  // unsigned int[]
constexpr int32_t kUchar = CID_pixelink_v3_red_gain;  // unsigned char
// The pair covers both sides of one rule: a put under the ALIAS ID is refused, while the same
// quantity put under its substitute is accepted.
constexpr int32_t kAlias = ALIAS_AID_ss_xgun_anode_ht_voltage_limit;     // ALIAS (char) of the double below
constexpr int32_t kAliased = AID_ss_xgun_anode_ht_voltage_limit;  // the ALIAS's substitute, double
constexpr int32_t kNoEntry = 19;

// Typed IDs without a row: placeholders of the type in bits 23-20.
constexpr int32_t Placeholder(int type, bool array) {
  // The bits are joined as unsigned values and converted at the end. For an array of type 3 the
  // parts below the mark are 0x10000000, 0x00300000 and 1, together 0x10300001. The low 1 is just
  // an arbitrary number within the type.
  return static_cast<int32_t>(TYPED_ID_MARK | (array ? 0x10000000u : 0u) |
                              (static_cast<uint32_t>(type) << 20) | 0x00001u);
}

// Lists the field IDs in stored order, so one comparison checks which fields exist, how they are
// sorted and that none is there twice.
std::vector<int32_t> Ids(const OBJECT* o) {
  std::vector<int32_t> ids;
  // The fields form a ring whose head is o->fields. The head is no FIELD, so the walk starts
  // behind it and stops on meeting it again; an empty OBJECT gives an empty list at once.
  for (void* e = Q_Next(o->fields); e != o->fields; e = Q_Next(e))
    ids.push_back(static_cast<FIELD*>(e)->id);
  return ids;
}

// Makes a heap block that an array put can adopt. It comes from malloc because the field later
// releases it with free. After an accepted put the block belongs to the OBJECT; after a refused
// one the test must still free it.
template <typename T>
T* Block(std::initializer_list<T> values) {
  // At least one byte is requested, so an empty list does not depend on what malloc(0) returns. A
  // null block would be refused by obj_put_array and hide the case of a zero count.
  auto* block = static_cast<T*>(std::malloc(std::max<size_t>(1, values.size() * sizeof(T))));
  std::copy(values.begin(), values.end(), block);
  return block;
}

// An OBJECT holding int field kInt with `v`, to tell OBJECTs apart.
OBJECT* Tagged(int32_t v) {
  OBJECT* o = obj_create();
  // EXPECT is used because the fatal ASSERT macros work only in functions returning void, and this
  // one returns the OBJECT.
  EXPECT_EQ(obj_put_int(o, kInt, v), 0);
  return o;
}

// Reads the mark back. Starting from -1 makes a failed get differ from the tags 0 to 5 used below.
// Calling it on an OBJECT that was already destroyed would be a use after free, so it doubles as a
// check that the OBJECT is still alive.
int32_t Tag(OBJECT* o) {
  int32_t v = -1;
  EXPECT_EQ(obj_get_int(o, kInt, &v), 0);
  return v;
}

// Ties an OBJECT to the scope of a test. The destructor also runs when an ASSERT leaves the test
// early, and it releases whatever the fields own, so a test must not free a block or nested OBJECT
// that a put has accepted.
struct Owned {
  OBJECT* o = obj_create();
  ~Owned() { EXPECT_EQ(obj_destroy(o), 0); }
};

// Checks the dictionary lookup alone, with no OBJECT involved. Each row gives an ID, a type code
// and the wanted shape. A row is found when the shape agrees and the code is the any-type code,
// the enum code on an enum row, or the built-in code of exactly that type; similar types such as
// int and enum do not stand in for each other.
TEST(TypeCheck, AcceptsByTypeCodeAndShape) {
  struct Case {
    int32_t id;
    int code;
    int want_array;
    bool found;
  } const cases[] = {
      {kDouble, TYPE_EN_DOUBLE, 0, true},
      {kDouble, TYPE_EN_FLOAT, 0, false},
      {kDouble, TYPE_EN_DOUBLE, 1, false},
      {kDouble, OBJ_TYPE_CODE_ANY, 0, true},
      {kDouble, OBJ_TYPE_CODE_ENUM, 0, false},
      {kDouble, 13, 0, false},
      {kDouble, -2, 0, false},
      {kTechnique, OBJ_TYPE_CODE_ENUM, 0, true},
      {kScanType, OBJ_TYPE_CODE_ENUM, 0, true},
      {kTechnique, TYPE_EN_INT, 0, false},
      {kInt, OBJ_TYPE_CODE_ENUM, 0, false},
      {kText, TYPE_EN_CHAR, 1, true},
      {kText, TYPE_EN_CHAR, 7, true},  // any non-zero flag asks for an array
      {kText, TYPE_EN_UNSIGNED_CHAR, 1, false},
      {kText, TYPE_EN_CHAR, 0, false},
      {kObjectArray, TYPE_EN_OBJECT, 1, true},
      {kObject, TYPE_EN_OBJECT, 0, true},
      {kVoid, TYPE_EN_VOID, 0, true},
      {kStruct, OBJ_TYPE_CODE_ANY, 0, true},  // structs are the puts' business
      {Placeholder(TYPE_EN_SHORT, false), TYPE_EN_SHORT, 0, true},
      {Placeholder(TYPE_EN_SHORT, false), TYPE_EN_UNSIGNED_SHORT, 0, false},
      {Placeholder(TYPE_EN_LONG, true), TYPE_EN_LONG, 1, true},
      {Placeholder(TYPE_EN_LONG, true), TYPE_EN_LONG, 0, false},
      {kNoEntry, OBJ_TYPE_CODE_ANY, 0, false},
      {kNoEntry, OBJ_TYPE_CODE_ANY, 1, false},
  };
  for (const Case& c : cases) {
    const DICT_ENTRY* e = getdictbynumber_with_type_checking(c.id, c.code, c.want_array);
    EXPECT_EQ(e != nullptr, c.found)
        << "id " << c.id << " code " << c.code << " array " << c.want_array;
    // An accepted lookup must return the very row that the plain lookup gives, because the check
    // filters rows and does not copy or translate them. Refused rows have no pointer to compare.
    if (e != nullptr) {
      EXPECT_EQ(e, getdictbynumber(c.id));
    }
  }
}

// Each row tries one put on an empty OBJECT. A refused put must leave the
// OBJECT empty; the caller keeps what it offered, so rows free it then.
TEST(TypedPut, RefusalsByTypeAndShape) {
  // A row holds its put as a function, so typed, generic, copying and adopting puts with different
  // argument lists can share one loop and one set of expectations.
  struct Case {
    const char* what;
    std::function<int(OBJECT*)> put;
    bool accepted;
  };
  // The copying puts read from this array and leave it alone, so several rows can share it. The
  // lambdas refer to it by reference, which holds because they run before the test returns.
  const int32_t ints[] = {1, 2, 3};
  const Case cases[] = {
      {"int into double", [](OBJECT* o) { return obj_put_int(o, kDouble, 1); }, false},
      {"float into double", [](OBJECT* o) { return obj_put_float(o, kDouble, 1); }, false},
      {"double into double", [](OBJECT* o) { return obj_put_double(o, kDouble, 1); }, true},
      {"int into enum", [](OBJECT* o) { return obj_put_int(o, kTechnique, 1); }, false},
      {"enum into enum", [](OBJECT* o) { return obj_put_enum(o, kTechnique, 1); }, true},
      {"enum into other enum", [](OBJECT* o) { return obj_put_enum(o, kScanType, 1); }, true},
      {"enum into int", [](OBJECT* o) { return obj_put_enum(o, kInt, 1); }, false},
      {"unsigned char", [](OBJECT* o) { return obj_put_unsigned_char(o, kUchar, 1); }, true},
      {"char into unsigned char", [](OBJECT* o) { return obj_put_char(o, kUchar, 1); }, false},
      {"scalar into array", [](OBJECT* o) { return obj_put_double(o, kDoubleArray, 1); }, false},
      {"array into scalar", [&](OBJECT* o) { return obj_dupe_put_int_array(o, kInt, 3, ints); },
       false},
      {"int array", [&](OBJECT* o) { return obj_dupe_put_int_array(o, kIntArray, 3, ints); }, true},
      {"enum array into int array",
       [&](OBJECT* o) { return obj_dupe_put_enum_array(o, kIntArray, 3, ints); }, false},
      {"enum array", [&](OBJECT* o) { return obj_dupe_put_enum_array(o, kEnumArray, 3, ints); },
       true},
      {"copying put of 0", [&](OBJECT* o) { return obj_dupe_put_int_array(o, kIntArray, 0, ints); },
       false},
      {"copying put of null",
       [](OBJECT* o) { return obj_dupe_put_int_array(o, kIntArray, 1, nullptr); }, false},
      {"copying put with another stride",
       [&](OBJECT* o) { return obj_dupe_put_array(o, kIntArray, 1, 8, ints, TYPE_EN_INT); }, false},
      {"array put of 0",
       [](OBJECT* o) {
         // Zero is a legal count for an adopting put, which refuses only negative ones, whereas
         // the copying put above needs at least one element.
         int32_t* b = Block<int32_t>({});
         int r = obj_put_int_array(o, kIntArray, 0, b);
         if (r != 0) std::free(b);
         return r;
       },
       true},
      {"array put of -1",
       [](OBJECT* o) {
         // The negative count is refused before the block is looked at, so ownership has not moved
         // and the row frees the block itself.
         int32_t* b = Block<int32_t>({1});
         int r = obj_put_int_array(o, kIntArray, -1, b);
         if (r != 0) std::free(b);
         return r;
       },
       false},
      {"array put of null", [](OBJECT* o) { return obj_put_int_array(o, kIntArray, 1, nullptr); },
       false},
      {"void", [](OBJECT* o) { return obj_put_void(o, kVoid); }, true},
      {"void into double", [](OBJECT* o) { return obj_put_void(o, kDouble); }, false},
      {"null OBJECT", [](OBJECT* o) { return obj_put_OBJECT(o, kObject, nullptr); }, false},
      {"OBJECT into double",
       [](OBJECT* o) {
         // The type check fails before anything is stored, so the nested OBJECT still belongs to
         // the row, which has to destroy it.
         OBJECT* n = obj_create();
         int r = obj_put_OBJECT(o, kDouble, n);
         if (r != 0) obj_destroy(n);
         return r;
       },
       false},
      {"OBJECT array with a null element",
       [](OBJECT* o) {
         // The put looks at each element before it touches the OBJECT and stops at the null in
         // position 1. Nothing was adopted, so the row releases the block, passing a count of 1 to
         // cover just the one real OBJECT in it.
         auto** b = Block<OBJECT*>({obj_create(), nullptr});
         int r = obj_put_OBJECT_array(o, kObjectArray, 2, b);
         if (r != 0) free_array_of_objects(b, 1);
         return r;
       },
       false},
      {"type code 13",
       [](OBJECT* o) {
         // The last argument allows unknown IDs, but it lifts only the refusal of placeholders. A
         // type code that does not match the row is still refused.
         double d = 1;
         return obj_put_scalar(o, kDouble, &d, 13, 1);
       },
       false},
      {"ALIAS", [](OBJECT* o) { return obj_put_char(o, kAlias, 'a'); }, false},
      {"ALIAS, generic",
       [](OBJECT* o) {
         // The any-type code gets past the type check and the flag allows unknown IDs, so the
         // refusal has to come from the row having a substitute.
         char c = 'a';
         return obj_put_scalar(o, kAlias, &c, OBJ_TYPE_CODE_ANY, 1);
       },
       false},
      {"ALIAS's substitute", [](OBJECT* o) { return obj_put_double(o, kAliased, 1); }, true},
      {"struct scalar",
       [](OBJECT* o) {
         // With the any-type code the shape and type checks both pass. What refuses the put is the
         // later test for struct types, and the flag for unknown IDs does not get round it.
         f_chamber c{};
         return obj_put_scalar(o, kStruct, &c, OBJ_TYPE_CODE_ANY, 1);
       },
       false},
      {"struct array",
       [](OBJECT* o) {
         // The array form meets the same struct test. The block is refused whole, so it is freed
         // here.
         auto* b = static_cast<f_region*>(std::calloc(1, sizeof(f_region)));
         int r = obj_put_array(o, kStructArray, 1, b, OBJ_TYPE_CODE_ANY, 1);
         if (r != 0) std::free(b);
         return r;
       },
       false},
      {"short placeholder", [](OBJECT* o) { return obj_put_short(o, Placeholder(1, false), 1); },
       false},
      {"long placeholder", [](OBJECT* o) { return obj_put_long(o, Placeholder(3, false), 1); },
       false},
      {"unsigned long placeholder array",
       [](OBJECT* o) {
         // The copying put takes no flag for unknown IDs and checks as if it were 0, so a
         // placeholder is refused before a copy is allocated.
         const uint32_t v[] = {1};
         return obj_dupe_put_unsigned_long_array(o, Placeholder(9, true), 1, v);
       },
       false},
      {"OBJECT placeholder",
       [](OBJECT* o) {
         OBJECT* n = obj_create();
         int r = obj_put_OBJECT(o, Placeholder(TYPE_EN_OBJECT, false), n);
         if (r != 0) obj_destroy(n);
         return r;
       },
       false},
      {"short placeholder, allow-unknown",
       [](OBJECT* o) {
         // Same kind of ID as in the refused short row above; the difference is the final 1, which
         // lets the generic put store under a placeholder.
         short s = 1;
         return obj_put_scalar(o, Placeholder(1, false), &s, 1, 1);
       },
       true},
      {"long placeholder array, allow-unknown",
       [](OBJECT* o) {
         int32_t* b = Block<int32_t>({1, 2});
         int r = obj_put_array(o, Placeholder(3, true), 2, b, TYPE_EN_LONG, 1);
         if (r != 0) std::free(b);
         return r;
       },
       true},
      {"no entry", [](OBJECT* o) { return obj_put_int(o, kNoEntry, 1); }, false},
      {"no entry, generic",
       [](OBJECT* o) {
         // Allowing unknown IDs helps only where the dictionary has a placeholder. For an ID with
         // no entry at all there is no type and hence no size to copy, so the put is refused.
         int32_t i = 1;
         return obj_put_scalar(o, kNoEntry, &i, -1, 1);
       },
       false},
  };
  for (const Case& c : cases) {
    // A fresh OBJECT for each row keeps an accepted field from affecting the next row, and its
    // destructor releases what the row's put adopted.
    Owned obj;
    const int r = c.put(obj.o);
    EXPECT_EQ(r, c.accepted ? 0 : -1) << c.what;
    // The return value alone would not show a put that inserted a field and then failed, so the
    // OBJECT itself is inspected as well.
    EXPECT_EQ(obj_has_at_least_one_field(obj.o), c.accepted ? 1 : 0) << c.what;
  }
}

// A get that fails must leave both the destination and the OBJECT as they were. The destinations
// therefore start with values that the stored fields do not hold, 99 and 7.0.
TEST(TypedGet, RefusesMismatchesAndPlaceholdersAndNeverCreates) {
  Owned obj;
  ASSERT_EQ(obj_put_double(obj.o, kDouble, 2.5), 0);
  ASSERT_EQ(obj_put_enum(obj.o, kTechnique, F_SEM), 0);
  const int32_t unknown = Placeholder(TYPE_EN_DOUBLE, false);  // stored by the generic put
  double d = 7.0;
  ASSERT_EQ(obj_put_scalar(obj.o, unknown, &d, TYPE_EN_DOUBLE, 1), 0);

  int32_t i = 99;
  float f = 99;
  EXPECT_EQ(obj_get_int(obj.o, kDouble, &i), -1);
  EXPECT_EQ(obj_get_float(obj.o, kDouble, &f), -1);
  EXPECT_EQ(obj_get_int(obj.o, kTechnique, &i), -1);
  EXPECT_EQ(i, 99);
  // The field is present under this ID, yet the get refuses it because its dictionary entry is a
  // placeholder. Even the any-type code on the next line does not change that.
  EXPECT_EQ(obj_get_double(obj.o, unknown, &d), -1);
  EXPECT_EQ(obj_get_scalar(obj.o, unknown, &d, OBJ_TYPE_CODE_ANY), -1);
  EXPECT_EQ(obj_get_double(obj.o, AID_spectrum_step_size, &d), -1);  // a double row the OBJECT lacks
  EXPECT_EQ(obj_get_double_array(obj.o, kDoubleArray, nullptr, nullptr), -1);
  EXPECT_EQ(d, 7.0);
  // The three IDs are just those that were put: the failed gets inserted nothing, and the
  // placeholder field is still stored although it cannot be read by a get.
  EXPECT_EQ(Ids(obj.o), (std::vector<int32_t>{kTechnique, kDouble, unknown}));

  EXPECT_EQ(obj_get_enum(obj.o, kTechnique, &i), 0);
  EXPECT_EQ(i, F_SEM);
  EXPECT_EQ(obj_get_double(obj.o, kDouble, &d), 0);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(obj_get_scalar(obj.o, kDouble, nullptr, TYPE_EN_DOUBLE), 0);  // presence only
}

// Stores one value per family and reads everything back afterwards, so a put that damaged a
// neighbouring field would show up too. The values are picked to expose a wrong width or sign: 250
// does not fit a signed char, 0xFFFFFFFF would turn into -1, and -3.5e300 is beyond the range of a
// float.
TEST(TypedAccess, ValuesRoundTripForEveryFamilyWithRows) {
  Owned obj;
  OBJECT* o = obj.o;
  ASSERT_EQ(obj_put_int(o, kInt, -123456), 0);
  ASSERT_EQ(obj_put_float(o, kFloat, 1.25f), 0);
  ASSERT_EQ(obj_put_double(o, kDouble, -3.5e300), 0);
  ASSERT_EQ(obj_put_unsigned_char(o, kUchar, 250), 0);
  ASSERT_EQ(obj_put_enum(o, kTechnique, F_T_UNSPECIFIED), 0);
  // There is deliberately no final NUL. A char array is a counted block, so the check below builds
  // its string from the pointer and the count n.
  const char text[] = {'h', 'i'};
  const unsigned char colours[] = {0, 255, 7};
  const uint32_t words[] = {0xFFFFFFFFu, 1};
  const double doubles[] = {1.0, -2.0};
  ASSERT_EQ(obj_dupe_put_char_array(o, kText, 2, text), 0);
  ASSERT_EQ(obj_dupe_put_unsigned_char_array(o, kUcharArray, 3, colours), 0);
  ASSERT_EQ(obj_dupe_put_unsigned_int_array(o, kUintArray, 2, words), 0);
  ASSERT_EQ(obj_dupe_put_double_array(o, kDoubleArray, 2, doubles), 0);
  ASSERT_EQ(obj_put_float_array(o, kFloatArray, 2, Block<float>({0.5f, 1.5f})), 0);

  int32_t i = 0;
  float f = 0;
  double d = 0;
  unsigned char uc = 0;
  EXPECT_EQ(obj_get_int(o, kInt, &i), 0);
  EXPECT_EQ(i, -123456);
  EXPECT_EQ(obj_get_float(o, kFloat, &f), 0);
  EXPECT_EQ(f, 1.25f);
  EXPECT_EQ(obj_get_double(o, kDouble, &d), 0);
  EXPECT_EQ(d, -3.5e300);
  EXPECT_EQ(obj_get_unsigned_char(o, kUchar, &uc), 0);
  EXPECT_EQ(uc, 250);
  EXPECT_EQ(obj_get_enum(o, kTechnique, &i), 0);
  EXPECT_EQ(i, F_T_UNSPECIFIED);

  int32_t n = 0;
  char* t = nullptr;
  ASSERT_EQ(obj_get_char_array(o, kText, &n, &t), 0);
  EXPECT_EQ(std::string(t, static_cast<size_t>(n)), "hi");
  EXPECT_NE(t, text);  // the copying put made its own block
  unsigned char* ucs = nullptr;
  ASSERT_EQ(obj_get_unsigned_char_array(o, kUcharArray, &n, &ucs), 0);
  EXPECT_EQ(std::vector<unsigned char>(ucs, ucs + n), (std::vector<unsigned char>{0, 255, 7}));
  uint32_t* us = nullptr;
  ASSERT_EQ(obj_get_unsigned_int_array(o, kUintArray, &n, &us), 0);
  EXPECT_EQ(std::vector<uint32_t>(us, us + n), (std::vector<uint32_t>{0xFFFFFFFFu, 1}));
  double* ds = nullptr;
  ASSERT_EQ(obj_get_double_array(o, kDoubleArray, &n, &ds), 0);
  EXPECT_EQ(std::vector<double>(ds, ds + n), (std::vector<double>{1.0, -2.0}));
  float* fs = nullptr;
  ASSERT_EQ(obj_get_float_array(o, kFloatArray, &n, &fs), 0);
  EXPECT_EQ(std::vector<float>(fs, fs + n), (std::vector<float>{0.5f, 1.5f}));
  fs[1] = 9.0f;  // the get hands back the field's own block
  float* again = nullptr;
  // A null count is accepted when the caller wants just the block. This second get sees the 9.0
  // written through the first pointer.
  ASSERT_EQ(obj_get_float_array(o, kFloatArray, nullptr, &again), 0);
  EXPECT_EQ(again[1], 9.0f);
}

// The long families hold 32-bit values, as do the placeholders that carry
// them; a FIELD sized for a wider value would show up in the sanitizer build.
TEST(TypedAccess, LongValuesAre32BitsInMemory) {
  Owned obj;
  const int32_t scalar = Placeholder(TYPE_EN_LONG, false);
  const int32_t uscalar = Placeholder(TYPE_EN_UNSIGNED_LONG, false);
  const int32_t v = -7;
  const uint32_t uv = 0xFFFFFFFEu;
  // The generic put copies as many bytes as the type row states, taken from the address of v. That
  // size must be 4, or the copy would read beyond this 32-bit variable.
  ASSERT_EQ(obj_put_scalar(obj.o, scalar, &v, TYPE_EN_LONG, 1), 0);
  ASSERT_EQ(obj_put_scalar(obj.o, uscalar, &uv, TYPE_EN_UNSIGNED_LONG, 1), 0);
  EXPECT_EQ(get_field(obj.o, scalar)->u.i, -7);
  // The stored bits are read through the unsigned member, where 0xFFFFFFFE stays as it is instead
  // of appearing as -2.
  EXPECT_EQ(get_field(obj.o, uscalar)->u.ui, 0xFFFFFFFEu);
  EXPECT_EQ(getdictbynumber(scalar)->type->size, 4);
}

TEST(TypedPut, FieldsStayOrderedAndOverwriteInPlace) {
  std::array<int32_t, 3> order = {kRegionName, kDouble, kFloatArray};
  // next_permutation returns false once it wraps round to the sorted order, so starting sorted is
  // what makes the loop visit all 6 insertion orders of the three IDs.
  std::sort(order.begin(), order.end());
  do {
    Owned obj;
    for (int32_t id : order) {
      int r = id == kDouble       ? obj_put_double(obj.o, id, 1.0)
              : id == kRegionName ? obj_dupe_put_string(obj.o, id, "x")
                                  : obj_put_float_array(obj.o, id, 1, Block({1.0f}));
      ASSERT_EQ(r, 0);
    }
    // The same list is expected whatever the insertion order was, since a put looks up its sorted
    // place instead of appending.
    EXPECT_EQ(Ids(obj.o), (std::vector<int32_t>{kDouble, kFloatArray, kRegionName}));
  } while (std::next_permutation(order.begin(), order.end()));

  Owned obj;
  ASSERT_EQ(obj_put_double(obj.o, kDouble, 1.0), 0);
  ASSERT_EQ(obj_dupe_put_string(obj.o, kRegionName, "first"), 0);
  // A scalar's value lies inside its FIELD, so overwriting needs no new allocation and this
  // pointer must stay valid. The string field also keeps its FIELD, but its block is exchanged: 6
  // bytes for "first", then 7 for "second", NUL included.
  FIELD* before = get_field(obj.o, kDouble);
  ASSERT_EQ(obj_put_double(obj.o, kDouble, 2.0), 0);
  ASSERT_EQ(obj_dupe_put_string(obj.o, kRegionName, "second"), 0);
  EXPECT_EQ(get_field(obj.o, kDouble), before);
  EXPECT_EQ(Ids(obj.o), (std::vector<int32_t>{kDouble, kRegionName}));
  double d = 0;
  char* s = nullptr;
  EXPECT_EQ(obj_get_double(obj.o, kDouble, &d), 0);
  EXPECT_EQ(d, 2.0);
  EXPECT_EQ(obj_get_string(obj.o, kRegionName, &s), 0);
  EXPECT_STREQ(s, "second");
}

TEST(TypedPut, ArrayPutsAdoptTheBlock) {
  Owned obj;
  int32_t* first = Block({1, 2, 3});
  ASSERT_EQ(obj_put_int_array(obj.o, kIntArray, 3, first), 0);
  int32_t* got = nullptr;
  int32_t n = 0;
  ASSERT_EQ(obj_get_int_array(obj.o, kIntArray, &n, &got), 0);
  // Equal pointers prove that the block was taken over and not copied, so the test must not free
  // it.
  EXPECT_EQ(got, first);
  // The same block again: only the count changes, the block stays alive.
  ASSERT_EQ(obj_put_int_array(obj.o, kIntArray, 2, first), 0);
  ASSERT_EQ(obj_get_int_array(obj.o, kIntArray, &n, &got), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(got[1], 2);
  // Another block frees the old one.
  ASSERT_EQ(obj_put_int_array(obj.o, kIntArray, 1, Block({9})), 0);
  ASSERT_EQ(obj_get_int_array(obj.o, kIntArray, &n, &got), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(got[0], 9);
  // Both destinations null: a presence test with the type check.
  EXPECT_EQ(obj_get_int_array(obj.o, kIntArray, nullptr, nullptr), 0);
  EXPECT_EQ(obj_get_float_array(obj.o, kIntArray, nullptr, nullptr), -1);
  // This ID was not put into the OBJECT, so the get fails even with both destinations null.
  EXPECT_EQ(obj_get_int_array(obj.o, FID_etch_table, nullptr, nullptr), -1);
}

TEST(ObjectPut, DestroysWhatItReplacesAndNothingElse) {
  Owned obj;
  OBJECT* a = Tagged(1);
  ASSERT_EQ(obj_put_OBJECT(obj.o, kObject, a), 0);
  // The field compares pointers before releasing its old OBJECT. Without that, this put would
  // destroy a and then store a dangling pointer, which the Tag call below would read.
  ASSERT_EQ(obj_put_OBJECT(obj.o, kObject, a), 0);  // same OBJECT: kept
  OBJECT* got = nullptr;
  ASSERT_EQ(obj_get_OBJECT(obj.o, kObject, &got), 0);
  EXPECT_EQ(got, a);
  EXPECT_EQ(Tag(got), 1);
  OBJECT* b = Tagged(2);
  ASSERT_EQ(obj_put_OBJECT(obj.o, kObject, b), 0);  // a is destroyed
  ASSERT_EQ(obj_get_OBJECT(obj.o, kObject, &got), 0);
  // Reading tag 2 shows the new OBJECT in place. From the put of b onwards a no longer exists and
  // must not be used.
  EXPECT_EQ(Tag(got), 2);
}

TEST(ObjectPut, ArrayKeepsCarriedOverElementsAndDestroysTheRest) {
  Owned obj;
  OBJECT* e0 = Tagged(0);
  OBJECT* e1 = Tagged(1);
  OBJECT* e2 = Tagged(2);
  OBJECT** block = Block({e0, e1, e2});
  ASSERT_EQ(obj_put_OBJECT_array(obj.o, kObjectArray, 3, block), 0);

  // The stored block again with a smaller count: only the count changes, and
  // the element beyond it goes back to the caller.
  ASSERT_EQ(obj_put_OBJECT_array(obj.o, kObjectArray, 2, block), 0);
  EXPECT_EQ(obj_get_OBJECT_array_element(obj.o, kObjectArray, 2, nullptr), -1);
  // The element is no longer counted by the field but was not destroyed, since a put of the stored
  // block skips the release of old elements. The test owns it now and destroys it itself.
  EXPECT_EQ(Tag(e2), 2);
  obj_destroy(e2);

  // A new block holding e1 and a new element: e0 is destroyed, e1 kept.
  OBJECT* e3 = Tagged(3);
  // The field now counts two old elements, e0 and e1. Each is searched for in the new block: e0 is
  // not found and is destroyed, while e1 is found and lives on at the same index. Then the old
  // block is freed. The already destroyed e2 is beyond the count, so it is not visited.
  ASSERT_EQ(obj_put_OBJECT_array(obj.o, kObjectArray, 2, Block({e3, e1})), 0);
  OBJECT** got = nullptr;
  int32_t n = 0;
  ASSERT_EQ(obj_get_OBJECT_array(obj.o, kObjectArray, &n, &got), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(Tag(got[0]), 3);
  EXPECT_EQ(Tag(got[1]), 1);
}

TEST(ObjectPut, ArrayElementAccess) {
  Owned obj;
  OBJECT* e0 = Tagged(0);
  OBJECT* e1 = Tagged(1);
  ASSERT_EQ(obj_put_OBJECT_array(obj.o, kObjectArray, 2, Block({e0, e1})), 0);
  OBJECT* got = nullptr;
  EXPECT_EQ(obj_get_OBJECT_array_element(obj.o, kObjectArray, 1, &got), 0);
  EXPECT_EQ(got, e1);
  // With two elements the valid indexes are 0 and 1, so these are the nearest values outside on
  // each side. Resetting got to null shows that a refused get does not write its destination.
  for (int32_t bad : {-1, 2}) {
    got = nullptr;
    EXPECT_EQ(obj_get_OBJECT_array_element(obj.o, kObjectArray, bad, &got), -1) << bad;
    EXPECT_EQ(got, nullptr);
  }
  EXPECT_EQ(obj_get_OBJECT_array_element(obj.o, kIntArray, 0, &got), -1);

  OBJECT* replacement = Tagged(5);
  // The refused calls take no ownership, so the same replacement can be offered again and is
  // finally stored by the accepted call further down. The refusals cover an index equal to the
  // count, a negative one, a null element and a scalar field.
  EXPECT_EQ(obj_replace_OBJECT_array_element(obj.o, kObjectArray, 2, replacement), -1);
  EXPECT_EQ(obj_replace_OBJECT_array_element(obj.o, kObjectArray, -1, replacement), -1);
  EXPECT_EQ(obj_replace_OBJECT_array_element(obj.o, kObjectArray, 0, nullptr), -1);
  EXPECT_EQ(obj_replace_OBJECT_array_element(obj.o, kObject, 0, replacement), -1);
  ASSERT_EQ(obj_replace_OBJECT_array_element(obj.o, kObjectArray, 0, replacement), 0);
  ASSERT_EQ(obj_get_OBJECT_array_element(obj.o, kObjectArray, 0, &got), 0);
  EXPECT_EQ(Tag(got), 5);
  // The replaced element is the caller's again.
  EXPECT_EQ(Tag(e0), 0);
  // Replacing swaps the pointer and does not destroy the old element, unlike a put of a whole new
  // block. e0 must therefore be released here, while e1 and the replacement go with the OBJECT.
  EXPECT_EQ(obj_destroy(e0), 0);
}

TEST(Strings, StoreWithTheirNul) {
  Owned obj;
  EXPECT_EQ(obj_dupe_put_string(obj.o, kRegionName, nullptr), -1);
  EXPECT_EQ(obj_dupe_put_string(obj.o, kDouble, "x"), -1);
  // Even an empty text is stored as one character, its NUL, so it stays distinct from an absent
  // field and can be read back as a string.
  ASSERT_EQ(obj_dupe_put_string(obj.o, kRegionName, ""), 0);
  int32_t n = -1;
  char* chars = nullptr;
  ASSERT_EQ(obj_get_char_array(obj.o, kRegionName, &n, &chars), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(chars[0], '\0');
  ASSERT_EQ(obj_dupe_put_string(obj.o, kRegionName, "Ag 3d"), 0);
  ASSERT_EQ(obj_get_char_array(obj.o, kRegionName, &n, nullptr), 0);
  // "Ag 3d" has 5 characters, and the stored count includes the NUL, giving 6.
  EXPECT_EQ(n, 6);
  char* text = nullptr;
  // Standard error is captured to prove that a text stored with its NUL is read without the repair
  // warning.
  testing::internal::CaptureStderr();
  EXPECT_EQ(obj_get_string(obj.o, kRegionName, &text), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(text, "Ag 3d");
  EXPECT_EQ(obj_get_string(obj.o, kDouble, &text), -1);
  EXPECT_EQ(obj_get_string(obj.o, kText, &text), -1);  // absent
}

TEST(Strings, MissingNulIsRepairedOnceWithAWarning) {
  Owned obj;
  ASSERT_EQ(obj_put_char_array(obj.o, kRegionName, 5, Block({'h', 'e', 'l', 'l', 'o'})), 0);
  char* text = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(obj_get_string(obj.o, kRegionName, &text), 0);
  // The 256 is a fixed number in the message and not the place of the calling code, so the text
  // must stay the same when the source moves.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: error at line 256 in file: obj_utils\n");
  // The repair has no room to append, so the NUL overwrites the last of the 5 characters and the
  // "o" is lost.
  EXPECT_STREQ(text, "hell");
  int32_t n = 0;
  ASSERT_EQ(obj_get_char_array(obj.o, kRegionName, &n, nullptr), 0);
  EXPECT_EQ(n, 5);  // repaired in place, not grown
  testing::internal::CaptureStderr();
  EXPECT_EQ(obj_get_string(obj.o, kRegionName, &text), 0);
  // The first get changed the stored block itself, so this one finds a NUL at the end and prints
  // nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(text, "hell");
}

// An array of no characters has no last element: the get fails without
// touching the block (the sanitizer build sees any read of it).
TEST(Strings, EmptyCharArrayIsNoText) {
  Owned obj;
  void* block = std::malloc(0);
  // malloc(0) may return null, which the put would refuse for being null. The fallback makes sure
  // that the zero count is what gets tested.
  if (block == nullptr) block = std::malloc(1);
  ASSERT_EQ(obj_put_char_array(obj.o, kRegionName, 0, static_cast<char*>(block)), 0);
  char* text = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(obj_get_string(obj.o, kRegionName, &text), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(text, nullptr);
  // The field is present and valid as a char array. It is only the reading as text that fails.
  EXPECT_EQ(obj_get_char_array(obj.o, kRegionName, nullptr, nullptr), 0);
}

// The copy has three results to tell apart: 1 when the source lacks the field, -1 when the get or
// the put refuses, and 0 when it was copied. Only 0 writes the optional value, so i and d keep
// their -1 until then.
TEST(CopyField, IntAndDouble) {
  Owned src, dst;
  ASSERT_EQ(obj_put_int(src.o, kInt, 42), 0);
  ASSERT_EQ(obj_put_double(src.o, kDouble, 0.5), 0);
  int32_t i = -1;
  double d = -1;

  EXPECT_EQ(obj_copy_field_int(src.o, dst.o, 24, &i), 1);  // an int row the source lacks
  EXPECT_EQ(obj_copy_field_double(src.o, dst.o, 4, &d), 1);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(obj_has_at_least_one_field(dst.o), 0);

  EXPECT_EQ(obj_copy_field_int(src.o, dst.o, kDouble, &i), -1);  // present, not an int
  EXPECT_EQ(obj_copy_field_double(src.o, dst.o, kInt, &d), -1);
  // The get from the source fails first and the put is then not tried, so the destination stays
  // empty.
  EXPECT_EQ(obj_has_at_least_one_field(dst.o), 0);

  EXPECT_EQ(obj_copy_field_int(src.o, dst.o, kInt, &i), 0);
  EXPECT_EQ(i, 42);
  // A null value pointer just skips handing the number back; the field is copied all the same, as
  // the get from dst below confirms.
  EXPECT_EQ(obj_copy_field_double(src.o, dst.o, kDouble, nullptr), 0);
  EXPECT_EQ(obj_get_int(dst.o, kInt, &i), 0);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(obj_get_double(dst.o, kDouble, &d), 0);
  EXPECT_EQ(d, 0.5);
}

TEST(ObjectPut, CopyingPutRefusesObjectArrays) {
  // Only the pointers would be copied: two fields would own the same OBJECTs.
  Owned obj;
  OBJECT* elements[1] = {obj_create()};
  // The element size equals that of a stored pointer, so the stride check passes and the refusal
  // must come from the test for OBJECT types. It has to hold for the any-type code and for the
  // exact code alike.
  EXPECT_EQ(obj_dupe_put_array(obj.o, kObjectArray, 1, static_cast<int>(sizeof(OBJECT*)), elements,
                               OBJ_TYPE_CODE_ANY),
            -1);
  EXPECT_EQ(obj_dupe_put_array(obj.o, kObjectArray, 1, static_cast<int>(sizeof(OBJECT*)), elements,
                               TYPE_EN_OBJECT),
            -1);
  EXPECT_EQ(obj_has_at_least_one_field(obj.o), 0);
  // Both puts were refused, so the OBJECT still has the test as its one owner and is destroyed
  // once, here.
  obj_destroy(elements[0]);
}

}  // namespace
