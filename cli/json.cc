// JSON text of records and the one string escaper.
#include "json.h"

#include <dset/fields.h>
#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "field_view.h"
#include "text_encoding.h"

namespace dset::tool {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 means 2, 0xE2 means 3, 0xF0 means 4. Continuation bytes
  // and 0xC0 or 0xC1, which could only begin overlong forms, give 0.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  // The 3-byte test above also accepts 0xF5 and higher, which begin no valid sequence.
  if (c >= 0xF5) n = 0;
  // A sequence cut off by the end of the text counts as invalid. This check must precede the reads
  // of the following bytes.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
  if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
  if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
  if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
  return n;
}

void AppendNumber(std::string *out, const FieldView &v, int32_t i) {
  const double d = v.Number(i);
  if ((v.builtin == TYPE_EN_FLOAT || v.builtin == TYPE_EN_DOUBLE) && !std::isfinite(d)) {
    out->append("null");  // JSON has no NaN or infinity
  } else {
    out->append(v.NumberText(i));
  }
}

// Elements 0..count-1 through `one`, bracketed for an array field.
template <typename One>
void AppendValues(std::string *out, const FieldView &v, One one) {
  // A scalar has count 1 and comes out as a bare value; an array without elements comes out as [].
  if (v.is_array) out->push_back('[');
  for (int32_t i = 0; i < v.count; ++i) {
    if (i > 0) out->push_back(',');
    one(i);
  }
  if (v.is_array) out->push_back(']');
}

// Declared ahead because AppendField and AppendFields call each other for nested OBJECTs.
void AppendFields(std::string *out, const OBJECT *object, bool keyed);

// One field object; keyed: nested OBJECTs' fields keyed too.
void AppendField(std::string *out, const FieldView &v, bool keyed) {
  fmt::format_to(std::back_inserter(*out), "{{\"id\":{},\"identifier\":", v.id);
  AppendJsonString(out, v.identifier);
  out->append(",\"description\":");
  AppendJsonString(out, v.description);
  out->append(",\"type\":");
  AppendJsonString(out, std::string(v.type) + (v.is_array ? "[]" : ""));
  out->append(",\"units\":");
  if (v.units != nullptr) {
    AppendJsonString(out, v.units);
  } else {
    out->append("null");
  }
  out->append(",\"value\":");
  switch (v.kind) {
    case ValueKind::kEnum:
      // A number that the enumeration lacks stays a bare number. If only 1 is named, as A, the
      // array 1, 99 gives the value ["A",99] and the enum [1,99], so both lists line up by index.
      AppendValues(out, v, [&](int32_t i) {
        if (const char *name = v.KnownEnumName(i)) {
          AppendJsonString(out, name);
        } else {
          fmt::format_to(std::back_inserter(*out), "{}", v.EnumValue(i));
        }
      });
      out->append(",\"enum\":");
      AppendValues(out, v, [&](int32_t i) {
        fmt::format_to(std::back_inserter(*out), "{}", v.EnumValue(i));
      });
      break;
    case ValueKind::kText:
      // Utf8Text has already converted the text; AppendStoredJsonString would convert it a second
      // time and garble characters beyond ASCII.
      AppendJsonString(out, v.Utf8Text());
      break;
    case ValueKind::kVoid:
      out->append("null");
      if (v.is_array) fmt::format_to(std::back_inserter(*out), ",\"count\":{}", v.count);
      break;
    case ValueKind::kObject:
      AppendValues(out, v, [&](int32_t i) {
        out->append("{\"fields\":");
        // A null nested OBJECT yields an empty list of fields, since FieldsOf returns no views for
        // null.
        AppendFields(out, v.Object(i), keyed);
        out->push_back('}');
      });
      break;
    case ValueKind::kNumber:
      AppendValues(out, v, [&](int32_t i) { AppendNumber(out, v, i); });
      break;
    case ValueKind::kStruct:
      out->append("null");  // legacy struct values never occur in OBJECTs
      break;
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
      // A nonzero length is at least 2, so the next byte exists.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (c == 0xC2 && next < 0xA0) {
        // The C1 controls U+0080-U+009F: escaped like the C0 ones, so that
        // no text reaches a terminal that shows the JSON as a control.
        fmt::format_to(std::back_inserter(*out), "\\u{:04x}", next);
      } else {
        out->append(text.substr(i, n));
      }
      // The whole sequence is skipped here, and continue avoids the single-byte step at the end of
      // the loop, which would drop the byte after it.
      i += n;
      continue;
    } else {
      fmt::format_to(std::back_inserter(*out), "\\u{:04x}", c);  // Latin-1
    }
    ++i;
  }
  out->push_back('"');
}

// Conversion has to come first: AppendJsonString alone would take the stored bytes 0xC3 0xA9 for
// one UTF-8 character, not two Latin-1 ones.
void AppendStoredJsonString(std::string *out, std::string_view stored) {
  AppendJsonString(out, StoredToUtf8(stored));
}

namespace {

// The fields as an array, or keyed by identifier as an object.
void AppendFields(std::string *out, const OBJECT *object, bool keyed) {
  out->push_back(keyed ? '{' : '[');
  bool first = true;
  // The comma depends on a flag because FieldsOf has already left out fields without a dictionary
  // entry; an OBJECT with no views gives [] or {}.
  for (const FieldView &v : FieldsOf(object)) {
    if (!first) out->push_back(',');
    first = false;
    if (keyed) {
      AppendJsonString(out, v.identifier);
      out->push_back(':');
    }
    AppendField(out, v, keyed);
  }
  out->push_back(keyed ? '}' : ']');
}

}  // namespace

void AppendFieldsJson(std::string *out, const OBJECT *object) {
  AppendFields(out, object, false);
}

void AppendKeyedFieldsJson(std::string *out, const OBJECT *object) {
  AppendFields(out, object, true);
}

void AppendRecordJson(std::string *out, int number, const std::string &name, int version,
                      const char *kind, const OBJECT *object, bool keyed) {
  fmt::format_to(std::back_inserter(*out), "{{\"number\":{},\"name\":", number);
  // The name is stored text and needs the conversion, while kind is escaped as it stands.
  AppendStoredJsonString(out, name);
  fmt::format_to(std::back_inserter(*out), ",\"version\":{},\"kind\":", version);
  AppendJsonString(out, kind);
  out->append(",\"fields\":");
  if (keyed) {
    AppendKeyedFieldsJson(out, object);
  } else {
    AppendFieldsJson(out, object);
  }
  out->push_back('}');
}

}  // namespace dset::tool
