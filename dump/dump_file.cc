// The dump loop over a dataset's index, and the command's argument checks.
#include "dump/dump_file.h"

#include <dset/obj_dump.h>
#include <dset/record_run.h>
#include <dset/vital.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// One data-type word of the command line. Tried in this order.
struct DataType {
  std::string_view upper;
  std::string_view lower;
  uint32_t mask;  // tested against the index entry's vital word
  int processed;  // 1: the newest version, 0: the oldest
};

constexpr DataType kDataTypes[] = {
    {"PROCESSED", "processed", VITAL_ACQUISITION, 1},
    {"RAW", "raw", VITAL_ACQUISITION, 0},
    {"STATE", "state", VITAL_STATE, 0},
    {"CONFIG", "config", VITAL_CONFIG, 0},
    {"SPEC", "spec", VITAL_SPEC, 0},
    {"ALL", "all", 0xFFFFFFFFu, 0},
};

constexpr int kBatch = 200;          // index entries fetched per call
constexpr size_t kCommentSize = 80;  // the header's comment field; may lack its NUL
constexpr int32_t kRegionName = AID_region_name;

// Whether standard output and standard error are one file, so that what
// the decoder writes on standard error must follow the records before it.
bool OutputsShareAFile() {
  struct stat out, err;
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

}  // namespace

extern "C" {

int validate_integer_parameter(const char *text, INT_PARAM *param) {
  if (text == nullptr || param == nullptr || text[0] == '\0') return -1;
  char *end = nullptr;
  errno = 0;
  long converted = std::strtol(text, &end, 10);
  if (end == text || *end != '\0') return -1;
  // A 32-bit strtol saturates at the ends of its range.
  if (converted > INT32_MAX) converted = INT32_MAX;
  if (converted < INT32_MIN) converted = INT32_MIN;
  const auto value = static_cast<int32_t>(converted);
  if (value < param->minimum || value > param->maximum) return -1;
  param->value = value;
  return 0;
}

int get_object_name(OBJECT *object, char **name, int *length) {
  if (object == nullptr || name == nullptr || length == nullptr) return -1;
  char *text = nullptr;
  if (obj_get_string(object, kRegionName, &text) != 0 || text == nullptr) return -1;
  char *copy = strdup(text);
  if (copy == nullptr) return -1;
  *name = copy;
  *length = static_cast<int>(std::strlen(copy));
  return 0;
}

int match_data_type(const char *word, uint32_t *mask, int *processed) {
  if (word == nullptr) return -1;
  const std::string_view w(word);
  for (const DataType &type : kDataTypes) {
    if (w == type.upper || w == type.lower) {
      if (mask != nullptr) *mask = type.mask;
      if (processed != nullptr) *processed = type.processed;
      return 0;
    }
  }
  return -1;
}

int dump_data_set_file(DATASET *dataset, int processed, uint32_t mask, int limit,
                       const char *filename) {
  return dump_data_set_file_to(dataset, processed, mask, limit, filename, dump_fprintf, stdout,
                               nullptr);
}

int dump_data_set_file_to(DATASET *dataset, int processed, uint32_t mask, int limit,
                          const char *filename, DUMP_PRINT_FN print, void *stream,
                          DUMP_FLUSH_FN flush) {
  // Read once; only the comment is shown. The header field holds at most
  // kCommentSize bytes and need not end with a NUL.
  char *identity = nullptr;
  char *comment_field = nullptr;
  read_dataset_identity(dataset, &identity, &comment_field);
  char comment[kCommentSize + 1] = {};
  if (comment_field != nullptr)
    std::memcpy(comment, comment_field, strnlen(comment_field, kCommentSize));

  const bool merged = OutputsShareAFile();
  // The decoder writes its own messages to the standard streams: the
  // printer's bytes go first, and into the file first when both streams
  // share one.
  const auto flush_before_reading = [&] {
    if (flush != nullptr) flush(stream);
    if (merged) std::fflush(stdout);
  };
  ENTRY_INFO batch[kBatch];
  int wanted[kBatch];
  // The run's bytes are freed on every way out of the loop.
  std::unique_ptr<RECORD_RUN, void (*)(RECORD_RUN *)> records(create_record_run(),
                                                              destroy_record_run);
  if (records == nullptr) return -1;
  int done = 0;  // index positions dealt with, printed or skipped
  for (;;) {
    int n = get_index_entries(dataset, done + 1, kBatch, batch);
    if (n == 0) return 0;
    if (n < 0) {
      std::fflush(stdout);  // the caller's message follows the records
      return -1;
    }
    if (n > kBatch) n = kBatch;
    int count = 0;
    for (int k = 0; k < n; ++k)
      if ((static_cast<uint32_t>(batch[k].vital) & mask) != 0) wanted[count++] = done + 1 + k;
    done += n;
    for (int j = 0; j < count;) {
      // A run of records is read under one lock and decoded one by one,
      // each just before it is printed.
      flush_before_reading();
      const int fetched =
          fetch_record_run(records.get(), dataset, wanted + j, count - j, processed);
      if (fetched < 0) return -1;
      for (int i = 0; i < fetched; ++i) {
        const int record = wanted[j + i];
        if (i > 0) flush_before_reading();
        OBJECT *object = take_run_object(records.get(), i);
        if (object == nullptr) continue;  // unreadable records are skipped silently

        print(stream, "Dataset filename          = %s\n", filename);
        print(stream, "Dataset Comment           = %s\n", comment);
        char *name = nullptr;
        int length = 0;
        if (get_object_name(object, &name, &length) != 0) name = strdup("UNKNOWN");
        print(stream, "Object name               = %s/%d\n", name != nullptr ? name : "UNKNOWN",
              record);
        std::free(name);
        obj_dump(object, print, stream, nullptr, limit);
        obj_destroy(object);
      }
      j += fetched;
    }
  }
}

}  // extern "C"
