// The field dictionary's constant tables and the lookup by field ID.
//
// The rows live in the .def files beside this one (one row per line) and
// are expanded here into constant arrays. Everything is constant-initialised:
// a lookup never allocates, locks or builds anything.

#include <dset/fields.h>
#include <dset/obj_utils.h>
#include <stdio.h>
#include <stdlib.h>

#include "fields/fields_int.h"

namespace {

// ---- Enum values ----

constexpr int kEnumOwner[] = {
#define ENUM_VALUE(type, name, value) type,
#include "fields/enums.def"
#undef ENUM_VALUE
};
constexpr int kEnumValues = sizeof(kEnumOwner) / sizeof(kEnumOwner[0]);

const ENUM_ENTRY m_enumtab[] = {
#define ENUM_VALUE(type, name, value) {name, value},
#include "fields/enums.def"
#undef ENUM_VALUE
};

// A type's values must form one run: the owners never go back down.
constexpr bool EnumRunsAreContiguous() {
  for (int i = 1; i < kEnumValues; ++i)
    if (kEnumOwner[i] < kEnumOwner[i - 1]) return false;
  return true;
}
static_assert(EnumRunsAreContiguous(), "enums.def: a type's values are split");

constexpr int EnumStart(int type) {
  for (int i = 0; i < kEnumValues; ++i)
    if (kEnumOwner[i] == type) return i;
  return -1;
}

constexpr int EnumCount(int type) {
  int n = 0;
  for (int i = 0; i < kEnumValues; ++i) n += kEnumOwner[i] == type;
  return n;
}

// ---- Type rows ----

constexpr int kTypeKind[] = {
#define TYPE_BUILT_IN(pos, size, proc) TYPE_KIND_BUILT_IN,
#define TYPE_ENUM(pos) TYPE_KIND_ENUM,
#define TYPE_STRUCT(pos, st) TYPE_KIND_STRUCT,
#include "fields/types.def"
#undef TYPE_BUILT_IN
#undef TYPE_ENUM
#undef TYPE_STRUCT
};

constexpr int kTypePosition[] = {
#define TYPE_BUILT_IN(pos, size, proc) pos,
#define TYPE_ENUM(pos) pos,
#define TYPE_STRUCT(pos, st) pos,
#include "fields/types.def"
#undef TYPE_BUILT_IN
#undef TYPE_ENUM
#undef TYPE_STRUCT
};

constexpr bool TypeRowsAreConsistent() {
  if (sizeof(kTypeKind) / sizeof(kTypeKind[0]) != TYPE_TABLE_ROWS) return false;
  int enum_values = 0;
  for (int i = 0; i < TYPE_TABLE_ROWS; ++i) {
    if (kTypePosition[i] != i) return false;
    bool built_in = i <= TYPE_EN_LAST_BUILT_IN;
    if (built_in != (kTypeKind[i] == TYPE_KIND_BUILT_IN)) return false;
    int count = EnumCount(i);
    if ((kTypeKind[i] == TYPE_KIND_ENUM) != (count > 0)) return false;
    enum_values += count;
  }
  return enum_values == kEnumValues;  // no value belongs to a non-enum row
}
static_assert(TypeRowsAreConsistent(),
              "types.def: rows out of position, or enum rows without values");

}  // namespace

