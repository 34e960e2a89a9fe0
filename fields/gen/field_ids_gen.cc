// Build-time tool: writes <dset/field_ids.h> from the dictionary's .def
// tables. Usage: field_ids_gen OUTPUT. The file is rewritten only when its
// text changes, so that an unchanged table rebuilds nothing.
#include <cstdio>
#include <string>

#include "fields/gen/field_ids_text.h"

namespace {

std::string ReadAll(const char* path) {
  std::string text;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return text;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dset::fields_gen;
  if (argc != 2) {
    fprintf(stderr, "usage: field_ids_gen OUTPUT\n");
    return 2;
  }
  std::string error;
  std::string text =
      FieldIdsHeader(TableFieldRows(), TableEnumValues(), TableBuiltInNames(), &error);
  if (text.empty()) {
    fprintf(stderr, "field_ids_gen: %s\n", error.c_str());
    return 1;
  }
  if (ReadAll(argv[1]) == text) return 0;
  FILE* f = fopen(argv[1], "wb");
  if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
