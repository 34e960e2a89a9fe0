// `dset check`: reads every version of every record, checks each index
// entry against its record, maps the file's storage and scans it for
// records that nothing refers to (examine.cc), then reports: the verdict
// line first, a summary in the file's terms, then the details (a screenful
// unless --all). Status 0 when sound, 1 when anything is damaged or lost.
#include <fmt/format.h>

#include <iterator>

#include "common.h"
#include "examine.h"
#include "json.h"
#include "text_encoding.h"

namespace dset::tool {

namespace {

// Detail lines shown without --all: what fits a terminal under the summary.
constexpr size_t kScreenLines = 20;

// The doubled braces are format escapes for a literal brace. The name and the problem text go
// through AppendStoredJsonString rather than the format string, so their quotes and escapes are
// left to that function, while numbers and booleans are written bare.
void AppendProblemJson(std::string *out, const Problem &p) {
  fmt::format_to(std::back_inserter(*out), "{{\"record\":{},\"name\":", p.record);
  AppendStoredJsonString(out, p.name);
  fmt::format_to(std::back_inserter(*out), ",\"offset\":{},\"unindexed\":{},\"problem\":",
                 p.offset, p.unindexed ? "true" : "false");
  AppendStoredJsonString(out, p.what);
  out->push_back('}');
}

// Writes a whole member with its leading comma, so the object must already hold at least one
// member. The key is copied unescaped and must be a plain literal. An empty list still yields the
// member, for example ,"notes":[].
template <typename Item, typename Append>
void AppendJsonArray(std::string *out, const char *key, const std::vector<Item> &items,
                     Append append) {
  fmt::format_to(std::back_inserter(*out), ",\"{}\":[", key);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out->push_back(',');
    append(out, items[i]);
  }
  out->push_back(']');
}

// The caller decides soundness; this only words it. With three readable records, no problems,
// consistent storage and one note the line ends "0 problems; storage consistent; sound (1 note)".
std::string VerdictLine(const char *path, const Examination &x, bool sound) {
  const size_t problems = x.problems.size();
  std::string line = fmt::format("{}: {} records, {} readable, {} problem{}; storage {}{}", path,
                                 x.snap.nrecords, x.records_whole, problems,
                                 problems == 1 ? "" : "s",
                                 x.storage_consistent ? "consistent" : "inconsistent",
                                 sound ? "; sound" : "; DAMAGED");
  if (!x.notes.empty())
    line += fmt::format(" ({} note{})", x.notes.size(), x.notes.size() == 1 ? "" : "s");
  return line + "\n";
}

// Builds the object by hand in a fixed order, each piece after the first starting with its own
// comma. With quiet the four arrays are present but empty, while the counts before them keep their
// full values, so a reader must not take the array length for the count.
std::string JsonReport(const char *path, const Examination &x, bool sound, bool quiet) {
  std::string text = "{\"file\":";
  AppendJsonString(&text, NameToUtf8(path));
  fmt::format_to(std::back_inserter(text),
                 ",\"sound\":{},\"header_readable\":{},\"records\":{},\"readable\":{},\"storage_consistent\":{},"
                 "\"lost_space\":{},\"versions_readable\":{},\"versions_lost\":{},"
                 "\"unreachable\":{},\"duplicates\":{},\"unindexed\":{},\"messages\":{},"
                 "\"problem_count\":{},\"note_count\":{},\"journal\":",
                 sound ? "true" : "false", x.header_ok ? "true" : "false", x.snap.nrecords,
                 x.records_whole,
                 x.storage_consistent ? "true" : "false", x.lost_space, x.readable.size(),
                 x.versions_lost, x.unreachable, x.duplicates, x.carved.size(), x.messages,
                 x.problems.size(), x.notes.size());
  AppendJsonString(&text, NameToUtf8(JournalWords(x.snap.journal_state, x.snap.journal_path)));
  // Indexed by the state's number, so the order must follow the values of the DS_JOURNAL_*
  // constants. The snapshot's initial -1, or a number above 3, fails the range test below and is
  // written as "unknown".
  static constexpr const char *kJournalStates[] = {"none", "live", "stale", "unusable"};
  const int state = x.snap.journal_state;
  text += ",\"journal_state\":";
  AppendJsonString(&text, state >= 0 && state <= 3 ? kJournalStates[state] : "unknown");
  fmt::format_to(std::back_inserter(text), ",\"hard_links\":{}", x.hard_links);
  text += ",\"summary\":";
  std::string summary;
  for (const std::string &s : x.summary) summary += (summary.empty() ? "" : " ") + s;
  AppendStoredJsonString(&text, summary);
  // A named empty vector lets the conditional choose between two const lvalues of one type, so the
  // full list is passed by reference and not copied.
  const std::vector<Problem> none;
  AppendJsonArray(&text, "problems", quiet ? none : x.problems, AppendProblemJson);
  AppendJsonArray(&text, "notes", quiet ? none : x.notes, AppendProblemJson);
  const std::vector<ReadableVersion> no_versions;
  AppendJsonArray(&text, "versions", quiet ? no_versions : x.readable,
                  [](std::string *out, const ReadableVersion &v) {
                    fmt::format_to(std::back_inserter(*out),
                                   "{{\"record\":{},\"version\":\"{}\",\"offset\":{}}}", v.record,
                                   v.processed ? "processed" : "raw", v.offset);
                  });
  const std::vector<DSET_MAP_CARVED> no_carved;
  AppendJsonArray(&text, "carved", quiet ? no_carved : x.carved,
                  [](std::string *out, const DSET_MAP_CARVED &c) {
                    fmt::format_to(std::back_inserter(*out),
                                   "{{\"offset\":{},\"length\":{},\"number\":{},\"name\":",
                                   c.offset, c.length, c.objno);
                    AppendStoredJsonString(out, c.name);
                    out->push_back('}');
                  });
  // The closing brace comes only here, after the last array; a new member has to be appended
  // before it.
  text += "}\n";
  return text;
}

// Quiet ends after the verdict line, so --all and the report have no effect with it.
std::string TextReport(const char *path, const Examination &x, bool sound,
                       const CheckOptions &options) {
  std::string text = VerdictLine(path, x, sound);
  if (options.quiet) return text;
  std::string paragraph;
  for (const std::string &s : x.summary) paragraph += (paragraph.empty() ? "" : " ") + s;
  if (!paragraph.empty()) text += paragraph + "\n";
  // Problems and notes share one numbering, problems first, so the limit cuts notes before it cuts
  // a problem. With 15 problems and 10 notes, 20 lines are shown: all the problems and 5 notes,
  // then "... and 5 more lines".
  const size_t lines = x.problems.size() + x.notes.size();
  const size_t shown = options.all ? lines : std::min(lines, kScreenLines);
  for (size_t i = 0; i < shown; ++i) {
    if (i < x.problems.size())
      text += ProblemText(x.problems[i]) + "\n";
    else
      text += "note: " + ProblemText(x.notes[i - x.problems.size()]) + "\n";
  }
  if (shown < lines)
    text += fmt::format("... and {} more line{} (dset check --all shows every line)\n",
                        lines - shown, lines - shown == 1 ? "" : "s");
  // The report lines are outside the screen limit and are appended as they stand, with no newline
  // added here.
  if (options.report)
    for (const std::string &line : x.report) text += line;
  return text;
}

// A file refused for its magic number may still hold records: carving
// counts them, and the user learns what recover --scan would give back.
void CountCarvedInRefused(const char *path, FILE *err) {
  constexpr int32_t kMagic = 0xDE01;  // the first word of every dataset
  const std::string file = DatasetFileName(path);
  // Mapping the file by name would open and close it, which would drop record locks this process
  // holds through another handle.
  if (OpenInThisProcess(file)) return;
  DSET_STORAGE_MAP *map = dataset_storage_map_file(file.c_str());
  if (map == nullptr) return;
  // A file whose first word is right was refused for some other reason, so the hint about scanning
  // would not explain that refusal. Files under 1024 bytes, and those where carving found nothing,
  // stay silent too.
  if (map->file_size >= 1024 && map->magic != kMagic && map->carved_count > 0) {
    Error(err, path,
          fmt::format("scanning finds {} record{} in it; dset recover --scan copies {}",
                      map->carved_count, map->carved_count == 1 ? "" : "s",
                      map->carved_count == 1 ? "it" : "them"));
  }
  dataset_free_storage_map(map);
}

}  // namespace

