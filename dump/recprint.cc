// recprint <file-name> <datatype> [maxNumArrayElements]
//
// Prints the records of a dataset file as text. Messages go to standard
// error; the process ends with status 0 after an error as after a dump.
#include <dset/dataset.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dump/dump_file.h"
#include "dump/fast_print.h"

namespace {

// Every message follows what standard output holds so far, also when both
// streams go to one file.
void Message(const char *format, const char *argument) {
  std::fflush(stdout);
  std::fprintf(stderr, format, argument);
}

void Usage(const INT_PARAM &limit) {
  std::fflush(stdout);
  std::fprintf(stderr,
               "Usage: recprint <file-name> <datatype> [maxNumArrayElements]\n\n"
               "Where datatype is one of: ALL, RAW, PROCESSED, STATE, CONFIG or SPEC\n"
               "If maxNumArrayElements is specified it must be in the range %d to %d "
               "inclusive.\n\n",
               limit.minimum, limit.maximum);
}

[[noreturn]] void Stop() { std::exit(0); }

bool HasDatasetSuffix(const char *name) {
  static constexpr char kSuffix[] = ".dset";
  const size_t length = std::strlen(name), suffix = sizeof kSuffix - 1;
  return length >= suffix && std::strcmp(name + length - suffix, kSuffix) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  // A dump piped to a file or another program is written in large blocks.
  const bool to_terminal = isatty(STDOUT_FILENO) != 0;
  if (!to_terminal) std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);

  INT_PARAM limit = {0, 1, INT32_MAX};  // 0: no limit unless one is given
  if (argc != 3 && argc != 4) {
    Usage(limit);
    Stop();
  }
  if (argc == 4 && validate_integer_parameter(argv[3], &limit) != 0) {
    Usage(limit);
    Stop();
  }
  uint32_t mask = 0;
  int processed = 0;
  if (match_data_type(argv[2], &mask, &processed) != 0) {
    Message("Incorrect datatype parameter: %s\n", argv[2]);
    Usage(limit);
    Stop();
  }
  if (!HasDatasetSuffix(argv[1])) {
    Message("File must be a dataset name including .dset :- %s\n", argv[1]);
    Stop();
  }
  DATASET *dataset = open_dataset(argv[1], DS_MODE_READ, UNKNOWN_FIELDS_KEEP);
  if (dataset == nullptr) {
    Message("Error opening dataset file :- %s\n", argv[1]);
    Stop();
  }
  int dumped;
  if (to_terminal) {
    // Line by line, as the lines are printed.
    dumped = dump_data_set_file(dataset, processed, mask, limit.value, argv[1]);
  } else {
    dset::dump::FastPrinter printer(stdout);
    dumped = dump_data_set_file_to(dataset, processed, mask, limit.value, argv[1],
                                   dset::dump::FastPrinter::Print, &printer,
                                   dset::dump::FastPrinter::FlushStream);
  }
  if (dumped != 0) Message("Error dumping dataset %s\n", argv[1]);
  // The handle stays open: ending the process releases the file and its locks.
  return 0;
}
