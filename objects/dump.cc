// The object text dump. Every piece of output is one call of the caller's
// print function with a fixed format text, and every call's result is
// checked: the first failure ends the dump at every level, with nothing
// more printed (no closing braces, no newlines).
#include <dset/obj_dump.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// Dictionary entries kept from the width pass for the line pass, per OBJECT.
constexpr int kKeptEntries = 64;

// Decimal digits of a field ID; field IDs are positive, anything else
// counts as one digit.
constexpr int DecimalDigits(int32_t id) {
  int digits = 1;
  for (int32_t v = id; v >= 10; v /= 10) ++digits;
  return digits;
}
static_assert(DecimalDigits(1) == 1 && DecimalDigits(9) == 1 && DecimalDigits(10) == 2);
static_assert(DecimalDigits(110) == 3 && DecimalDigits(999) == 3 && DecimalDigits(1000) == 4);
static_assert(DecimalDigits(INT32_MAX) == 10);

// Position of a type row in g_typetab, or -1 for a row outside the table.
int TypePosition(const TYPE_ENTRY *type) {
  const std::less<const TYPE_ENTRY *> before;
  if (before(type, &g_typetab[0]) || !before(type, &g_typetab[0] + TYPE_TABLE_ROWS)) return -1;
  return static_cast<int>(type - g_typetab);
}

bool IsCharType(const TYPE_ENTRY *type) { return TypePosition(type) == TYPE_EN_CHAR; }

// Element `index` of an array of T. Built-in and enum types are read at
// their C type's stride, which is the row's size; OBJECT arrays hold
// pointers, whatever size the table records for the row.
template <typename T>
T Load(const void *data, size_t index) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char *>(data) + index * sizeof(T), sizeof(T));
  return value;
}

bool Indent(DUMP_CONTEXT *context, int depth) {
  return context->print(context->stream, "%*s", 4 * depth, "") >= 0;
}

// One nested OBJECT element: an indented block of its field lines.
bool PrintNestedObject(DUMP_CONTEXT *context, const OBJECT *object, bool after_cut, bool last,
                       int in_array) {
  // The elision text stands on a line of its own before the first tail
  // element.
  if (after_cut && context->print(context->stream, "\n") < 0) return false;
  if (context->print(context->stream, "%*s{\n", in_array ? 4 * context->indent : 0, "") < 0)
    return false;
  ++context->indent;
  const int result = vobj_dump(context, object);
  --context->indent;
  if (result != 0) return false;
  if (context->print(context->stream, "%*s}", 4 * context->indent, "") < 0) return false;
  if (!last && context->print(context->stream, "\n") < 0) return false;
  return true;
}

// One element of a non-char type at `index` of `data`.
bool PrintElement(DUMP_CONTEXT *context, const TYPE_ENTRY *type, const void *data, int index) {
  const size_t i = static_cast<size_t>(index);
  void *s = context->stream;
  switch (TypePosition(type)) {
    case TYPE_EN_SHORT:
      return context->print(s, "%hd", Load<short>(data, i)) >= 0;
    case TYPE_EN_INT:
      return context->print(s, "%d", Load<int32_t>(data, i)) >= 0;
    case TYPE_EN_LONG:  // 32-bit in memory, widened for the conversion
      return context->print(s, "%ld", static_cast<long>(Load<int32_t>(data, i))) >= 0;
    case TYPE_EN_FLOAT:
      return context->print(s, "%g", static_cast<double>(Load<float>(data, i))) >= 0;
    case TYPE_EN_DOUBLE:
      return context->print(s, "%g", Load<double>(data, i)) >= 0;
    case TYPE_EN_UNSIGNED_CHAR:
      return context->print(s, "\\%.3o", static_cast<unsigned>(Load<unsigned char>(data, i))) >= 0;
    case TYPE_EN_UNSIGNED_SHORT:
      return context->print(s, "%hu", Load<unsigned short>(data, i)) >= 0;
    case TYPE_EN_UNSIGNED_INT:
      return context->print(s, "%u", Load<uint32_t>(data, i)) >= 0;
    case TYPE_EN_UNSIGNED_LONG:
      return context->print(s, "%lu", static_cast<unsigned long>(Load<uint32_t>(data, i))) >= 0;
    case TYPE_EN_VOID:  // the field's presence is its value
      return context->print(s, "True") >= 0;
    default:
      break;
  }
  if (type->kind == TYPE_KIND_ENUM) return print_enum(context, type, Load<int32_t>(data, i)) == 0;
  return true;  // struct values print nothing; they never occur in OBJECTs
}

}  // namespace