// The order is open, examine, close, then report: everything printed comes from the Examination,
// which outlives the handle.
static int RunCheck(const char *path, FILE *out, FILE *err, const CheckOptions &options) {
  Session session;
  dataset_errno = 0;  // a refusal below sets its own code
  if (const int status = session.Open(path, nullptr, out, err); status != kExitOk) {
    // Session::Open refuses a null path without a message, and there is then no file to scan. A
    // pending journal is left out because the raw bytes may belong to the interrupted commit.
    if (path != nullptr && dataset_errno != DS_JOURNAL_PENDING) CountCarvedInRefused(path, err);
    return status;
  }
  Examination x;
  // The extra report is requested only for text output, since JsonReport does not use it.
  Examine(session.ds, path, err, true, options.report && !options.json, &x);
  close_dataset(session.ds);  // the report below needs no lock
  // The Session destructor closes a handle that is not null, so clearing it here prevents a second
  // close.
  session.ds = nullptr;
  if (x.map_error == DS_JOURNAL_PENDING) {
    // A writer was killed in a commit since the open: nothing can be read.
    Error(err, path, JournalRefusalText());
    return kExitUsage;
  }
  // Problems alone decide the verdict and the exit status; notes are printed but leave the file
  // sound.
  const bool sound = x.problems.empty();
  const std::string text =
      options.json ? JsonReport(path, x, sound, options.quiet) : TextReport(path, x, sound, options);
  Output &o = session.out;
  // The result of fwrite need not be tested here: a short write sets the stream's error flag,
  // which Close checks. A failed write then ends with kExitUsage even for a sound file, because
  // the report did not arrive.
  std::fwrite(text.data(), 1, text.size(), o.get());
  if (!o.Close()) return kExitUsage;
  return sound ? kExitOk : kExitDamaged;
}

// Building the report allocates and formats, so the body runs inside Guarded, which turns an
// exception into a message and kExitUsage.
int Check(const char *path, FILE *out, FILE *err, const CheckOptions &options) {
  return Guarded(path, err, [&] { return RunCheck(path, out, err, options); });
}

// Short form for callers that need only these two switches; the other options keep their defaults.
int Check(const char *path, FILE *out, FILE *err, bool json, bool quiet) {
  CheckOptions options;
  options.json = json;
  options.quiet = quiet;
  return Check(path, out, err, options);
}

}  // namespace dset::tool
