// JSON text of records and the one string escaper.
#include "json.h"

#include <dset/fields.h>
#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace dset::tool {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (c >= 0xF5) n = 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
  if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
  if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
  if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
  return n;
}

const char *const kBuiltInNames[] = {"char",          "short",          "int",
                                     "long",          "float",          "double",
                                     "unsigned char", "unsigned short", "unsigned int",
                                     "unsigned long", "void",           "OBJECT"};

int BuiltIn(const TYPE_ENTRY *type) {
  const long pos = type - g_typetab;
  return pos >= TYPE_EN_FIRST_BUILT_IN && pos <= TYPE_EN_LAST_BUILT_IN ? static_cast<int>(pos)
                                                                        : -1;
}

void AppendFloat(std::string *out, double v, bool single) {
  if (!std::isfinite(v)) {
    out->append("null");  // JSON has no NaN or infinity
  } else if (single) {
    fmt::format_to(std::back_inserter(*out), "{}", static_cast<float>(v));
  } else {
    fmt::format_to(std::back_inserter(*out), "{}", v);
  }
}

// One value of built-in type `pos` at `p`.
void AppendValue(std::string *out, int pos, const void *p) {
  switch (pos) {
    case TYPE_EN_CHAR:
      fmt::format_to(std::back_inserter(*out), "{}", static_cast<int>(*static_cast<const char *>(p)));
      break;
    case TYPE_EN_SHORT:
      fmt::format_to(std::back_inserter(*out), "{}", *static_cast<const short *>(p));
      break;
    case TYPE_EN_INT:
    case TYPE_EN_LONG:
      fmt::format_to(std::back_inserter(*out), "{}", *static_cast<const int32_t *>(p));
      break;
    case TYPE_EN_FLOAT:
      AppendFloat(out, *static_cast<const float *>(p), true);
      break;
    case TYPE_EN_DOUBLE:
      AppendFloat(out, *static_cast<const double *>(p), false);
      break;
    case TYPE_EN_UNSIGNED_CHAR:
      fmt::format_to(std::back_inserter(*out), "{}", *static_cast<const unsigned char *>(p));
      break;
    case TYPE_EN_UNSIGNED_SHORT:
      fmt::format_to(std::back_inserter(*out), "{}", *static_cast<const unsigned short *>(p));
      break;
    case TYPE_EN_UNSIGNED_INT:
    case TYPE_EN_UNSIGNED_LONG:
      fmt::format_to(std::back_inserter(*out), "{}", *static_cast<const uint32_t *>(p));
      break;
    case TYPE_EN_OBJECT: {
      const OBJECT *nested = *static_cast<OBJECT *const *>(p);
      out->append("{\"fields\":");
      AppendFieldsJson(out, nested);
      out->push_back('}');
      break;
    }
    default:
      out->append("null");
  }
}

const char *EnumValueName(const TYPE_ENTRY *type, int32_t value) {
  for (int32_t i = 0; i < type->enum_count; ++i) {
    if (type->enum_table[i].value == value) return type->enum_table[i].name;
  }
  return nullptr;
}

void AppendEnum(std::string *out, const TYPE_ENTRY *type, int32_t value) {
  const char *name = EnumValueName(type, value);
  if (name != nullptr) {
    AppendJsonString(out, name);
  } else {
    fmt::format_to(std::back_inserter(*out), "{}", value);
  }
}

