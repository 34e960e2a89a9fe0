// `dset fields [PATTERN]`: the dictionary at hand. Lists the fields whose
// identifier or description matches PATTERN (a word, or a shell-style
// pattern; case-insensitive), with ID, type, units and enum values.
#include <fmt/format.h>
#include <fnmatch.h>

#include "common.h"
#include "field_view.h"
#include "json.h"
#include "records.h"

namespace dset::tool {

namespace {

// Builds the whole listing in memory in one pass over the dictionary and writes it only when
// something matched. A row is kept if its name or its description matches, or if the pattern is
// empty; a null text matches nothing. Each kept row becomes a bare name, a JSON object or a table
// line, depending on the options. When no row is kept, the output is never opened and the error
// suggests a close identifier if there is one.
bool Matches(const std::string &pattern, const char *text) {
  if (text == nullptr) return false;
  if (pattern.find_first_of("*?[") == std::string::npos) {
    // A plain word matches anywhere in the text.
    return fnmatch(("*" + pattern + "*").c_str(), text, FNM_CASEFOLD) == 0;
  }
  // A pattern with wildcards has to cover the whole text: "scan*" matches "scan_type" but not "a
  // scan".
  return fnmatch(pattern.c_str(), text, FNM_CASEFOLD) == 0;
}

// Names A and B with values 0 and 1 give "A 0, B 1"; an empty table gives an empty string.
std::string EnumValues(const TYPE_ENTRY *type) {
  std::string text;
  for (int32_t k = 0; k < type->enum_count; ++k) {
    text += fmt::format("{}{} {}", k > 0 ? ", " : "", type->enum_table[k].name,
                        type->enum_table[k].value);
  }
  return text;
}

int RunFields(const std::string &pattern, const FieldsOptions &opt, FILE *out, FILE *err) {
  std::string text;
  long long found = 0;
  // The heading belongs to the table alone, so the other two formats hold nothing but entries.
  if (!opt.names && !opt.json) {
    text += fmt::format("{:<10}  {:<40}  {:<16}  {:<8}  {}\n", "ID", "IDENTIFIER", "TYPE",
                        "UNITS", "DESCRIPTION");
  }
  const int rows = getdictcount();
  for (int i = 0; i < rows; ++i) {
    const DICT_ENTRY *e = getdictbyindex(i);
    if (e == nullptr || e->substitute != 0) continue;  // ALIAS rows have no field of their own
    if (!pattern.empty() && !Matches(pattern, e->name) && !Matches(pattern, e->description)) {
      continue;
    }
    ++found;
    const std::string type = std::string(TypeName(e->type)) + (e->is_array ? "[]" : "");
    const bool is_enum = e->type->kind == TYPE_KIND_ENUM;
    // The names option is tested first and wins when JSON is requested as well.
    if (opt.names) {
      text += std::string(e->name) + "\n";
    } else if (opt.json) {
      fmt::format_to(std::back_inserter(text), "{{\"id\":{},\"identifier\":", e->id);
      AppendJsonString(&text, e->name);
      text += ",\"description\":";
      AppendJsonString(&text, e->description != nullptr ? e->description : "");
      text += ",\"type\":";
      AppendJsonString(&text, type);
      text += ",\"units\":";
      if (e->units != nullptr) {
        AppendJsonString(&text, e->units);
      } else {
        // A missing unit is written as null, which keeps it distinct from an empty unit text.
        text += "null";
      }
      if (is_enum) {
        text += ",\"values\":{";
        for (int32_t k = 0; k < e->type->enum_count; ++k) {
          if (k > 0) text += ",";
          AppendJsonString(&text, e->type->enum_table[k].name);
          fmt::format_to(std::back_inserter(text), ":{}", e->type->enum_table[k].value);
        }
        text += "}";
      }
      // Each object ends its own line, so a reader can parse the output line by line.
      text += "}\n";
    } else {
      // The ID is turned into text first so that it pads like the other columns. Widths are
      // minimums: a longer identifier shifts the rest of its row and is not cut.
      text += fmt::format("{:<10}  {:<40}  {:<16}  {:<8}  {}\n",
                          fmt::format("{:#x}", static_cast<uint32_t>(e->id)), e->name, type,
                          e->units != nullptr ? e->units : "",
                          e->description != nullptr ? e->description : "");
      if (is_enum) text += "            values: " + EnumValues(e->type) + "\n";
    }
  }
  if (found == 0) {
    Error(err, "dset fields", "no field matches '" + pattern + "'" +
                                  (ClosestFields(pattern).empty()
                                       ? std::string()
                                       : "; did you mean '" + ClosestFields(pattern)[0] + "'?"));
    return kExitDamaged;
  }
  Output o;
  if (!o.Adopt(out, err)) return kExitUsage;
  std::fwrite(text.data(), 1, text.size(), o.get());
  // Buffered text may fail to reach the file until it is closed, so the result of Close decides
  // success.
  return o.Close() ? kExitOk : kExitUsage;
}

}  // namespace

int Fields(const std::string &pattern, const FieldsOptions &options, FILE *out, FILE *err) {
  return Guarded("dset fields", err, [&] { return RunFields(pattern, options, out, err); });
}

}  // namespace dset::tool
