// Fields of an OBJECT described once for every export.
#include "field_view.h"

#include "records.h"
#include "text_encoding.h"

#include <fmt/format.h>

#include <cstring>

namespace dset::tool {

namespace {

// Joins each FIELD of an OBJECT with its dictionary entry into a FieldView that callers can read
// without knowing the storage layout. FieldsOf walks the whole field queue and FieldOf stops at
// the first matching ID; both hand the FIELD to ViewOf, which settles kind, count, stride and data
// pointer. The accessors then read through that pointer, so a view borrows the OBJECT's memory and
// must not outlive it. They check neither index nor kind: the caller picks the accessor by kind
// and keeps the index below count.
int BuiltIn(const TYPE_ENTRY *type) {
  const long pos = type - g_typetab;
  // The -1 for other types matches no case in Number, which then yields 0.
  return pos >= TYPE_EN_FIRST_BUILT_IN && pos <= TYPE_EN_LAST_BUILT_IN ? static_cast<int>(pos) : -1;
}

}  // namespace

// The ID prints as unsigned, so -1 becomes UNKNOWN_0xffffffff with no minus sign.
std::string Identifier(const DICT_ENTRY *entry, int32_t id) {
  if (entry->id == 0 || entry->name == nullptr) {
    return fmt::format("UNKNOWN_{:#x}", static_cast<uint32_t>(id));
  }
  return entry->name;
}

std::string FieldView::Text() const {
  const auto *chars = static_cast<const char *>(data);
  if (chars == nullptr) return {};
  // The array may be filled to the end without a NUL, so count bounds the scan: "ab" followed by
  // NUL and more bytes gives "ab", and three letters with count 3 give all three.
  return std::string(chars, strnlen(chars, static_cast<size_t>(count)));
}

std::string FieldView::Utf8Text() const {
  if (data == nullptr) return {};
  return StoredToUtf8(is_array ? Text() : std::string(1, *static_cast<const char *>(data)));
}

double FieldView::Number(int32_t i) const {
  const void *p = At(i);
  switch (builtin) {
    case TYPE_EN_CHAR:
      // Read as signed char because plain char is unsigned on some platforms; byte 0xFF is -1 on
      // all of them.
      return *static_cast<const signed char *>(p);
    case TYPE_EN_SHORT:
      return *static_cast<const short *>(p);
    case TYPE_EN_INT:
    case TYPE_EN_LONG:
      // The long type is read as 32 bits too, since the host's own long may be 8 bytes wide.
      return *static_cast<const int32_t *>(p);
    case TYPE_EN_FLOAT:
      return *static_cast<const float *>(p);
    case TYPE_EN_DOUBLE:
      return *static_cast<const double *>(p);
    case TYPE_EN_UNSIGNED_CHAR:
      return *static_cast<const unsigned char *>(p);
    case TYPE_EN_UNSIGNED_SHORT:
      return *static_cast<const unsigned short *>(p);
    case TYPE_EN_UNSIGNED_INT:
    case TYPE_EN_UNSIGNED_LONG:
      return *static_cast<const uint32_t *>(p);
    default:
      return 0;
  }
}

// Floats are formatted from their own type, not through Number: widened to double, 0.1f would
// print as 0.10000000149011612.
std::string FieldView::NumberText(int32_t i) const {
  // {fmt}'s "{}" is the shortest text that reads back to the same float or
  // double; integers print exactly.
  if (builtin == TYPE_EN_FLOAT) return fmt::format("{}", *static_cast<const float *>(At(i)));
  if (builtin == TYPE_EN_DOUBLE) return fmt::format("{}", *static_cast<const double *>(At(i)));
  if (builtin == TYPE_EN_UNSIGNED_INT || builtin == TYPE_EN_UNSIGNED_LONG) {
    return fmt::format("{}", *static_cast<const uint32_t *>(At(i)));
  }
  return fmt::format("{}", static_cast<int64_t>(Number(i)));
}

const char *FieldView::KnownEnumName(int32_t i) const {
  return dset::tool::KnownEnumName(type_entry, EnumValue(i));
}

std::string FieldView::EnumName(int32_t i) const {
  const char *name = KnownEnumName(i);
  return name != nullptr ? name : std::to_string(EnumValue(i));
}

namespace {

// The view of one FIELD; false when its ID has no dictionary entry (the
// decoder never keeps such a field).
bool ViewOf(const FIELD *f, FieldView *out) {
  const DICT_ENTRY *entry = getdictbynumber(f->id);
  if (entry == nullptr) return false;
  FieldView v;
  v.id = f->id;
  v.identifier = Identifier(entry, f->id);
  v.description = entry->description != nullptr ? entry->description : "";
  v.units = entry->units;
  v.type_entry = entry->type;
  v.builtin = BuiltIn(entry->type);
  v.is_array = entry->is_array != 0;
  v.type = TypeName(entry->type);
  v.kind = entry->type->kind == TYPE_KIND_ENUM     ? ValueKind::kEnum
           : entry->type->kind == TYPE_KIND_STRUCT ? ValueKind::kStruct
           : v.builtin == TYPE_EN_VOID             ? ValueKind::kVoid
           : v.builtin == TYPE_EN_OBJECT           ? ValueKind::kObject
           : v.builtin == TYPE_EN_CHAR             ? ValueKind::kText
                                                   : ValueKind::kNumber;
  v.stride = static_cast<size_t>(entry->type->size);
  v.count = v.is_array ? f->count : 1;
  // An array's union member holds a pointer to the elements, while a scalar sits in the union
  // itself. Either way data addresses the first element, so the accessors need no case for
  // scalars.
  v.data = v.is_array ? f->u.values : static_cast<const void *>(&f->u);
  // A zero count keeps loops over the elements from reading through null. Void fields keep theirs,
  // because the count is all they carry.
  if (v.data == nullptr && v.kind != ValueKind::kVoid) v.count = 0;
  *out = std::move(v);
  return true;
}

}  // namespace

std::vector<FieldView> FieldsOf(const OBJECT *object) {
  std::vector<FieldView> views;
  if (object == nullptr) return views;
  // The queue is circular and its head is no FIELD, so the walk ends on returning to the head; an
  // empty queue does so at once.
  for (const void *e = Q_Next(object->fields); e != object->fields; e = Q_Next(e)) {
    FieldView v;
    if (ViewOf(static_cast<const FIELD *>(e), &v)) views.push_back(std::move(v));
  }
  return views;
}

bool FieldOf(const OBJECT *object, int32_t id, FieldView *view) {
  if (object == nullptr) return false;
  for (const void *e = Q_Next(object->fields); e != object->fields; e = Q_Next(e)) {
    const auto *f = static_cast<const FIELD *>(e);
    if (f->id == id) return ViewOf(f, view);
  }
  return false;
}

}  // namespace dset::tool
