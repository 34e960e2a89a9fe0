// What a record holds, described once: names of types and enum values,
// fields by ID or identifier, kinds, the spectrum and the shape of maps.
#include "records.h"

#include <dset/vital.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "known_fields.h"

namespace dset::tool {

// Never null, so callers can format the result directly.
const char *TypeName(const TYPE_ENTRY *type) {
  const char *name = gettypename(type);
  return name != nullptr ? name : "";
}

// Hands on the null for a value without a name; EnumName depends on it to fall back to digits.
const char *KnownEnumName(const TYPE_ENTRY *type, int32_t value) {
  return getenumname(type, value);
}

// A value 7 that has no name, or whose field is not in the dictionary, comes back as "7", so the
// text is always usable.
std::string EnumName(int32_t field_id, int32_t value) {
  const DICT_ENTRY *entry = getdictbynumber(field_id);
  const char *name = entry != nullptr ? KnownEnumName(entry->type, value) : nullptr;
  return name != nullptr ? name : std::to_string(value);
}

// The whole text must be one number within lowest and highest, both included. *value is written on
// success alone, so a caller's default survives a failure.
bool ParseInteger(std::string_view text, long long lowest, long long highest, long long *value) {
  std::string s(text);
  // strtoll would skip leading blanks, so they are refused first. The length cap leaves room for
  // any 64-bit number, whose decimal form takes at most 20 characters with its sign.
  if (s.empty() || s.size() > 24 || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  // strtoll's base 0 takes a leading 0 for octal: the command line means
  // decimal there, so such numbers (but 0 itself) are refused.
  const size_t digits = s.find_first_not_of("+-");
  // The length test lets a lone "0" through; "010" and "-07" are refused and "0x1F" passes.
  if (digits != std::string::npos && s[digits] == '0' && s.size() > digits + 1 &&
      s[digits + 1] != 'x' && s[digits + 1] != 'X') {
    return false;
  }
  // errno tells of overflow, end at the start means no digits, and a character left at end means
  // trailing text as in "12a".
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < lowest || v > highest) return false;
  *value = v;
  return true;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters for bytes from 0x80 up: tolower is undefined for negative values.
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance of a and b, a swap of neighbours counting as one edit, or
// `limit` + 1 once it must exceed `limit`.
size_t Distance(const std::string &a, const std::string &b, size_t limit) {
  const size_t la = a.size(), lb = b.size();
  // Each edit changes the length by at most one, so the difference in length is a lower bound that
  // saves filling the table.
  if ((la > lb ? la - lb : lb - la) > limit) return limit + 1;
  // Three rows of the edit table are enough: cur for i letters of a, prev for i - 1 and before for
  // i - 2, which only the swap needs.
  std::vector<size_t> before(lb + 1), prev(lb + 1), cur(lb + 1);
  for (size_t j = 0; j <= lb; ++j) prev[j] = j;
  for (size_t i = 1; i <= la; ++i) {
    cur[0] = i;
    size_t best = cur[0];
    for (size_t j = 1; j <= lb; ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
      // For "lits" and "list" the last step finds t and s exchanged and takes before[2] + 1 = 1,
      // where plain edits would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
      best = std::min(best, cur[j]);
    }
    // No later row can come back under the limit: a swap starts two rows up, but that row is at
    // most one lower than this one and the swap adds one.
    if (best > limit) return limit + 1;
    // Rotates the rows; the oldest becomes cur and is overwritten in the next round.
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  // The last row ended up in prev after the swap. The value can be larger than limit + 1, so
  // callers must test for "more than limit", not for equality.
  return prev[lb];
}

// The identifier without its family prefix ("AID_", "FID_", ...).
std::string_view Stem(std::string_view name) {
  // "AID_technique" gives "technique". A bare "AID_" is returned whole, so a name that is not
  // empty never gets an empty stem.
  return name.size() > 4 && name[3] == '_' ? name.substr(4) : name;
}

}  // namespace

std::vector<std::string> ClosestFields(std::string_view name, size_t most) {
  const std::string want = Lower(name);
  const std::string want_stem = Lower(Stem(name));
  // Two edits for names of up to 11 letters, then a quarter of the length: 16 letters allow 4.
  const size_t limit = std::max<size_t>(2, want.size() / 4);
  std::vector<std::pair<size_t, std::string>> scored;
  const int rows = getdictcount();
  for (int i = 0; i < rows; ++i) {
    const DICT_ENTRY *e = getdictbyindex(i);
    if (e == nullptr || e->name == nullptr || std::string_view(e->name) == "ALIAS") continue;
    const std::string have = Lower(e->name);
    size_t d = Distance(want, have, limit);
    // The right words under another family's prefix count as close; an
    // identifier holding the words comes after every misspelling.
    if (d > limit && !want_stem.empty() && Lower(Stem(e->name)) == want_stem) {
      // Ranks level with the farthest misspelling still accepted.
      d = limit;
    } else if (d > limit && want_stem.size() >= 4 && have.find(want_stem) != std::string::npos) {
      // The more letters around the words, the later it comes: for "energy", with limit 2, an
      // identifier of 15 letters scores 3 + 15 - 6 = 12. Stems under four letters are left out, as
      // they would turn up inside too many names.
      d = limit + 1 + have.size() - want_stem.size();
    } else if (d > limit) {
      continue;
    }
    scored.emplace_back(d, e->name);
  }
  // Pairs sort by score and then by name, so equal scores come out in alphabetical order.
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> out;
  for (const auto &[d, n] : scored) {
    if (out.size() == most) break;
    out.push_back(n);
  }
  return out;
}

std::string ClosestWord(std::string_view word, const std::vector<std::string> &candidates) {
  const std::string want = Lower(word);
  const size_t limit = std::max<size_t>(1, want.size() / 3);
  // Starting just past the limit rules out words that are too far off, and the strict comparison
  // below keeps the first of equally close ones. "shwo" has limit 1 and still finds "show", a swap
  // being one edit.
  size_t best = limit + 1;
  std::string found;
  for (const std::string &c : candidates) {
    const size_t d = Distance(want, Lower(c), limit);
    if (d < best) {
      best = d;
      found = c;
    }
  }
  return found;
}

std::string UnknownFieldMessage(std::string_view name) {
  std::string text = fmt::format("unknown field '{}'", name);
  const std::vector<std::string> close = ClosestFields(name);
  if (close.empty()) return text + " (dset fields PATTERN lists the fields)";
  text += "; did you mean ";
  for (size_t i = 0; i < close.size(); ++i) {
    // Three names read "'a', 'b' or 'c'".
    if (i > 0) text += i + 1 == close.size() ? " or " : ", ";
    text += "'" + close[i] + "'";
  }
  return text + "?";
}

const DICT_ENTRY *FindField(std::string_view text, std::string *error) {
  // The first character decides: text starting with a digit or a sign is an ID and is never looked
  // up as an identifier.
  const bool numeric = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                         text[0] == '-' || text[0] == '+');
  if (numeric) {
    long long id = 0;
    // The range covers both the signed and the unsigned spelling of a 32-bit ID.
    if (!ParseInteger(text, INT32_MIN, UINT32_MAX, &id)) {
      if (error != nullptr) {
        *error = fmt::format("bad field ID '{}' (a 32-bit number, decimal or 0x hex)", text);
      }
      return nullptr;
    }
    // Folds the two spellings into one: 4294967295, 0xFFFFFFFF and -1 all look up ID -1.
    const auto id32 = static_cast<int32_t>(static_cast<uint32_t>(id & 0xFFFFFFFF));
    const DICT_ENTRY *entry = id32 != 0 ? getdictbynumber(id32) : nullptr;
    if (entry == nullptr && error != nullptr) {
      *error = fmt::format("no field with ID {} in the dictionary", text);
    }
    return entry;
  }
  const std::string name(text);
  const DICT_ENTRY *entry = getdictbyname(name.c_str());
  // The suggestions compare the name with the whole dictionary, so they are made only for a caller
  // that wants the message.
  if (entry == nullptr && error != nullptr) *error = UnknownFieldMessage(text);
  return entry;
}

// A null object, a failing getter and a stored empty text all give an empty string; callers cannot
// tell them apart.
std::string StringField(const OBJECT *object, int32_t id) {
  char *text = nullptr;
  if (object == nullptr) return {};
  // The getter only reads.
  if (obj_get_string(const_cast<OBJECT *>(object), id, &text) != 0 || text == nullptr) return {};
  return text;
}

std::string Printable(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, which keeps Latin-1 letters; an escape byte 0x1B becomes
    // the four characters \x1b.
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
    } else if (keep_lines && (c == '\n' || c == '\t')) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

namespace {

// Scan type of an acquisition from its scan-type bits.
const char *ScanName(int32_t vital) {
  // The order settles records with several bits set: spectrum wins over map, and so on down.
  if (vital & VITAL_SPECTRUM) return "spectrum";
  if (vital & VITAL_MAPPING) return "map";
  if (vital & VITAL_IRREGULAR) return "irregular";
  if (vital & VITAL_LINESCAN) return "linescan";
  if (vital & VITAL_PROFILE) return "profile";
  return "";
}

// An enum value name without its "F_" prefix.
std::string ShortEnum(int32_t field, int32_t value) {
  std::string name = EnumName(field, value);
  if (name.rfind("F_", 0) == 0) name.erase(0, 2);
  return name;
}

}  // namespace

const char *KindName(int32_t vital) {
  // The first match wins, so a record with both the acquisition and the state bit is an
  // "acquisition"; KindDetail adds the state change to it.
  if (vital & VITAL_SPEC) return "spec";
  if (vital & VITAL_CONFIG) return "config";
  if (vital & VITAL_ACQUISITION) return "acquisition";
  if (vital & VITAL_STATE) return "state";
  return "unknown";
}

std::string TechniqueOf(int32_t vital) {
  if (!(vital & VITAL_ACQUISITION)) return {};
  return ShortEnum(kTechnique, (vital >> VITAL_TECHNIQUE_SHIFT) & 0xF);
}

const char *ScanTypeOf(int32_t vital) { return vital & VITAL_ACQUISITION ? ScanName(vital) : ""; }

// Builds for example "acquisition XPS spectrum processed" for a processed F_XPS spectrum. A spec
// record gets neither "raw" nor "processed".
std::string KindDetail(int32_t vital, bool processed) {
  std::string kind = KindName(vital);
  if (vital & VITAL_ACQUISITION) {
    kind.append(" ").append(TechniqueOf(vital));
    const char *scan = ScanName(vital);
    if (*scan != '\0') kind.append(" ").append(scan);
  }
  if (vital & VITAL_STATE) {
    // Adds the word only where it is missing: a config record with the state bit becomes "config
    // state" before the change is appended.
    if (!(vital & VITAL_ACQUISITION) && kind != "state") kind += " state";
    kind.append(" ").append(
        ShortEnum(FID_change_of_state, (vital >> VITAL_STATE_CHANGE_SHIFT) & 0xF));
  }
  if (!(vital & VITAL_SPEC)) kind += processed ? " processed" : " raw";
  return kind;
}

namespace {

bool Fill(const OBJECT *object, Spectrum *s, bool index_abscissa) {
  *s = Spectrum{};
  if (object == nullptr) return false;
  auto *obj = const_cast<OBJECT *>(object);  // the getters only read
  int32_t n = 0;
  float *y = nullptr;
  // The ordinate is the one thing a spectrum must have; without it *s stays reset.
  if (obj_get_float_array(obj, kOrdinateValues, &n, &y) != 0 || n <= 0 || y == nullptr) {
    return false;
  }
  s->ordinate.assign(y, y + n);
  s->abscissa_label = StringField(obj, kAbscissaLabel);
  s->abscissa_units = StringField(obj, kAbscissaUnits);
  s->ordinate_label = StringField(obj, kOrdinateLabel);
  s->ordinate_units = StringField(obj, kOrdinateUnits);
  int32_t nx = 0;
  double *x = nullptr;
  double start = 0.0, step = 0.0;
  // Stored values come first, but only with one for each ordinate; an array of another length is
  // passed over in favour of start and step.
  if (obj_get_double_array(obj, kAbscissaValues, &nx, &x) == 0 && nx == n && x != nullptr) {
    s->source = AbscissaSource::kValues;
    s->abscissa.assign(x, x + n);
  } else if (obj_get_double(obj, kSpectrumStart, &start) == 0 &&
             obj_get_double(obj, kSpectrumStep, &step) == 0) {
    s->source = AbscissaSource::kStartStep;
    s->abscissa.resize(static_cast<size_t>(n));
    // Multiplying instead of adding up keeps rounding errors from accumulating: start 500 and step
    // 0.5 put point 3 at 501.5.
    for (int32_t i = 0; i < n; ++i) s->abscissa[static_cast<size_t>(i)] = start + i * step;
    if (s->abscissa_units.empty()) {
      const DICT_ENTRY *e = getdictbynumber(kSpectrumStart);
      if (e != nullptr && e->units != nullptr) s->abscissa_units = e->units;
    }
  } else if (index_abscissa) {
    s->source = AbscissaSource::kIndex;
    s->abscissa.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) s->abscissa[static_cast<size_t>(i)] = i;
    if (s->abscissa_label.empty()) s->abscissa_label = "Point";
  }
  // True even when no abscissa was found, which leaves it empty; SpectrumOf is stricter and fails
  // then.
  return true;
}

}  // namespace

