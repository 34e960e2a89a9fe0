// dset: check, list, show, export and recover dataset files. The command
// line is parsed here; every subcommand is one call of the tool library.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "tool.h"

namespace {

using dset::tool::Selection;

// SELECTION of the subcommands that take one.
void AddSelection(CLI::App *cmd, Selection *sel) {
  cmd->add_option("SELECTION", sel->numbers, "record numbers and ranges: 5, 3-10, 7,9,12-");
  cmd->add_option("--name", sel->name_pattern, "records whose name matches PATTERN (shell-style)")
      ->type_name("PATTERN");
  cmd->add_option("--kind", sel->kind, "records of one kind")
      ->check(CLI::IsMember({"acquisition", "state", "config", "spec"}))
      ->type_name("KIND");
}

int Run(int argc, char **argv) {
  CLI::App app{"Check, list, show, export and recover dataset files.", "dset"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("dset ") + dset::tool::Version());
  app.footer(
      "Exit status: 0 success, 1 damaged or missing data, 2 usage error or a file that "
      "cannot be opened.");

  std::string file;
  Selection sel;
  bool json = false, quiet = false, processed = false;
  int limit = 0;
  std::string format, out = "-", field, target, layout;

  CLI::App *info = app.add_subcommand("info", "the header in words");
  info->add_option("FILE", file, "dataset file")->required();

  CLI::App *ls = app.add_subcommand("ls", "one line per record");
  ls->add_option("FILE", file, "dataset file")->required();
  AddSelection(ls, &sel);
  ls->add_flag("--json", json, "one JSON object per line");

  CLI::App *show = app.add_subcommand("show", "the text dump of the selected records");
  show->add_option("FILE", file, "dataset file")->required();
  AddSelection(show, &sel);
  show->add_flag("--processed", processed, "the processed version of each record");
  show->add_option("--limit", limit, "array elements printed per field (0: all)")
      ->check(CLI::NonNegativeNumber);

  CLI::App *check = app.add_subcommand("check", "read everything and report damage");
  check->add_option("FILE", file, "dataset file")->required();
  check->add_flag("--json", json, "the report as one JSON object");
  check->add_flag("-q,--quiet", quiet, "the summary only");

  CLI::App *exp = app.add_subcommand("export", "records in a format other programs read");
  exp->add_option("FILE", file, "dataset file")->required();
  AddSelection(exp, &sel);
  exp->add_option("-f,--format", format, "output format")
      ->required()
      ->check(CLI::IsMember({"jsonl", "csv", "hdf5", "vamas"}));
  exp->add_option("-o,--output", out, "output file, or - for standard output")->type_name("OUT");
  exp->add_flag("--processed", processed, "the processed version of each record");
  exp->add_option("--field", field, "csv: this one array field (ID or identifier)")
      ->type_name("ID_OR_NAME");
  exp->add_option("--layout", layout, "hdf5: records (default) or stacked")->type_name("LAYOUT");

  CLI::App *recover = app.add_subcommand("recover", "copy every readable record to a new file");
  recover->add_option("IN", file, "damaged dataset file")->required();
  recover->add_option("OUT", target, "new dataset file (must not exist)")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "dset: %s\n", e.what());
    std::fprintf(stderr, "Run 'dset --help' or 'dset SUBCOMMAND --help' for usage.\n");
    return dset::tool::kExitUsage;
  }

  if (*info) return dset::tool::Info(file.c_str(), stdout, stderr);
  if (*ls) return dset::tool::List(file.c_str(), sel, json, stdout, stderr);
  if (*show) return dset::tool::Show(file.c_str(), sel, processed, limit, stdout, stderr);
  if (*check) return dset::tool::Check(file.c_str(), stdout, stderr, json, quiet);
  if (*exp) return dset::tool::Export(file.c_str(), format, out, sel, processed, field, stderr,
                                        layout);
  if (*recover) return dset::tool::Recover(file.c_str(), target.c_str(), stdout, stderr);
  return dset::tool::kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "dset: %s\n", e.what());
  }
  return dset::tool::kExitUsage;
}
