// Dumps an arbitrary file as recprint does, in process: the input becomes a
// ".dset" file, opened read-only with unknown fields kept, and every record
// is printed as ALL (raw versions, no array limit) or, when the low bit of
// the header's last byte is set (a reserved word that readers ignore, so
// the choice costs the fuzzer one mutation), as PROCESSED (newest versions,
// arrays cut to 3 elements). Whatever the file holds, the dump must end
// without a crash, a hang or a leak.
#include <cstdint>

#include <dset/dataset.h>
#include <dset/vital.h>

#include "dump/dump_file.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzfile::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzfile::Write(data, size);
  const char *path = fuzzfile::Path().c_str();
  DATASET *ds = open_dataset(path, DS_MODE_READ, UNKNOWN_FIELDS_KEEP);
  if (ds == nullptr) return 0;
  const bool processed = size >= 1024 && (data[1023] & 1) != 0;
  if (processed)
    dump_data_set_file(ds, 1, VITAL_ACQUISITION, 3, path);
  else
    dump_data_set_file(ds, 0, 0xFFFFFFFFu, 0, path);
  if (close_dataset(ds) != 0) fuzzfile::Fail("close_dataset");
  return 0;
}