bool SpectrumOfRecord(const OBJECT *object, Spectrum *spectrum, bool index_abscissa) {
  try {
    return Fill(object, spectrum, index_abscissa);
  } catch (...) {  // out of memory for the copies
    *spectrum = Spectrum{};
    return false;
  }
}

bool SpectrumOf(const OBJECT *object, std::vector<double> *abscissa,
                std::vector<double> *ordinate) {
  Spectrum s;
  const bool ok = SpectrumOfRecord(object, &s) && s.source != AbscissaSource::kNone;
  // Either output may be null. On failure both are emptied, so no old values remain in the
  // caller's vectors.
  if (abscissa != nullptr) *abscissa = ok ? std::move(s.abscissa) : std::vector<double>{};
  if (ordinate != nullptr) *ordinate = ok ? std::move(s.ordinate) : std::vector<double>{};
  return ok;
}

bool GridOf(const OBJECT *object, Grid *grid) {
  *grid = Grid{};
  if (object == nullptr) return false;
  auto *obj = const_cast<OBJECT *>(object);
  int32_t n = 0, points = 0, lines = 0;
  int32_t *counts = nullptr;
  // The shape must account for every count. The product is taken in 64 bits, as two large 32-bit
  // sides could overflow and match n by chance.
  if (obj_get_int_array(obj, kMapCounts, &n, &counts) != 0 || counts == nullptr ||
      obj_get_int(obj, kMapPointsX, &points) != 0 || obj_get_int(obj, kMapLinesY, &lines) != 0 ||
      points <= 0 || lines <= 0 || static_cast<long long>(points) * lines != n) {
    return false;
  }
  grid->lines = lines;
  grid->points = points;
  // Keeps the getter's pointer without copying the counts.
  grid->counts = counts;
  return true;
}

}  // namespace dset::tool
