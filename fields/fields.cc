// The field dictionary's constant tables and the lookups by field ID, by
// name and by position.
//
// The rows live in the .def files beside this one (one row per line) and
// are expanded here into constant arrays. Everything is constant-initialised:
// a lookup never allocates, locks or builds anything.

#include <dset/fields.h>
#include <dset/obj_utils.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "fields/fields_int.h"
#include "util/message.h"

namespace {

// ---- Type names ----

// kType_<name> is the position of the type row named <name>.
enum TypeName : int {
#define TYPE_BUILT_IN(pos, name, printable, size, proc) kType_##name,
#define TYPE_ENUM(pos, name) kType_##name,
#define TYPE_STRUCT(pos, st) kType_##st,
#include "fields/types.def"
#undef TYPE_BUILT_IN
#undef TYPE_ENUM
#undef TYPE_STRUCT
};

// ---- Enum values ----

constexpr int kEnumOwner[] = {
#define ENUM_VALUE(type, name, value) kType_##type,
#include "fields/enums.def"
#undef ENUM_VALUE
};
constexpr int kEnumValues = sizeof(kEnumOwner) / sizeof(kEnumOwner[0]);

const ENUM_ENTRY m_enumtab[] = {
#define ENUM_VALUE(type, name, value) {#name, value},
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
#define TYPE_BUILT_IN(pos, name, printable, size, proc) TYPE_KIND_BUILT_IN,
#define TYPE_ENUM(pos, name) TYPE_KIND_ENUM,
#define TYPE_STRUCT(pos, st) TYPE_KIND_STRUCT,
#include "fields/types.def"
#undef TYPE_BUILT_IN
#undef TYPE_ENUM
#undef TYPE_STRUCT
};

constexpr int kTypePosition[] = {
#define TYPE_BUILT_IN(pos, name, printable, size, proc) pos,
#define TYPE_ENUM(pos, name) pos,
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
#define TYPE_BUILT_IN(pos, name, printable, size, proc) \
  {TYPE_KIND_BUILT_IN, static_cast<int32_t>(size), (xdrproc_t)(void (*)())proc, 0, nullptr},
#define TYPE_ENUM(pos, name) \
  {TYPE_KIND_ENUM, 4, (xdrproc_t)xdr_enum, EnumCount(kType_##name), &m_enumtab[EnumStart(kType_##name)]},
#define TYPE_STRUCT(pos, st) \
  {TYPE_KIND_STRUCT, static_cast<int32_t>(sizeof(st)), (xdrproc_t)xdr_##st, 0, nullptr},
#include "fields/types.def"
#undef TYPE_BUILT_IN
#undef TYPE_ENUM
#undef TYPE_STRUCT
};

namespace {

// Printable names of the rows, from the table's own column.
constexpr const char* kTypePrintable[] = {
#define TYPE_BUILT_IN(pos, name, printable, size, proc) printable,
#define TYPE_ENUM(pos, name) "enum",
#define TYPE_STRUCT(pos, st) "struct",
#include "fields/types.def"
#undef TYPE_BUILT_IN
#undef TYPE_ENUM
#undef TYPE_STRUCT
};
static_assert(sizeof(kTypePrintable) / sizeof(kTypePrintable[0]) == TYPE_TABLE_ROWS);

// The row's position, or -1 for a pointer outside the table.
long TypePosition(const TYPE_ENTRY* type) {
  if (type == nullptr) return -1;
  const auto at = reinterpret_cast<uintptr_t>(type);
  const auto first = reinterpret_cast<uintptr_t>(&g_typetab[0]);
  if (at < first || at >= first + sizeof(g_typetab) || (at - first) % sizeof(TYPE_ENTRY) != 0)
    return -1;
  return static_cast<long>((at - first) / sizeof(TYPE_ENTRY));
}

}  // namespace

extern "C" const char* gettypename(const TYPE_ENTRY* type) {
  const long pos = TypePosition(type);
  return pos < 0 ? nullptr : kTypePrintable[pos];
}

extern "C" const char* getenumname(const TYPE_ENTRY* type, int32_t value) {
  if (TypePosition(type) < 0 || type->kind != TYPE_KIND_ENUM) return nullptr;
  for (int32_t k = 0; k < type->enum_count; ++k)
    if (type->enum_table[k].value == value) return type->enum_table[k].name;
  return nullptr;
}

extern "C" int getenumvalue(const TYPE_ENTRY* type, const char* name, int32_t* value) {
  if (name == nullptr || TypePosition(type) < 0 || type->kind != TYPE_KIND_ENUM) return -1;
  for (int32_t k = 0; k < type->enum_count; ++k) {
    if (strcmp(type->enum_table[k].name, name) == 0) {
      if (value != nullptr) *value = type->enum_table[k].value;
      return 0;
    }
  }
  return -1;
}

namespace {

// ---- Field rows ----

// kId_<name> is the ID of the row named <name>; an ALIAS row names its
// substitute this way, so the two cannot drift apart.
enum FieldId : int32_t {
#define FIELD_ROW(id, arr, name, desc, type, units) kId_##name = static_cast<int32_t>(id),
#define ALIAS_ROW(id, sub)
#include "fields/fields.def"
#undef FIELD_ROW
#undef ALIAS_ROW
};

const DICT_ENTRY m_fieldtab[] = {
#define FIELD_ROW(id, arr, name, desc, type, units) \
  {static_cast<int32_t>(id), 0, arr, #name, desc, &g_typetab[kType_##type], units},
#define ALIAS_ROW(id, sub) \
  {static_cast<int32_t>(id), kId_##sub, 0, "ALIAS", "ALIAS", &g_typetab[kType_char], ""},
#include "fields/fields.def"
#undef FIELD_ROW
#undef ALIAS_ROW
};
constexpr size_t kFieldRows = sizeof(m_fieldtab) / sizeof(m_fieldtab[0]);

struct RowKey {
  int32_t id;
  int32_t is_array;
  int type;
  const char* name;
};

constexpr RowKey kFieldKeys[] = {
#define FIELD_ROW(id, arr, name, desc, type, units) \
  {static_cast<int32_t>(id), arr, kType_##type, #name},
#define ALIAS_ROW(id, sub) {static_cast<int32_t>(id), 0, kType_char, "ALIAS"},
#include "fields/fields.def"
#undef FIELD_ROW
#undef ALIAS_ROW
};
static_assert(sizeof(kFieldKeys) / sizeof(kFieldKeys[0]) == kFieldRows);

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

// ---- Rows by name ----

constexpr bool IsAlias(std::string_view name) { return name == "ALIAS"; }

constexpr bool NameBefore(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

// Row positions in ascending name order, for the binary search by name. A
// plain merge sort: cheap enough for the compiler's constant evaluation.
constexpr auto kRowsByName = [] {
  std::array<uint16_t, kFieldRows> order{}, merged{};
  for (size_t i = 0; i < kFieldRows; ++i) order[i] = static_cast<uint16_t>(i);
  for (size_t width = 1; width < kFieldRows; width *= 2) {
    for (size_t lo = 0; lo < kFieldRows; lo += 2 * width) {
      size_t mid = std::min(lo + width, kFieldRows), hi = std::min(lo + 2 * width, kFieldRows);
      size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi)
        merged[out++] = NameBefore(kFieldKeys[order[b]].name, kFieldKeys[order[a]].name)
                            ? order[b++] : order[a++];
      while (a < mid) merged[out++] = order[a++];
      while (b < hi) merged[out++] = order[b++];
    }
    order = merged;
  }
  return order;
}();
static_assert(kFieldRows <= UINT16_MAX);

// Every name but ALIAS (two rows, no field of its own) names one row.
constexpr bool FieldNamesAreUnique() {
  for (size_t i = 1; i < kFieldRows; ++i) {
    const char* a = kFieldKeys[kRowsByName[i - 1]].name;
    const char* b = kFieldKeys[kRowsByName[i]].name;
    if (!NameBefore(a, b) && !IsAlias(a)) return false;
  }
  return true;
}
static_assert(FieldNamesAreUnique(), "fields.def: two rows share a name");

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
  dset::util::Message(DSET_MSG_FATAL, dset::util::kStderr,
                      "Assertion failed: %s, file %s, line %d\n", expression, "fields", line);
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

extern "C" const DICT_ENTRY* getdictbyname(const char* name) {
  if (name == nullptr || IsAlias(name)) return nullptr;
  auto at = std::lower_bound(kRowsByName.begin(), kRowsByName.end(), name,
                             [](uint16_t row, const char* key) {
                               return strcmp(kFieldKeys[row].name, key) < 0;
                             });
  if (at == kRowsByName.end() || strcmp(kFieldKeys[*at].name, name) != 0) return nullptr;
  return &m_fieldtab[*at];
}

extern "C" int getdictcount(void) { return static_cast<int>(kFieldRows); }

extern "C" const DICT_ENTRY* getdictbyindex(int index) {
  if (index < 0 || static_cast<size_t>(index) >= kFieldRows) return nullptr;
  return &m_fieldtab[index];
}

namespace dset::fields {

std::span<const DICT_ENTRY> FieldTable() { return m_fieldtab; }
std::span<const ENUM_ENTRY> EnumTable() { return m_enumtab; }
std::span<const DICT_ENTRY> PlaceholderTable() { return unknown_fields; }

}  // namespace dset::fields
