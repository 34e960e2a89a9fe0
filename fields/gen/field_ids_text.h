// The text of <dset/field_ids.h>: C enum constants for the dictionary's
// field IDs, the placeholders' typed IDs and the enum value names. Used by
// the build-time generator and by its tests; the tables themselves stay in
// the .def files.
//
// Naming: a field row's constant is its name; the ALIAS rows, which share
// one name, are ALIAS_<substitute>. A placeholder's constant is
// UNKNOWN_<TYPE>_FIELD or UNKNOWN_<TYPE>_ARRAY_FIELD, the typed ID with
// zero low bits that the lookup answers with that placeholder. An enum
// value's constant is its name; a name that several enum types give the
// same value is declared once, and one they give different values (or
// that a field or placeholder constant already takes) is declared as
// <name>_<type> for every type that has it, so that the header compiles as
// C and as C++.
#ifndef DSET_FIELDS_GEN_FIELD_IDS_TEXT_H
#define DSET_FIELDS_GEN_FIELD_IDS_TEXT_H

#include <stdint.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace dset::fields_gen {

struct FieldIdRow {
  int32_t id;
  int is_array;
  std::string name;        // row name; "ALIAS" for an ALIAS row
  std::string type;        // type name as in types.def
  std::string substitute;  // ALIAS rows: the substitute's name; else empty
};

struct EnumValueRow {
  std::string type;  // enum type name as in types.def
  std::string name;
  int32_t value;
};

struct Constant {
  std::string name;
  int32_t value;
  std::string comment;  // empty, or a short note for the line
};

// A C literal for `value` that is an int constant in C and C++.
inline std::string CLiteral(int32_t value) {
  char text[32];
  if (value == INT32_MIN)
    snprintf(text, sizeof text, "(-2147483647 - 1)");
  else if (value >= 0x1000000)
    snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  else
    snprintf(text, sizeof text, "%d", value);
  return text;
}

inline std::vector<Constant> FieldConstants(const std::vector<FieldIdRow>& rows) {
  std::vector<Constant> out;
  for (const FieldIdRow& row : rows) {
    if (!row.substitute.empty())
      out.push_back({"ALIAS_" + row.substitute, row.id, "ALIAS: decoded as " + row.substitute});
    else
      out.push_back({row.name, row.id, row.type + (row.is_array ? "[]" : "")});
  }
  return out;
}

// The typed IDs of the 24 placeholders, scalar then array, in the order of
// the built-in types.
inline std::vector<Constant> PlaceholderConstants(const std::vector<std::string>& built_ins) {
  std::vector<Constant> out;
  for (int array = 0; array < 2; ++array) {
    for (size_t t = 0; t < built_ins.size(); ++t) {
      std::string upper;
      for (char c : built_ins[t]) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      uint32_t id = 0x20000000u | (array ? 0x10000000u : 0u) | (static_cast<uint32_t>(t) << 20);
      out.push_back({"UNKNOWN_" + upper + (array ? "_ARRAY" : "") + "_FIELD",
                     static_cast<int32_t>(id), ""});
    }
  }
  return out;
}

// One list of constants per enum type, in table order, named by the rule
// at the top of this file. `taken` holds the names already declared.
inline std::vector<std::pair<std::string, std::vector<Constant>>> EnumConstants(
    const std::vector<EnumValueRow>& rows, const std::set<std::string>& taken) {
  std::map<std::string, std::set<int32_t>> values_of;
  for (const EnumValueRow& row : rows) values_of[row.name].insert(row.value);
  std::set<std::string> declared;
  std::vector<std::pair<std::string, std::vector<Constant>>> out;
  for (const EnumValueRow& row : rows) {
    if (out.empty() || out.back().first != row.type) out.push_back({row.type, {}});
    bool qualify = values_of[row.name].size() > 1 || taken.count(row.name) > 0;
    if (qualify) {
      out.back().second.push_back({row.name + "_" + row.type, row.value, ""});
    } else if (declared.insert(row.name).second) {
      out.back().second.push_back({row.name, row.value, ""});
    } else {
      out.back().second.push_back({"", row.value, row.name + " (declared above, same value)"});
    }
  }
  return out;
}

