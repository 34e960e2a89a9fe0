// Runs a short script of write calls on an arbitrary dataset file. The
// input is the file, then the script, then one byte holding the script's
// length in steps (steps of two bytes: operation, argument). Operations:
// a new record, a raw or a processed version of a record, a reset, new
// identity texts, clearing the cache, a fresh handle, and arming an I/O
// fault (the Nth write, pwrite, fsync, read or lseek of the next step
// fails). Every call must return 0 or -1 without a crash, abort, hang,
// leak or undefined behaviour; after a call that returns 0 every record it
// did not write reads back exactly as before (every record whose bytes no
// other structure of the damaged file claims; see SoundVersions). After a
// faulted step the handle is closed and a fresh one carries on. With
// WRITE_SCRIPT_TRACE set, each step and its result go to standard error.
#include <dset/dataset.h>
#include <dset/field_ids.h>
#include <dset/obj_utils.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_file.h"
#include "tests/fault_injection.h"
#include "tests/testutil.h"

namespace {

enum Op {
  kNewRecord,
  kRawVersion,
  kProcessedVersion,
  kReset,
  kIdentity,
  kClearCache,
  kReopen,
  kArmFault,
  kOps
};

constexpr int kMaxSteps = 24;
constexpr int kRegionName = AID_region_name;
constexpr int kOrdinates = FID_ordinate_values;
constexpr int kTechnique = AID_technique;

// The XDR encoding of an OBJECT, or empty.
std::string Encode(OBJECT *obj) {
  const int size = obj_calculate_xdr_size(obj);
  if (size < 0) return {};
  std::string bytes(static_cast<size_t>(size), '\0');
  XDR xdrs;
  xdrmem_create(&xdrs, bytes.data(), static_cast<u_int>(size), XDR_ENCODE);
  const bool ok = xdr_OBJECT(&xdrs, &obj);
  xdr_destroy(&xdrs);
  return ok ? bytes : std::string();
}

// Big-endian word of the file image, or 0 beyond its end.
int32_t Word(const std::string &file, int64_t at) {
  if (at < 0 || at + 4 > static_cast<int64_t>(file.size())) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(file.data() + at);
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | p[3]);
}

struct Extent {
  int64_t at, size;
  int record;  // 0: a structure of the file
};

// The versions whose bytes no other structure of the file claims: each lies
// wholly in the file, and meets neither the header, the list head, an index
// block, a free-list member nor another record's version. Only these are a
// writer's to keep; in a damaged file the others may share bytes with what
// a write legitimately changes.
std::map<std::pair<int, int>, bool> SoundVersions(const std::string &file) {
  const int64_t end = static_cast<int64_t>(file.size());
  std::vector<Extent> extents = {{0, 1024, 0}};
  const int32_t free_p = Word(file, 12), index_p = Word(file, 16), nrecords = Word(file, 20);
  extents.push_back({free_p, 12, 0});
  for (int32_t at = Word(file, free_p), n = 0; at != free_p && at > 0 && at < end && n < 4096;
       at = Word(file, at), ++n) {
    extents.push_back({at, Word(file, at + 8), 0});
  }
  std::vector<std::pair<std::pair<int, int>, Extent>> versions;
  int record = 1;
  for (int32_t block = index_p, n = 0; block > 0 && block < end && n < 64 && record <= nrecords;
       block = Word(file, block), ++n) {
    extents.push_back({block, 1796, 0});
    for (int e = 0; e < 64 && record <= nrecords; ++e, ++record) {
      const int64_t entry = block + 4 + 28 * e;
      for (int processed = 0; processed < 2; ++processed) {
        const int32_t at = Word(file, entry + (processed ? 24 : 20));
        const Extent x{at, int64_t{4} + Word(file, at), record};
        versions.push_back({{record, processed}, x});
        extents.push_back(x);
      }
    }
  }
  std::map<std::pair<int, int>, bool> sound;
  for (const auto &[key, v] : versions) {
    bool ok = v.at > 0 && v.size >= 4 && v.at + v.size <= end;
    for (const Extent &x : extents) {
      if (!ok) break;
      const bool same = x.record == v.record && x.at == v.at;
      if (!same && x.at < v.at + v.size && v.at < x.at + x.size) ok = false;
    }
    sound[key] = ok;
  }
  return sound;
}

// Both versions of every sound record that reads back, by record number
// (the processed flag in the second member).
using Snapshot = std::map<std::pair<int, int>, std::string>;

Snapshot Take(DATASET *ds) {
  Snapshot s;
  const auto sound = SoundVersions(testutil::ReadFile(fuzzfile::Path()));
  for (const auto &[key, ok] : sound) {
    if (!ok) continue;
    OBJECT *obj = read_object(ds, key.first, key.second);
    if (obj == nullptr) continue;
    s[key] = Encode(obj);
    obj_destroy(obj);
  }
  return s;
}

