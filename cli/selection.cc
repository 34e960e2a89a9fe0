// Record selection: numbers and ranges, name pattern and kind, and the
// messages of a selection that names missing records or matches none.
#include <dset/vital.h>
#include <fnmatch.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "records.h"
#include "common.h"
#include "text_encoding.h"

namespace dset::tool {

namespace {

using Range = std::pair<long, long>;  // inclusive; second LONG_MAX for "12-"

// Takes plain digits only: a sign, a space or "0x" is refused here, before strtol could accept it.
bool ParseNumber(const std::string &text, long *value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtol reports overflow only through errno and leaves it untouched on success, so an old value
  // has to be cleared first. The upper bound keeps every accepted number within int, the type
  // record numbers are compared in.
  errno = 0;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || v < 1 || v > INT_MAX) return false;
  *value = v;
  return true;
}

// "5", "3-10", "7,9,12-"; false when malformed.
bool ParseNumbers(const std::string &text, std::vector<Range> *ranges, std::string *error) {
  ranges->clear();
  // Empty text succeeds with an empty list, which Selected reads as "no restriction on numbers".
  if (text.empty()) return true;
  size_t at = 0;
  while (true) {
    const size_t comma = text.find(',', at);
    const std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
    // The split is at the first dash, so "-5" fails on its empty head and "3-5-7" on its tail
    // "5-7", which is not all digits.
    const size_t dash = item.find('-');
    long first = 0, last = 0;
    bool ok;
    if (dash == std::string::npos) {
      ok = ParseNumber(item, &first);
      last = first;
    } else {
      ok = ParseNumber(item.substr(0, dash), &first);
      const std::string tail = item.substr(dash + 1);
      if (tail.empty()) {
        // Marks an open end: the range test in Selected then holds for any number from `first` up,
        // while MissingRecords recognises the marker and looks at `first` alone.
        last = LONG_MAX;
      } else {
        ok = ok && ParseNumber(tail, &last) && last >= first;
      }
    }
    if (!ok) {
      if (error != nullptr) {
        *error = "bad record selection '" + item + "' (record numbers from 1: 5, 3-10, 7,9,12-)";
      }
      return false;
    }
    ranges->emplace_back(first, last);
    if (comma == std::string::npos) return true;
    // After a trailing comma `at` equals the text's length, which substr allows; the item is then
    // empty and "7," is refused, as "7,,9" is.
    at = comma + 1;
  }
}

// The vital bit a kind word selects, or 0 for an unknown word (-1: any).
int32_t KindMask(const std::string &kind) {
  if (kind.empty()) return -1;
  if (kind == "acquisition") return VITAL_ACQUISITION;
  if (kind == "state") return VITAL_STATE;
  if (kind == "config") return VITAL_CONFIG;
  if (kind == "spec") return VITAL_SPEC;
  return 0;
}

}  // namespace

bool ValidateSelection(const Selection &sel, std::string *error) try {
  std::vector<Range> ranges;
  if (!ParseNumbers(sel.numbers, &ranges, error)) return false;
  if (KindMask(sel.kind) == 0) {
    if (error != nullptr) {
      *error = "bad kind '" + sel.kind + "' (acquisition, state, config or spec)";
    }
    return false;
  }
  return true;
} catch (...) {  // out of memory
  return false;
}

// Number, kind and name must all agree. A malformed number list or an unknown kind selects nothing
// and gives no message; ValidateSelection is what reports those.
bool Selected(const Selection &sel, int number, const char *name, int32_t vital) try {
  std::vector<Range> ranges;
  if (!ParseNumbers(sel.numbers, &ranges, nullptr)) return false;
  if (!ranges.empty()) {
    bool in = false;
    for (const Range &r : ranges) in = in || (number >= r.first && number <= r.second);
    if (!in) return false;
  }
  const int32_t mask = KindMask(sel.kind);
  // -1 needs its own test: a vital word of 0 would fail the mask even though no kind was asked
  // for.
  if (mask == 0 || (mask != -1 && (vital & mask) == 0)) return false;
  if (!sel.name_pattern.empty() &&
      fnmatch(sel.name_pattern.c_str(), name != nullptr ? name : "", 0) != 0) {
    return false;
  }
  return true;
} catch (...) {  // out of memory
  return false;
}

Pick PickRow(const Selection &sel, int number, const std::string &index_name, int32_t vital) {
  if (Selected(sel, number, index_name.c_str(), vital)) return Pick::kYes;
  constexpr size_t kIndexNameChars = 15;
  // A name shorter than the limit cannot have been cut, so its mismatch is final.
  if (sel.name_pattern.empty() || index_name.size() < kIndexNameChars) return Pick::kNo;
  // Asks again without the pattern, so that a row ruled out by its number or kind is not left
  // waiting for its full name.
  Selection unnamed = sel;
  unnamed.name_pattern.clear();
  return Selected(unnamed, number, index_name.c_str(), vital) ? Pick::kByFullName : Pick::kNo;
}

// A record without a name never matches, not even the pattern "*".
bool FullNameMatches(const Selection &sel, const OBJECT *object) {
  const std::string full = StringField(object, AID_region_name);
  return !full.empty() && fnmatch(sel.name_pattern.c_str(), full.c_str(), 0) == 0;
}

bool MissingRecords(const Selection &sel, int count, std::string *error) {
  std::vector<Range> ranges;
  if (!ParseNumbers(sel.numbers, &ranges, nullptr)) return true;  // refused elsewhere
  std::string missing;
  int items = 0;
  for (const Range &r : ranges) {
    const long last = r.second == LONG_MAX ? r.first : r.second;
    if (last <= count) continue;
    // Only the part past the end is named: with 7 records, "5-10,12" gives "no records 8-10,12:
    // the file holds records 1 to 7".
    const long first = r.first > count ? r.first : count + 1;
    if (items++ > 0) missing += ',';
    missing += std::to_string(first);
    if (last > first) {
      missing += '-';
      missing += std::to_string(last);
    }
  }
  if (items == 0) return true;
  if (error != nullptr) {
    // A lone item can still be a range, so the singular also requires that no dash was written.
    const bool one = items == 1 && missing.find('-') == std::string::npos;
    *error = "no record" + std::string(one ? " " : "s ") + missing + ": " +
             (count == 0   ? std::string("the file holds no records")
              : count == 1 ? std::string("the file holds record 1 only")
                           : "the file holds records 1 to " + std::to_string(count));
  }
  return false;
}

void NothingSelected(const char *path, const Selection &sel, const std::string &where, FILE *err) {
  std::string what;
  // Joins the criteria with commas: numbers "3-10" and kind "state" give "no record matches
  // records 3-10, --kind state".
  auto add = [&what](const std::string &part) { what += (what.empty() ? "" : ", ") + part; };
  if (!sel.numbers.empty()) add("records " + sel.numbers);
  // The pattern is held as stored bytes (TypedToStored): said as typed,
  // whether it was converted or kept as UTF-8 that Latin-1 cannot hold.
  if (!sel.name_pattern.empty()) add("--name '" + NameToUtf8(sel.name_pattern) + "'");
  if (!sel.kind.empty()) add("--kind " + sel.kind);
  if (!where.empty()) add("--where '" + where + "'");
  Error(err, path != nullptr ? path : "dset",
        what.empty() ? "no record selected" : "no record matches " + what);
}

}  // namespace dset::tool
