// Runs the storage report on an arbitrary file opened read-only, with the
// map and the detail lines printed. The report must return 0 or 1 without
// a crash, a hang or a leak, and must not change the file.
#include <cstdint>
#include <cstring>
#include <string>

#include <dset/dataset.h>

#include "fuzz/fuzz_file.h"
#include "tests/testutil.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzfile::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzfile::Write(data, size);
  const char *path = fuzzfile::Path().c_str();
  DATASET *ds = open_dataset(path, DS_MODE_READ, UNKNOWN_FIELDS_KEEP);
  if (ds == nullptr) return 0;
  const int result = verify_dataset(ds, 1, 1, 0);
  if (result != 0 && result != 1) fuzzfile::Fail("report result neither 0 nor 1");
  close_dataset(ds);
  const std::string after = testutil::ReadFile(path);
  if (after.size() != size || (size > 0 && memcmp(after.data(), data, size) != 0))
    fuzzfile::Fail("the report changed the file");
  return 0;
}