void AppendField(std::string *out, const DICT_ENTRY *entry, const FIELD *field) {
  out->append("{\"id\":");
  fmt::format_to(std::back_inserter(*out), "{}", field->id);
  out->append(",\"identifier\":");
  AppendJsonString(out, Identifier(entry, field->id));
  out->append(",\"description\":");
  AppendJsonString(out, entry->description != nullptr ? entry->description : "");
  out->append(",\"type\":");
  std::string type = TypeName(entry);
  if (entry->is_array) type += "[]";
  AppendJsonString(out, type);
  out->append(",\"units\":");
  if (entry->units != nullptr) {
    AppendJsonString(out, entry->units);
  } else {
    out->append("null");
  }
  out->append(",\"value\":");
  const TYPE_ENTRY *t = entry->type;
  const int pos = BuiltIn(t);
  if (t->kind == TYPE_KIND_ENUM) {
    const auto *values = entry->is_array ? static_cast<const int32_t *>(field->u.values)
                                         : &field->u.i;
    const int32_t n = entry->is_array ? field->count : 1;
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) out->append(",\"enum\":");
      if (entry->is_array) out->push_back('[');
      for (int32_t i = 0; i < n; ++i) {
        if (i > 0) out->push_back(',');
        if (pass == 0) {
          AppendEnum(out, t, values[i]);
        } else {
          fmt::format_to(std::back_inserter(*out), "{}", values[i]);
        }
      }
      if (entry->is_array) out->push_back(']');
    }
  } else if (!entry->is_array) {
    if (pos == TYPE_EN_CHAR) {
      AppendJsonString(out, std::string_view(&field->u.c, 1));
    } else {
      AppendValue(out, pos, &field->u);
    }
  } else if (pos == TYPE_EN_CHAR) {
    const auto *text = static_cast<const char *>(field->u.values);
    size_t n = text != nullptr ? static_cast<size_t>(field->count) : 0;
    while (n > 0 && text[n - 1] == '\0') --n;  // the terminating NUL(s)
    AppendJsonString(out, std::string_view(text != nullptr ? text : "", n));
  } else if (pos == TYPE_EN_VOID) {
    out->append("null,\"count\":");
    fmt::format_to(std::back_inserter(*out), "{}", field->count);
  } else if (pos >= 0) {
    out->push_back('[');
    const auto *bytes = static_cast<const char *>(field->u.values);
    for (int32_t i = 0; i < field->count && bytes != nullptr; ++i) {
      if (i > 0) out->push_back(',');
      AppendValue(out, pos, bytes + static_cast<size_t>(i) * static_cast<size_t>(t->size));
    }
    out->push_back(']');
  } else {
    out->append("null");  // legacy struct values never occur in OBJECTs
  }
  out->push_back('}');
}

}  // namespace

void AppendJsonString(std::string *out, std::string_view text) {
  out->push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(*out), "\\u{:04x}", c);
    } else if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (const size_t n = Utf8Length(text, i); n != 0) {
      out->append(text.substr(i, n));
      i += n;
      continue;
    } else {
      fmt::format_to(std::back_inserter(*out), "\\u{:04x}", c);  // Latin-1
    }
    ++i;
  }
  out->push_back('"');
}

const char *TypeName(const DICT_ENTRY *entry) {
  const int pos = BuiltIn(entry->type);
  if (pos >= 0) return kBuiltInNames[pos];
  return entry->type->kind == TYPE_KIND_ENUM ? "enum" : "struct";
}

std::string Identifier(const DICT_ENTRY *entry, int32_t id) {
  if (entry->id == 0 || entry->name == nullptr) {
    return fmt::format("UNKNOWN_{:#x}", static_cast<uint32_t>(id));
  }
  return entry->name;
}

void AppendFieldsJson(std::string *out, const OBJECT *object) {
  out->push_back('[');
  bool first = true;
  if (object != nullptr) {
    for (const void *e = Q_Next(object->fields); e != object->fields; e = Q_Next(e)) {
      const auto *f = static_cast<const FIELD *>(e);
      const DICT_ENTRY *entry = getdictbynumber(f->id);
      if (entry == nullptr) continue;  // the decoder never keeps such a field
      if (!first) out->push_back(',');
      first = false;
      AppendField(out, entry, f);
    }
  }
  out->push_back(']');
}

void AppendRecordJson(std::string *out, int number, const std::string &name, int version,
                      const char *kind, const OBJECT *object) {
  fmt::format_to(std::back_inserter(*out), "{{\"number\":{},\"name\":", number);
  AppendJsonString(out, name);
  fmt::format_to(std::back_inserter(*out), ",\"version\":{},\"kind\":", version);
  AppendJsonString(out, kind);
  out->append(",\"fields\":");
  AppendFieldsJson(out, object);
  out->push_back('}');
}

}  // namespace dset::tool
