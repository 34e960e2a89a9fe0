// Runs the storage report on an arbitrary file opened read-only, with the
// map and the detail lines printed, then the storage map with carving. The
// report must return 0 or 1 without a crash, a hang or a leak, the map must
// agree with it, every record carving finds must read back, and neither may
// change the file.
#include <cstdint>
#include <cstring>
#include <string>

#include <dset/dataset.h>
#include <dset/storage_map.h>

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
  // The map with carving: every record it finds reads back whole.
  if (DSET_STORAGE_MAP *map = dataset_storage_map(ds, DSET_MAP_CARVE)) {
    if (map->consistent != result) fuzzfile::Fail("the map and the report disagree");
    for (size_t k = 0; k < map->carved_count; ++k) {
      OBJECT *object = dataset_read_carved(map, k, UNKNOWN_FIELDS_KEEP);
      if (object == nullptr) fuzzfile::Fail("a carved record does not read");
      obj_destroy(object);
    }
    dataset_free_storage_map(map);
  }
  close_dataset(ds);
  const std::string after = testutil::ReadFile(path);
  if (after.size() != size || (size > 0 && memcmp(after.data(), data, size) != 0))
    fuzzfile::Fail("the report changed the file");
  return 0;
}