// The whole header, or an empty string with `error` set when two
// constants would still share a name.
inline std::string FieldIdsHeader(const std::vector<FieldIdRow>& fields,
                                  const std::vector<EnumValueRow>& values,
                                  const std::vector<std::string>& built_ins, std::string* error) {
  std::vector<Constant> field_constants = FieldConstants(fields);
  std::vector<Constant> placeholders = PlaceholderConstants(built_ins);
  std::set<std::string> taken;
  std::map<std::string, std::vector<std::string>> users;  // enum type -> fields of that type
  for (const FieldIdRow& row : fields)
    if (row.substitute.empty()) users[row.type].push_back(row.name);
  auto take = [&](const std::string& name) {
    if (name.empty()) return true;
    if (taken.insert(name).second) return true;
    *error = "two constants named " + name;
    return false;
  };
  for (const Constant& c : field_constants)
    if (!take(c.name)) return "";
  for (const Constant& c : placeholders)
    if (!take(c.name)) return "";
  auto enums = EnumConstants(values, taken);
  for (const auto& [type, constants] : enums)
    for (const Constant& c : constants)
      if (!take(c.name)) return "";

  std::string text;
  auto line = [&](const Constant& c) {
    std::string l = c.name.empty() ? "  /* " + c.comment + " = " + CLiteral(c.value) + " */"
                                   : "  " + c.name + " = " + CLiteral(c.value) + ",";
    if (!c.name.empty() && !c.comment.empty()) l += " /* " + c.comment + " */";
    text += l + "\n";
  };
  text +=
      "/* Constants for the field dictionary: every field ID, the typed IDs of the\n"
      " * placeholders, and every enum value name.\n"
      " *\n"
      " * Generated at build time from the dictionary's tables; do not edit. Use\n"
      " * the constants wherever a program names a field or an enum value, so that\n"
      " * it follows the tables:\n"
      " *\n"
      " *   obj_put_double(object, AID_spectrum_start, 1486.6);\n"
      " *   obj_put_enum(object, AID_technique, F_XPS);\n"
      " *\n"
      " * Names:\n"
      " *  - A field ID is named as its row (AID_technique = 1); the comment gives\n"
      " *    its type as the dictionary lists it (E12 is enum type 12, [] an array).\n"
      " *    The two ALIAS rows, misspelled IDs that decoding replaces by their\n"
      " *    substitutes, are ALIAS_<substitute>.\n"
      " *  - UNKNOWN_<TYPE>_FIELD and UNKNOWN_<TYPE>_ARRAY_FIELD are the typed IDs,\n"
      " *    low bits zero, of the 24 placeholders: a typed ID without a row, such\n"
      " *    as UNKNOWN_DOUBLE_FIELD | n, is given the placeholder of its type and\n"
      " *    array bit by getdictbynumber (id 0, name \"UNKNOWN\").\n"
      " *  - An enum value is named as in its table (F_XPS = 3), one C enum per\n"
      " *    enum type. A name that several types give the same value is declared\n"
      " *    once; a name they give different values, or that a field constant\n"
      " *    takes, is declared as <name>_<type> (a name N of type E27 as N_E27)\n"
      " *    in every type that has it.\n"
      " */\n"
      "#ifndef DSET_FIELD_IDS_H\n"
      "#define DSET_FIELD_IDS_H\n\n"
      "/* Field IDs, ascending. */\n"
      "enum dset_field_id {\n";
  for (const Constant& c : field_constants) line(c);
  text += "};\n\n/* Typed IDs of the placeholders: scalar, then array. */\nenum dset_unknown_field_id {\n";
  for (const Constant& c : placeholders) line(c);
  text += "};\n\n/* Enum values, one enum per enum type. */\n";
  for (const auto& [type, constants] : enums) {
    std::string used = "/* " + type + ":";
    const std::vector<std::string>& names = users[type];
    if (names.empty()) used += " no field";
    size_t width = used.size();
    for (size_t i = 0; i < names.size(); ++i) {
      std::string item = " " + names[i] + (i + 1 < names.size() ? "," : "");
      if (width + item.size() > 76) {
        used += "\n *";
        width = 2;
      }
      used += item;
      width += item.size();
    }
    bool any_named = false;
    for (const Constant& c : constants) any_named |= !c.name.empty();
    // C allows no empty enum: a type whose names are all declared above
    // keeps only its comment lines.
    text += used + " */\n";
    if (any_named) text += "enum dset_" + type + " {\n";
    for (const Constant& c : constants) line(c);
    if (any_named) text += "};\n";
  }
  text += "\n#endif /* DSET_FIELD_IDS_H */\n";
  return text;
}

// The rows of this build's tables.
inline std::vector<std::string> TableBuiltInNames() {
  return {
#define TYPE_BUILT_IN(pos, name, printable, size, proc) #name,
#define TYPE_ENUM(pos, name)
#define TYPE_STRUCT(pos, st)
#include "fields/types.def"
#undef TYPE_BUILT_IN
#undef TYPE_ENUM
#undef TYPE_STRUCT
  };
}

inline std::vector<FieldIdRow> TableFieldRows() {
  return {
#define FIELD_ROW(id, arr, name, desc, type, units) {static_cast<int32_t>(id), arr, #name, #type, ""},
#define ALIAS_ROW(id, sub) {static_cast<int32_t>(id), 0, "ALIAS", "char", #sub},
#include "fields/fields.def"
#undef FIELD_ROW
#undef ALIAS_ROW
  };
}

inline std::vector<EnumValueRow> TableEnumValues() {
  return {
#define ENUM_VALUE(type, name, value) {#type, #name, value},
#include "fields/enums.def"
#undef ENUM_VALUE
  };
}

}  // namespace dset::fields_gen

#endif  // DSET_FIELDS_GEN_FIELD_IDS_TEXT_H
