// dset: check, list, show, export and recover dataset files. The command
// line is parsed here; every subcommand is one call of the tool library.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"
#include "text_encoding.h"
#include "tool.h"

namespace {

using dset::tool::Selection;

constexpr const char *kWhereHelp =
    "records whose content matches EXPR, e.g. \"AID_technique == F_XPS and "
    "AID_spectrum_start > 500\" (==, !=, <, <=, >, >=, ~ and !~ for patterns, "
    "and, or, not; man dset)";

// SELECTION of the subcommands that take one.
void AddSelection(CLI::App *cmd, Selection *sel) {
  // The parser writes through these pointers during parse, so the Selection must outlive it. ls,
  // show and export can share one because a command line runs a single subcommand.
  cmd->add_option("SELECTION", sel->numbers, "record numbers and ranges: 5, 3-10, 7,9,12-");
  // Typed in UTF-8, matched against the stored (Latin-1) names.
  cmd->add_option("--name", sel->name_pattern, "records whose name matches PATTERN (shell-style)")
      ->transform([](std::string typed) { return dset::tool::TypedToStored(typed); })
      ->type_name("PATTERN");
  // Other words are refused while parsing, so a kind typed here is one of these four.
  cmd->add_option("--kind", sel->kind, "records of one kind")
      ->check(CLI::IsMember({"acquisition", "state", "config", "spec"}))
      ->type_name("KIND");
}

// The names an option answers to: "--json", "-q".
std::vector<std::string> OptionNames(const CLI::App *cmd) {
  std::vector<std::string> names;
  // Goes from the subcommand up to the application, so that of two equal names the inner one comes
  // first and is the one kept.
  for (const CLI::App *level = cmd; level != nullptr; level = level->get_parent()) {
    for (const CLI::Option *opt : level->get_options()) {
      // Positional arguments have neither long nor short names and add nothing.
      for (const std::string &n : opt->get_lnames()) names.push_back("--" + n);
      for (const std::string &n : opt->get_snames()) names.push_back("-" + n);
      // A subcommand's --help hides its parent's.
      for (size_t i = names.size() - opt->get_lnames().size() - opt->get_snames().size();
           i < names.size();) {
        // The loop starts at the names just added and compares each with those before it. After an
        // erase the next name has moved to index i, so i advances only when nothing was removed.
        if (std::find(names.begin(), names.begin() + static_cast<long>(i), names[i]) !=
            names.begin() + static_cast<long>(i)) {
          names.erase(names.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
    }
  }
  return names;
}

// A misspelt subcommand or option, said with the closest right one before
// the parser's own, vaguer message: status 2, or -1 when all are known.
int Misspelt(const CLI::App &app, int argc, char **argv) {
  // Stays null until the first word without a leading dash, which must be a subcommand. Once it is
  // set, further plain words are taken as arguments and skipped.
  const CLI::App *cmd = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // What follows "--" is positional, even with a leading dash.
    if (arg == "--") break;
    if (cmd == nullptr && arg.rfind('-', 0) != 0) {
      std::vector<std::string> names;
      // The empty filter yields every defined subcommand; the form without an argument would give
      // the parsed ones, of which there are none before parse.
      for (const CLI::App *sub : app.get_subcommands({})) {
        names.push_back(sub->get_name());
        if (sub->get_name() == arg) cmd = sub;
      }
      if (cmd != nullptr) continue;
      // Empty when no name is near enough, and the hint is then left out.
      const std::string close = dset::tool::ClosestWord(arg, names);
      std::fprintf(stderr, "dset: unknown subcommand '%s'%s\n", arg.c_str(),
                   close.empty() ? "" : ("; did you mean '" + close + "'?").c_str());
      std::fprintf(stderr, "Run 'dset --help' for the subcommands.\n");
      return dset::tool::kExitUsage;
    }
    // Options: "--name", "--name=value", "-x"; "-1" is a number.
    const bool long_option = arg.rfind("--", 0) == 0 && arg.size() > 2;
    const bool short_option = !long_option && arg.size() >= 2 && arg[0] == '-' &&
                              std::isalpha(static_cast<unsigned char>(arg[1]));
    // Negative numbers and a lone "-", which stands for standard output in export, pass through
    // here to the parser.
    if (!long_option && !short_option) continue;
    // "--limit=5" becomes "--limit" and "-fcsv" becomes "-f". Of several short flags written
    // together only the first is looked up; the parser judges the rest.
    const std::string name = long_option ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
    const CLI::App *where = cmd != nullptr ? cmd : &app;
    const CLI::Option *opt = nullptr;
    for (const CLI::App *level = where; level != nullptr && opt == nullptr;
         level = level->get_parent()) {
      // Returns null for an unknown name where get_option would throw. A parent's option counts as
      // known too; whether it may stand at this place is left to the parser.
      opt = level->get_option_no_throw(name);
    }
    if (opt == nullptr) {
      const std::string close = dset::tool::ClosestWord(name, OptionNames(where));
      std::fprintf(stderr, "dset: unknown option '%s'%s%s\n", name.c_str(),
                   cmd != nullptr ? (" for " + cmd->get_name()).c_str() : "",
                   close.empty() ? "" : ("; did you mean '" + close + "'?").c_str());
      std::fprintf(stderr, "Run 'dset %s--help' for usage.\n",
                   cmd != nullptr ? (cmd->get_name() + " ").c_str() : "");
      return dset::tool::kExitUsage;
    }
    // The value of an option that takes one is no option itself.
    if (long_option && arg.find('=') == std::string::npos && opt->get_expected_max() > 0) ++i;
    // "-f csv" steps over csv, while the longer "-fcsv" carries the value itself.
    if (short_option && arg.size() == 2 && opt->get_expected_max() > 0) ++i;
  }
  // Negative so that it cannot be mistaken for an exit status; Run goes on to the parser when it
  // sees it.
  return -1;
}

// `dset __complete WHAT [SUBCOMMAND]`, for the bash completion: the
// subcommands, a subcommand's options, the export formats the table offers,
// a format's layouts, or the field identifiers, one per line. Not shown
// in the help.
int Complete(const CLI::App &app, int argc, char **argv) {
  // argv[1] is "__complete" itself. A missing word becomes an empty string, which as WHAT ends in
  // the usage status.
  const std::string what = argc > 2 ? argv[2] : "";
  const std::string arg = argc > 3 ? argv[3] : "";
  std::vector<std::string> words;
  if (what == "subcommands") {
    for (const CLI::App *sub : app.get_subcommands({})) words.push_back(sub->get_name());
  } else if (what == "options") {
    for (const CLI::App *sub : app.get_subcommands({})) {
      // An unknown subcommand leaves the list empty: nothing is printed and the status is still
      // success.
      if (sub->get_name() == arg) words = OptionNames(sub);
    }
  } else if (what == "formats") {
    for (const dset::tool::ExportFormat &f : dset::tool::ExportFormats()) {
      // Completion leaves out the formats not offered, while -f accepts every name in the table.
      if (f.offered) words.emplace_back(f.name);
    }
  } else if (what == "layouts") {
    const dset::tool::ExportFormat *f = dset::tool::FindExportFormat(arg);
    // Cuts the comma-separated text piece by piece: "long,rows" gives "long", then "rows", whose
    // missing comma ends the loop. An unknown format starts with an empty view and gives no words.
    for (std::string_view l = f != nullptr ? f->layouts : ""; !l.empty();) {
      const size_t comma = l.find(',');
      words.emplace_back(l.substr(0, comma));
      l = comma == std::string_view::npos ? std::string_view() : l.substr(comma + 1);
    }
  } else if (what == "fields") {
    dset::tool::FieldsOptions names;
    names.names = true;
    // Fields prints its own lines, so this branch returns without reaching the loop that prints
    // the words.
    return dset::tool::Fields("", names, stdout, stderr);
  } else {
    return dset::tool::kExitUsage;
  }
  for (const std::string &w : words) std::printf("%s\n", w.c_str());
  return dset::tool::kExitOk;
}

int Run(int argc, char **argv) {
  CLI::App app{"Check, list, show, export and recover dataset files; find fields.", "dset"};
  // Exactly one subcommand: parse throws otherwise, and the chain of tests at the end relies on
  // it.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("dset ") + dset::tool::Version());
  app.footer(
      "Exit status: 0 success, 1 damaged or missing data, 2 usage error or a file that "
      "cannot be opened.");

  // Bound to the file argument of each subcommand that has one; since one subcommand runs, the
  // uses do not collide.
  std::string file;
  Selection sel;
  bool json = false, quiet = false;
  std::string target;

  CLI::App *info = app.add_subcommand("info", "the header in words");
  info->add_option("FILE", file, "dataset file")->required();

  CLI::App *ls = app.add_subcommand("ls", "what each record is, one line per record");
  ls->add_option("FILE", file, "dataset file")->required();
  AddSelection(ls, &sel);
  dset::tool::ListOptions list_options;
  ls->add_option("--where", list_options.where, kWhereHelp)
      ->type_name("EXPR");
  ls->add_flag("--storage", list_options.storage, "each version's size and offset in the file");
  ls->add_flag("--processed", list_options.processed, "the content of the processed version");
  ls->add_flag("--json", list_options.json, "one JSON object per line, content and storage");

  CLI::App *show = app.add_subcommand("show", "the text dump of the selected records");
  show->add_option("FILE", file, "dataset file")->required();
  AddSelection(show, &sel);
  dset::tool::ShowOptions show_options;
  show->add_flag("--processed", show_options.processed, "the processed version of each record");
  // A negative limit is a parse error, so the dump need not allow for one from the command line.
  show->add_option("--limit", show_options.limit, "array elements printed per field (0: all)")
      ->check(CLI::Range(0, INT_MAX));
  show->add_flag("--header", show_options.header,
                 "every field, each array as its type, length and first values");
  show->add_option("--fields", show_options.fields, "only these fields, comma-separated")
      ->type_name("ID_OR_NAME,...");
  show->add_option("--where", show_options.where, kWhereHelp)
      ->type_name("EXPR");

  CLI::App *fields = app.add_subcommand("fields", "the dictionary's fields");
  std::string pattern;
  dset::tool::FieldsOptions fields_options;
  fields->add_option("PATTERN", pattern,
                     "a word or shell-style pattern on identifier or description");
  fields->add_flag("--names", fields_options.names, "the identifiers alone");
  fields->add_flag("--json", fields_options.json, "one JSON object per field");

  CLI::App *check = app.add_subcommand("check", "read everything and report damage");
  check->add_option("FILE", file, "dataset file")->required();
  check->add_flag("--json", json, "the report as one JSON object");
  check->add_flag("-q,--quiet", quiet, "the verdict line only");
  dset::tool::CheckOptions check_options;
  check->add_flag("--all", check_options.all, "every detail line, not a screenful");
  check->add_flag("--report", check_options.report, "the storage report's own lines after them");

  CLI::App *exp = app.add_subcommand("export", "records in a format other programs read");
  exp->add_option("FILE", file, "dataset file")->required();
  AddSelection(exp, &sel);
  dset::tool::ExportOptions export_options;
  std::vector<std::string> format_names;
  // The accepted names come from the format table, so a format added there is accepted here
  // without a change.
  for (const dset::tool::ExportFormat &f : dset::tool::ExportFormats()) {
    format_names.emplace_back(f.name);
  }
  exp->add_option("-f,--format", export_options.format, "output format")
      ->required()
      ->check(CLI::IsMember(format_names));
  exp->add_option("-o,--output", export_options.out_path, "output file, or - for standard output")
      ->type_name("OUT");
  exp->add_flag("--processed", export_options.processed, "the processed version of each record");
  exp->add_option("--field", export_options.field, "csv: this one field (ID or identifier)")
      ->type_name("ID_OR_NAME");
  exp->add_option("--layout", export_options.layout,
                  "csv: long (one row per point) or rows (one row per line) for maps; "
                  "hdf5: records (one entry per record) or stacked (spectra as one image)")
      ->type_name("LAYOUT");
  exp->add_flag("--index-abscissa", export_options.index_abscissa,
                "csv, vamas: point numbers as the abscissa of a record that has none");
  exp->add_flag("--keyed", export_options.keyed,
                "jsonl: the fields as an object keyed by identifier");
  exp->add_option("--where", export_options.where, kWhereHelp)
      ->type_name("EXPR");

  CLI::App *recover = app.add_subcommand("recover", "copy every readable record to a new file");
  recover->add_option("IN", file, "damaged dataset file")->required();
  recover->add_option("OUT", target, "new dataset file (must not exist)")->required();
  bool scan = false;
  recover->add_flag("--scan", scan,
                    "also copy the records that no index entry refers to, found by scanning");

  // Has to come before Misspelt, which would report "__complete" as an unknown subcommand, and
  // after the definitions above, because both functions walk them.
  if (argc > 1 && std::string(argv[1]) == "__complete") return Complete(app, argc, argv);
  if (const int status = Misspelt(app, argc, argv); status >= 0) return status;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    // These three handlers must stand before the one for ParseError, which is their base class:
    // otherwise --help and --version would be printed as errors and end with the usage status.
    // app.exit prints the text and returns 0 for them.
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "dset: %s\n", e.what());
    std::fprintf(stderr, "Run 'dset --help' or 'dset SUBCOMMAND --help' for usage.\n");
    // The parser has exit codes of its own; they are replaced by the one status the footer
    // promises for usage errors.
    return dset::tool::kExitUsage;
  }

  // A CLI::App converts to true when it was given on the command line.
  if (*info) return dset::tool::Info(file.c_str(), stdout, stderr);
  if (*ls) return dset::tool::List(file.c_str(), sel, list_options, stdout, stderr);
  if (*show) return dset::tool::Show(file.c_str(), sel, show_options, stdout, stderr);
  if (*fields) return dset::tool::Fields(pattern, fields_options, stdout, stderr);
  if (*check) {
    // --json and -q are parsed into locals and have to be copied over before the call.
    check_options.json = json;
    check_options.quiet = quiet;
    return dset::tool::Check(file.c_str(), stdout, stderr, check_options);
  }
  if (*exp) return dset::tool::Export(file.c_str(), export_options, sel, stderr);
  // required() only demands that the argument is there; an empty one, as in `dset recover IN ""`,
  // satisfies it and is caught here.
  if (*recover && target.empty()) {
    std::fprintf(stderr, "dset: recover: the new file's name is empty\n");
    return dset::tool::kExitUsage;
  }
  if (*recover) return dset::tool::Recover(file.c_str(), target.c_str(), stdout, stderr, scan);
  return dset::tool::kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    // Reports an exception from setting up the options or from a subcommand, which would otherwise
    // end the program through std::terminate.
    std::fprintf(stderr, "dset: %s\n", e.what());
  }
  return dset::tool::kExitUsage;
}
