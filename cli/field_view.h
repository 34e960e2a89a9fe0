// One description of a field for every export: its ID, identifier, type,
// units and values, read from the OBJECT and the dictionary. The JSON, CSV
// and HDF5 writers all format values from this view.
#ifndef DSET_CLI_FIELD_VIEW_H
#define DSET_CLI_FIELD_VIEW_H

#include <dset/fields.h>
#include <dset/obj_utils.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dset::tool {

enum class ValueKind {
  kNumber,  // built-in numeric types
  kText,    // char arrays (and char scalars): one text
  kEnum,    // enum values
  kVoid,    // presence only (arrays: a count)
  kObject,  // nested OBJECTs
  kStruct,  // legacy struct types; they never occur in OBJECTs
};

struct FieldView {
  int32_t id = 0;
  std::string identifier;        // dictionary name; "UNKNOWN_0x..." for a placeholder
  const char *description = "";  // dictionary description
  const char *units = nullptr;   // unit text or null
  const char *type = "";         // "float", "enum", "OBJECT", ...
  bool is_array = false;
  ValueKind kind = ValueKind::kNumber;
  int builtin = -1;            // g_typetab position 0..11, or -1
  int32_t count = 1;           // elements (1 for a scalar)
  const void *data = nullptr;  // the first element
  size_t stride = 0;           // bytes from one element to the next
  const TYPE_ENTRY *type_entry = nullptr;

  const void *At(int32_t i) const { return static_cast<const char *>(data) + stride * i; }
  // kText: the characters up to the first NUL.
  std::string Text() const;
  // kText: the text as the exports write it, in UTF-8 (text_encoding.h);
  // a char scalar is its one character.
  std::string Utf8Text() const;
  // kNumber: element i as the shortest text that reads back to the same value.
  std::string NumberText(int32_t i) const;
  // kNumber: element i as a double (exact for every type but 64-bit values,
  // which the types here do not have).
  double Number(int32_t i) const;
  // kEnum: element i's number and its name (the number as text when the
  // enumeration has no such value).
  int32_t EnumValue(int32_t i) const { return *static_cast<const int32_t *>(At(i)); }
  std::string EnumName(int32_t i) const;
  // The name alone, or null when the enumeration has no such value.
  const char *KnownEnumName(int32_t i) const;
  // kObject: element i.
  const OBJECT *Object(int32_t i) const { return *static_cast<OBJECT *const *>(At(i)); }
};

// The fields of an OBJECT that have a dictionary entry, in field order.
std::vector<FieldView> FieldsOf(const OBJECT *object);

// The view of the OBJECT's field `id`; false when it has none.
bool FieldOf(const OBJECT *object, int32_t id, FieldView *view);

// A field's identifier: the dictionary name, or "UNKNOWN_<id>" for an ID
// that only has a placeholder entry (several would share one name).
std::string Identifier(const DICT_ENTRY *entry, int32_t id);

}  // namespace dset::tool

#endif  // DSET_CLI_FIELD_VIEW_H
