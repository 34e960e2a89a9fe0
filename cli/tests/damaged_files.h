// The damaged-file fixture of the check and recover tests: a small dataset
// of two index blocks with processed and rewritten versions, written through
// the public writers, and what the library can still read from a copy.
#ifndef DSET_CLI_TESTS_DAMAGED_FILES_H
#define DSET_CLI_TESTS_DAMAGED_FILES_H

#include <dset/dataset.h>
#include <dset/obj_utils.h>

#include <cstdio>
#include <map>
#include <string>

#include "testutil.h"
#include "writer_testutil.h"

namespace clitest {

inline constexpr int kRecords = 70;  // two index blocks

// 70 small acquisitions named s1..s70, some with values; processed versions
// of 3, 10 (twice, so that space is freed and cached) and 66, and a new raw
// version of 3. False when a write failed.
inline bool BuildDamageFixture(const std::string &path) {
  {
    writertest::Dataset ds(path, DS_MODE_CREATE);
    if (!ds || add_dataset_identity(ds, "damage", "A small dataset to damage") != 0) return false;
    for (int r = 1; r <= kRecords; ++r) {
      std::string name = "s";
      name.append(std::to_string(r));
      writertest::Object obj(writertest::MakeAcquisition(name.c_str(), 1 + r % 3, r % 4,
                                                         r % 8 == 0 ? 3 : 0, 0.5f * r));
      if (obj.get() == nullptr || write_new_object(ds, obj) != 0) return false;
    }
  }
  writertest::Dataset ds(path, DS_MODE_WRITE);
  if (!ds) return false;
  for (int r : {3, 10, 10, 66}) {
    writertest::Object obj(read_object(ds, r, 1));
    if (obj.get() == nullptr || obj_put_enum(obj, writertest::kScanType, 2) != 0 ||
        write_new_processed_version(ds, obj) != 0) {
      return false;
    }
  }
  writertest::Object raw(read_object(ds, 3, 0));
  return raw.get() != nullptr && obj_put_enum(raw, writertest::kScanType, 1) == 0 &&
         write_new_raw_version(ds, raw) == 0;
}

// The fields of an OBJECT as bytes (its encoding with number and version
// set aside), to compare records across files.
inline std::string FieldBytes(OBJECT *obj) {
  const int32_t objno = obj->objno, version = obj->version;
  obj->objno = 0;
  obj->version = 0;
  std::string bytes = writertest::EncodeObject(obj);
  obj->objno = objno;
  obj->version = version;
  return bytes;
}

// What the library reads from a file, through its public calls only:
// record number -> field bytes of the raw and processed version ("" when
// that version cannot be read), and the storage report's verdict.
struct Readable {
  bool opened = false;
  int records = 0;
  std::map<int, std::pair<std::string, std::string>> versions;
  int storage = -1;
};

inline Readable ReadAll(const std::string &path) {
  Readable r;
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_READ, UNKNOWN_FIELDS_KEEP);
  if (ds != nullptr) {
    r.opened = true;
    r.records = get_next_object_number(ds) - 1;
    for (int n = 1; n <= r.records && n <= 10 * kRecords; ++n) {
      std::pair<std::string, std::string> v;
      if (OBJECT *raw = read_object(ds, n, 0)) {
        v.first = FieldBytes(raw);
        obj_destroy(raw);
      }
      if (OBJECT *proc = read_object(ds, n, 1)) {
        v.second = FieldBytes(proc);
        obj_destroy(proc);
      }
      r.versions[n] = v;
    }
    r.storage = verify_dataset(ds, 0, 0, 0);
    close_dataset(ds);
  }
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  return r;
}

}  // namespace clitest

#endif  // DSET_CLI_TESTS_DAMAGED_FILES_H
