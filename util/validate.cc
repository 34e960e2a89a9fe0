// Parameter and path validation helpers.
#include <dset/validate.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The name checks return these static strings, which the caller must not free. A null result means
// the name is accepted.
constexpr const char kNoString[] = "System Error : No string to validate";
constexpr const char kNoFileName[] = "No file name";
constexpr const char kFileBlank[] = "illegal space/tab in file name";
constexpr const char kNoExtension[] = "No .dset extension";
constexpr const char kTrailing[] = "Trailing Characters After .dset";
constexpr const char kDatasetBlank[] = "illegal space/tab in dataset name";
constexpr const char kNoPath[] = "Path to file does not exist";

bool HasBlank(std::string_view text) { return text.find_first_of(" \t") != std::string_view::npos; }

}  // namespace

extern "C" {

// The bounds come in through param, and its value is written only on success.
int validate_double_parameter(const char *text, DOUBLE_PARAM *param) {
  if (text == nullptr || param == nullptr || *text == '\0') return -1;
  char *end = nullptr;
  // strtod skips leading blanks but not trailing ones, so " 2.5" passes and "2.5 " fails. For
  // "abc" nothing is converted and end stays at the "a", which is refused as well.
  const double value = std::strtod(text, &end);
  if (end == nullptr || *end != '\0') return -1;
  // Written as a test for membership, so that not-a-number, which compares
  // false with everything, is refused rather than taken as within bounds.
  if (!(param->minimum <= value && value <= param->maximum)) return -1;
  param->value = value;
  return 0;
}

const char *validate_filename_string(const char *text) {
  if (text == nullptr) return kNoString;
  if (*text == '\0') return kNoFileName;
  if (HasBlank(text)) return kFileBlank;
  return nullptr;
}

const char *validate_dataset_filename_string(const char *text) {
  if (text == nullptr) return kNoString;
  // Finds the first match, so "run.dset.dset" leaves ten characters and counts as trailing text.
  const char *ext = std::strstr(text, ".dset");
  if (ext == nullptr) return kNoExtension;
  // The note is held back because a missing directory outranks it; a blank in turn replaces the
  // trailing-text note.
  const char *note = nullptr;
  if (std::strlen(ext) > 5) note = kTrailing;
  if (HasBlank(text)) note = kDatasetBlank;
  const char *file = get_filename_from_path(text);
  if (*file != '\0') {
    // The slash is kept, so "/run.dset" checks "/". A bare "run.dset" gives an empty path, which
    // stat rejects.
    const std::string directory(text, static_cast<size_t>(file - text));
    if (!directory_exists(directory.c_str())) return kNoPath;
  }
  return note;
}

const char *get_filename_from_path(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

int file_exists(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  // 2 means that something exists but is not a regular file, such as a directory.
  return S_ISREG(st.st_mode) ? 1 : 2;
}

int directory_exists(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

}  // extern "C"