extern "C" {

int dump_fprintf(void *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = std::vfprintf(static_cast<FILE *>(stream), format, args);
  va_end(args);
  return result;
}

int print_enum(DUMP_CONTEXT *context, const TYPE_ENTRY *type, int value) {
  if (const char *name = getenumname(type, value))
    return context->print(context->stream, "%s", name) < 0 ? -1 : 0;
  return context->print(context->stream, "%d", value) < 0 ? -1 : 0;
}

int print_field_values(DUMP_CONTEXT *context, const TYPE_ENTRY *type, const void *data, int n,
                       int in_array) {
  if (data == nullptr || n < 0) n = 0;  // nothing to read
  if (IsCharType(type)) {
    // A text: up to n characters or the first NUL; never cut.
    const char *text = n > 0 ? static_cast<const char *>(data) : "";
    return context->print(context->stream, "%.*s", n, text) < 0 ? -1 : 0;
  }

  const int m = context->max_elements;
  // Head length: half of m rounded up; the last m - head elements follow
  // the elision text.
  const int head = n > m ? static_cast<int>((static_cast<int64_t>(m) + 1) / 2) : -1;
  const bool object = is_object_type(type);
  bool ok = true;
  for (int i = 0; ok && i <= n - 1; ++i) {
    bool after_cut = false;
    if (i == head) {
      i = head + (n - m);
      after_cut = true;
      ok = context->print(context->stream, " ... %d unprinted elements ... ", n - m) >= 0;
      if (!ok) break;
    }
    const bool last = i == n - 1;
    if (object) {
      const auto *nested = Load<const OBJECT *>(data, static_cast<size_t>(i));
      ok = PrintNestedObject(context, nested, after_cut, last, in_array);
    } else {
      ok = PrintElement(context, type, data, i);
      if (ok && !last) ok = context->print(context->stream, ", ") >= 0;
    }
  }
  return ok ? 0 : -1;
}

int dump_field(DUMP_CONTEXT *context, const DICT_ENTRY *entry, const FIELD *field) {
  void *s = context->stream;
  if (entry->is_array) {
    const void *values = field->u.values;
    const int count = field->count;
    if (is_object_type(entry->type)) {
      if (context->print(s, "{\n") < 0) return -1;
      ++context->indent;
      const int result = print_field_values(context, entry->type, values, count, 1);
      --context->indent;
      if (result != 0) return -1;
      if (count > 0 && context->print(s, "\n") < 0) return -1;
      return context->print(s, "%*s}", 4 * context->indent, "") < 0 ? -1 : 0;
    }
    if (IsCharType(entry->type)) return print_field_values(context, entry->type, values, count, 1);
    if (context->print(s, "{") < 0) return -1;
    if (print_field_values(context, entry->type, values, count, 1) != 0) return -1;
    return context->print(s, "}") < 0 ? -1 : 0;
  }
  // A scalar lives inline in the FIELD.
  if (print_field_values(context, entry->type, &field->u, 1, 0) != 0) return -1;
  if (entry->units != nullptr && context->print(s, " %s", entry->units) < 0) return -1;
  return 0;
}

int vobj_dump(DUMP_CONTEXT *context, const OBJECT *object) {
  if (object == nullptr) return -1;
  const void *head = object->fields;

  // Width pass: this OBJECT's own columns. The entries found for the first
  // fields are kept for the line pass; the dictionary is constant, so
  // looking them up again would give the same rows.
  const DICT_ENTRY *kept[kKeptEntries];
  int name_width = 0, description_width = 0, id_width = 0;
  int position = 0;
  for (const void *e = Q_Next(head); e != head; e = Q_Next(e), ++position) {
    const auto *field = static_cast<const FIELD *>(e);
    const DICT_ENTRY *entry = getdictbynumber(field->id);
    if (entry == nullptr) return -1;
    if (position < kKeptEntries) kept[position] = entry;
    const int name_len = static_cast<int>(std::strlen(entry->name));
    const int description_len = static_cast<int>(std::strlen(entry->description));
    if (name_len > name_width) name_width = name_len;
    if (description_len > description_width) description_width = description_len;
    if (DecimalDigits(field->id) > id_width) id_width = DecimalDigits(field->id);
  }

  void *s = context->stream;
  position = 0;
  for (const void *e = Q_Next(head); e != head; e = Q_Next(e), ++position) {
    const auto *field = static_cast<const FIELD *>(e);
    const DICT_ENTRY *entry = position < kKeptEntries ? kept[position] : getdictbynumber(field->id);
    if (entry == nullptr) return -1;
    if (!Indent(context, context->indent)) return -1;
    for (int k = 0; k < context->format_len; ++k) {
      int r = 0;
      switch (context->format[k]) {
        case 'n':
          r = context->print(s, "%-*s ", name_width, entry->name);
          break;
        case 'd':
          r = context->print(s, "%-*s ", description_width, entry->description);
          break;
        case 'i':
          r = context->print(s, "%*d ", id_width, field->id);
          break;
        default:  // obj_dump has checked the letters
          return -1;
      }
      if (r < 0) return -1;
    }
    if (context->print(s, "= ") < 0) return -1;
    if (dump_field(context, entry, field) != 0) return -1;
    if (context->print(s, "\n") < 0) return -1;
  }
  return 0;
}

int obj_dump(const OBJECT *object, DUMP_PRINT_FN print, void *stream, const char *format,
             int max_elements) {
  if (object == nullptr || print == nullptr) return -1;
  if (format == nullptr || format[0] == '\0') format = "id";
  const size_t length = std::strlen(format);
  if (length > INT_MAX) return -1;
  for (size_t k = 0; k < length; ++k) {
    if (format[k] != 'd' && format[k] != 'i' && format[k] != 'n') return -1;
  }
  if (max_elements == 1) max_elements = 2;
  if (max_elements <= 0) max_elements = INT_MAX;  // no limit

  DUMP_CONTEXT context{print, stream, format, static_cast<int>(length), max_elements, 0};
  return vobj_dump(&context, object);
}

}  // extern "C"