extern "C" const TYPE_ENTRY g_typetab[TYPE_TABLE_ROWS] = {
// Via void (*)(): xdr_void takes no arguments, and all procedures are called
// through the variadic xdrproc_t as the XDR library does.
#define TYPE_BUILT_IN(pos, size, proc) \
  {TYPE_KIND_BUILT_IN, static_cast<int32_t>(size), (xdrproc_t)(void (*)())proc, 0, nullptr},
#define TYPE_ENUM(pos) \
  {TYPE_KIND_ENUM, 4, (xdrproc_t)xdr_enum, EnumCount(pos), &m_enumtab[EnumStart(pos)]},
#define TYPE_STRUCT(pos, st) \
  {TYPE_KIND_STRUCT, static_cast<int32_t>(sizeof(st)), (xdrproc_t)xdr_##st, 0, nullptr},
#include "fields/types.def"
#undef TYPE_BUILT_IN
#undef TYPE_ENUM
#undef TYPE_STRUCT
};

namespace {

// ---- Field rows ----

const DICT_ENTRY m_fieldtab[] = {
#define FIELD_ROW(id, sub, arr, name, desc, type, units) \
  {static_cast<int32_t>(id), static_cast<int32_t>(sub), arr, name, desc, &g_typetab[type], units},
#include "fields/fields.def"
#undef FIELD_ROW
};
constexpr size_t kFieldRows = sizeof(m_fieldtab) / sizeof(m_fieldtab[0]);

struct RowKey {
  int32_t id;
  int32_t is_array;
  int type;
};

constexpr RowKey kFieldKeys[] = {
#define FIELD_ROW(id, sub, arr, name, desc, type, units) {static_cast<int32_t>(id), arr, type},
#include "fields/fields.def"
#undef FIELD_ROW
};

// The binary search needs strictly ascending IDs, and a typed ID's own bits
// must say what its row says, or a reader without the row would consume the
// wrong number of bytes.
constexpr bool FieldRowsAreConsistent() {
  for (size_t i = 0; i < kFieldRows; ++i) {
    const RowKey& row = kFieldKeys[i];
    if (row.id == 0) return false;
    if (i > 0 && kFieldKeys[i - 1].id >= row.id) return false;
    uint32_t id = static_cast<uint32_t>(row.id);
    if ((id & TYPED_ID_MASK) != TYPED_ID_MARK) continue;
    if (row.is_array != ((id & TYPED_ID_ARRAY) != 0)) return false;
    int wire = kTypeKind[row.type] == TYPE_KIND_ENUM ? TYPE_EN_INT : row.type;
    if (kTypeKind[row.type] == TYPE_KIND_STRUCT) return false;
    if (static_cast<int>((id & TYPED_ID_TYPE_MASK) >> TYPED_ID_TYPE_SHIFT) != wire) return false;
  }
  return true;
}
static_assert(FieldRowsAreConsistent(),
              "fields.def: IDs not strictly ascending, or typed ID bits disagree with the row");

// ---- Placeholders for typed IDs without a row ----

constexpr int n_unknown_fields = 24;
static_assert(2 * (TYPE_EN_LAST_BUILT_IN - TYPE_EN_FIRST_BUILT_IN + 1) == n_unknown_fields);

#define PLACEHOLDER(arr, type, desc) \
  { 0, 0, arr, "UNKNOWN", desc, &g_typetab[type], nullptr }
const DICT_ENTRY unknown_fields[n_unknown_fields] = {
    PLACEHOLDER(0, TYPE_EN_CHAR, "Unknown char field"),
    PLACEHOLDER(0, TYPE_EN_SHORT, "Unknown short field"),
    PLACEHOLDER(0, TYPE_EN_INT, "Unknown int or enum field"),
    PLACEHOLDER(0, TYPE_EN_LONG, "Unknown long field"),
    PLACEHOLDER(0, TYPE_EN_FLOAT, "Unknown float field"),
    PLACEHOLDER(0, TYPE_EN_DOUBLE, "Unknown double field"),
    PLACEHOLDER(0, TYPE_EN_UNSIGNED_CHAR, "Unknown unsigned char field"),
    PLACEHOLDER(0, TYPE_EN_UNSIGNED_SHORT, "Unknown unsigned short field"),
    PLACEHOLDER(0, TYPE_EN_UNSIGNED_INT, "Unknown unsigned int field"),
    PLACEHOLDER(0, TYPE_EN_UNSIGNED_LONG, "Unknown unsigned long field"),
    PLACEHOLDER(0, TYPE_EN_VOID, "Unknown void field"),
    PLACEHOLDER(0, TYPE_EN_OBJECT, "Unknown OBJECT field"),
    PLACEHOLDER(1, TYPE_EN_CHAR, "Unknown char array field"),
    PLACEHOLDER(1, TYPE_EN_SHORT, "Unknown short array field"),
    PLACEHOLDER(1, TYPE_EN_INT, "Unknown int or enum array field"),
    PLACEHOLDER(1, TYPE_EN_LONG, "Unknown long array field"),
    PLACEHOLDER(1, TYPE_EN_FLOAT, "Unknown float array field"),
    PLACEHOLDER(1, TYPE_EN_DOUBLE, "Unknown double array field"),
    PLACEHOLDER(1, TYPE_EN_UNSIGNED_CHAR, "Unknown unsigned char array field"),
    PLACEHOLDER(1, TYPE_EN_UNSIGNED_SHORT, "Unknown unsigned short array field"),
    PLACEHOLDER(1, TYPE_EN_UNSIGNED_INT, "Unknown unsigned int array field"),
    PLACEHOLDER(1, TYPE_EN_UNSIGNED_LONG, "Unknown unsigned long array field"),
    PLACEHOLDER(1, TYPE_EN_VOID, "X void array fields do not exist X"),
    PLACEHOLDER(1, TYPE_EN_OBJECT, "Unknown OBJECT array field"),
};
#undef PLACEHOLDER

[[noreturn]] void AssertionFailed(const char* expression, int line) {
  fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, "fields", line);
  fflush(stderr);
  abort();
}

}  // namespace

extern "C" int compare_field_ids(const void* a, const void* b) {
  int32_t x = *static_cast<const int32_t*>(a);
  int32_t y = *static_cast<const int32_t*>(b);
  return (x > y) - (x < y);
}

extern "C" const DICT_ENTRY* getdictbynumber(int32_t id) {
  const void* row = bsearch(&id, m_fieldtab, kFieldRows, sizeof(DICT_ENTRY), compare_field_ids);
  if (row != nullptr) return static_cast<const DICT_ENTRY*>(row);

  uint32_t bits = static_cast<uint32_t>(id);
  if ((bits & TYPED_ID_MASK) != TYPED_ID_MARK) return nullptr;

  if (!(2 * (TYPE_EN_LAST_BUILT_IN - TYPE_EN_FIRST_BUILT_IN + 1) == n_unknown_fields))
    AssertionFailed("2 * (TYPE_EN_LAST_BUILT_IN - TYPE_EN_FIRST_BUILT_IN + 1) == n_unknown_fields",
                    3615);
  int index = static_cast<int>((bits & TYPED_ID_TYPE_MASK) >> TYPED_ID_TYPE_SHIFT);
  // Type bits 12 to 15 name no built-in type. Such an ID comes from a
  // damaged file, so it is answered like any other unknown ID instead of
  // stopping the program.
  if (index < TYPE_EN_FIRST_BUILT_IN || index > TYPE_EN_LAST_BUILT_IN) return nullptr;
  if (bits & TYPED_ID_ARRAY) index += n_unknown_fields / 2;
  return &unknown_fields[index];
}

namespace dset::fields {

std::span<const DICT_ENTRY> FieldTable() { return m_fieldtab; }
std::span<const ENUM_ENTRY> EnumTable() { return m_enumtab; }
std::span<const DICT_ENTRY> PlaceholderTable() { return unknown_fields; }

}  // namespace dset::fields