// Every version of `before` except record `written`'s reads back the same.
void CheckUnchanged(const Snapshot &before, DATASET *ds, int written) {
  for (const auto &[key, bytes] : before) {
    if (key.first == written) continue;
    OBJECT *obj = read_object(ds, key.first, key.second);
    if (obj == nullptr) {
      fprintf(stderr, "record %d (%s) unreadable\n", key.first, key.second ? "processed" : "raw");
      fuzzfile::Fail("a successful write made another record unreadable");
    }
    const std::string now = Encode(obj);
    obj_destroy(obj);
    if (now != bytes) {
      fprintf(stderr, "record %d (%s) changed\n", key.first, key.second ? "processed" : "raw");
      fuzzfile::Fail("a successful write changed another record");
    }
  }
}

OBJECT *MakeObject(int values, int objno) {
  OBJECT *obj = obj_create();
  if (obj == nullptr) return nullptr;
  obj_put_enum(obj, kTechnique, 3);
  obj_dupe_put_string(obj, kRegionName, "fuzz");
  std::vector<float> v(static_cast<size_t>(values) + 1, 1.5f);
  obj_dupe_put_float_array(obj, kOrdinates, values + 1, v.data());
  obj->objno = objno;
  return obj;
}

void CheckResult(int result) {
  if (result != 0 && result != -1) fuzzfile::Fail("a write call returned neither 0 nor -1");
}

const faults::Call kFaultKinds[] = {faults::kWrite, faults::kPwrite, faults::kFsync, faults::kRead,
                                    faults::kLseek};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzfile::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t steps = data[size - 1] % (kMaxSteps + 1);
  if (2 * steps > size - 1) steps = (size - 1) / 2;
  const size_t file_size = size - 1 - 2 * steps;
  const uint8_t *script = data + file_size;
  fuzzfile::Write(data, file_size);
  const char *path = fuzzfile::Path().c_str();

  DATASET *ds = open_dataset(path, DS_MODE_WRITE, UNKNOWN_FIELDS_KEEP);
  if (ds == nullptr) return 0;
  bool faulted = false;
  int fault_kind = -1, fault_at = 0;
  for (size_t i = 0; i < steps && ds != nullptr; ++i) {
    const int op = script[2 * i] % kOps;
    const int arg = script[2 * i + 1];
    if (op == kArmFault) {
      fault_kind = arg % 5;
      fault_at = arg / 5 % 8 + 1;
      continue;
    }
    const Snapshot before = Take(ds);
    const int records = get_next_object_number(ds) - 1;
    const int record = records > 0 ? arg % (records + 1) + 1 : arg % 3;  // sometimes past the end
    int result = 0;
    int written = -1;
    {
      faults::Injector injector;
      if (fault_kind >= 0) injector.FailAt(kFaultKinds[fault_kind], fault_at);
      switch (op) {
        case kNewRecord: {
          OBJECT *obj = MakeObject(arg % 48, 0);
          result = write_new_object(ds, obj);
          if (result == 0) written = obj->objno;
          obj_destroy(obj);
          break;
        }
        case kRawVersion:
        case kProcessedVersion: {
          OBJECT *obj = MakeObject(arg % 40, record);
          result = op == kRawVersion ? write_new_raw_version(ds, obj)
                                     : write_new_processed_version(ds, obj);
          written = record;
          obj_destroy(obj);
          break;
        }
        case kReset:
          result = reset_object(ds, record);
          written = record;
          break;
        case kIdentity: {
          const std::string text(static_cast<size_t>(arg % 100), 'i');
          result = add_dataset_identity(ds, text.c_str(), text.c_str());
          break;
        }
        case kClearCache:
          clear_free_cache(ds);
          break;
        case kReopen:
          faulted = true;
          break;
      }
      faulted = faulted || injector.failures() > 0;
    }
    if (getenv("WRITE_SCRIPT_TRACE") != nullptr)
      fprintf(stderr, "step %zu: op %d record %d fault %d/%d -> %d (%s)\n", i, op, record,
              fault_kind, fault_at, result, faulted ? "faulted" : "clean");
    fault_kind = -1;
    CheckResult(result);
    if (result == 0) CheckUnchanged(before, ds, written);
    if (faulted) {
      // The handle may have seen part of a failed commit: a fresh one goes on.
      close_dataset(ds);
      ds = open_dataset(path, DS_MODE_WRITE, UNKNOWN_FIELDS_KEEP);
      faulted = false;
    }
  }
  if (ds != nullptr) close_dataset(ds);
  return 0;
}
