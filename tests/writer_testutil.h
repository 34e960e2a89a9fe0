// Helpers for tests that need real dataset files, built through the public
// writers: a handle owner, OBJECT builders, writing many records, and the
// storage report with its output captured. The rest of the set, files from
// raw segments and editing their bytes (dstest::PutWord), comes with it
// from dataset_testutil.h.
#ifndef DSET_TESTS_WRITER_TESTUTIL_H
#define DSET_TESTS_WRITER_TESTUTIL_H

#include <arpa/inet.h>
#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "dataset_testutil.h"

namespace writertest {

// Field IDs the builders use.
inline constexpr int32_t kTechnique = AID_technique;  // enum
inline constexpr int32_t kScanType = AID_scan_type;  // enum
inline constexpr int32_t kOrdinateValues = FID_ordinate_values;  // float[]
inline constexpr int32_t kRegionName = AID_region_name;  // char[]
inline constexpr int32_t kChangeOfState = FID_change_of_state;  // enum

// An open DATASET, closed when the owner goes out of scope.
class Dataset {
 public:
  Dataset() = default;
  Dataset(const std::string &path, int mode, int unknown_field_response = 0)
      : ds_(open_dataset(path.c_str(), mode, unknown_field_response)) {}
  ~Dataset() { Close(); }
  Dataset(const Dataset &) = delete;
  Dataset &operator=(const Dataset &) = delete;

  void Close() {
    if (ds_ != nullptr) close_dataset(ds_);
    ds_ = nullptr;
  }
  // Closes and opens the same file again, in `mode`.
  bool Reopen(int mode) {
    const std::string name = ds_ != nullptr ? get_dataset_name(ds_) : "";
    Close();
    ds_ = open_dataset(name.c_str(), mode, 0);
    return ds_ != nullptr;
  }
  DATASET *get() const { return ds_; }
  operator DATASET *() const { return ds_; }
  explicit operator bool() const { return ds_ != nullptr; }

 private:
  DATASET *ds_ = nullptr;
};

// Owns an OBJECT.
class Object {
 public:
  explicit Object(OBJECT *obj = nullptr) : obj_(obj) {}
  ~Object() { obj_destroy(obj_); }
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;
  Object(Object &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  OBJECT *get() const { return obj_; }
  OBJECT *operator->() const { return obj_; }
  operator OBJECT *() const { return obj_; }
  OBJECT *release() {
    OBJECT *o = obj_;
    obj_ = nullptr;
    return o;
  }

 private:
  OBJECT *obj_;
};

// An acquired spectrum: technique, scan type, region name and `n_values`
// ordinate values (value i is first_value + i), so records of different
// sizes are easy to make.
inline OBJECT *MakeAcquisition(const char *name, int32_t technique, int32_t scan_type, int n_values,
                               float first_value = 0.0f) {
  OBJECT *obj = obj_create();
  if (obj == nullptr) return nullptr;
  bool ok = obj_put_enum(obj, kTechnique, technique) == 0 &&
            obj_put_enum(obj, kScanType, scan_type) == 0 &&
            (name == nullptr || obj_dupe_put_string(obj, kRegionName, name) == 0);
  if (ok && n_values > 0) {
    std::vector<float> values(static_cast<size_t>(n_values));
    for (int i = 0; i < n_values; ++i) values[static_cast<size_t>(i)] = first_value + i;
    ok = obj_dupe_put_float_array(obj, kOrdinateValues, n_values, values.data()) == 0;
  }
  if (!ok) {
    obj_destroy(obj);
    return nullptr;
  }
  return obj;
}

// A state-change record of type `state`.
inline OBJECT *MakeStateChange(int32_t state) {
  OBJECT *obj = obj_create();
  if (obj != nullptr && obj_put_enum(obj, kChangeOfState, state) != 0) {
    obj_destroy(obj);
    return nullptr;
  }
  return obj;
}

// Writes `count` new acquisition records named "rec<n>" with `n_values`
// values each; returns how many were written.
inline int WriteRecords(DATASET *ds, int count, int n_values = 4) {
  for (int i = 0; i < count; ++i) {
    const std::string name = "rec" + std::to_string(get_next_object_number(ds));
    Object obj(MakeAcquisition(name.c_str(), F_XPS, F_SPECTRUM, n_values, static_cast<float>(i)));
    if (obj.get() == nullptr || write_new_object(ds, obj) != 0) return i;
  }
  return count;
}

// Builds the file `path` (created; it must not exist) through the public
// writers: `records` acquisition records of `n_values` values each, named
// "rec<n>", then a processed version (`n_values` + 2 values) of every
// `processed_every`-th record (0: none), and the identity and comment.
// Closes it again. Returns true when every write succeeded.
inline bool BuildDataset(const std::string &path, int records, int n_values = 4,
                         int processed_every = 0, const char *identity = "test identity",
                         const char *comment = "test comment") {
  {
    Dataset ds(path, DS_MODE_CREATE);
    if (!ds || WriteRecords(ds, records, n_values) != records ||
        add_dataset_identity(ds, identity, comment) != 0) {
      return false;
    }
  }
  if (processed_every <= 0) return true;
  Dataset ds(path, DS_MODE_WRITE);
  if (!ds) return false;
  for (int r = processed_every; r <= records; r += processed_every) {
    Object obj(MakeAcquisition("processed", F_XPS, F_SPECTRUM, n_values + 2, 1000.0f + r));
    if (obj.get() == nullptr) return false;
    obj->objno = r;
    if (write_new_processed_version(ds, obj) != 0) return false;
  }
  return true;
}

// The storage report of `ds`: its result and its two output streams.
struct Report {
  int result = -1;
  std::string out;  // the map (standard output)
  std::string err;  // the detail lines (standard error)
};

inline Report RunReport(DATASET *ds, bool details = false) {
  Report r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.result = verify_dataset(ds, 1, details ? 1 : 0, 0);
  r.err = testing::internal::GetCapturedStderr();
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// verify_dataset's result alone, printing nothing.
inline int Consistent(DATASET *ds) { return verify_dataset(ds, 0, 0, 0); }

// The XDR encoding of the OBJECT (what a record holds after its length
// word); empty when it cannot be encoded.
inline std::string EncodeObject(OBJECT *obj) {
  const int size = obj_calculate_xdr_size(obj);
  if (size < 0) return {};
  std::string bytes(static_cast<size_t>(size), '\0');
  XDR xdrs;
  xdrmem_create(&xdrs, bytes.data(), static_cast<u_int>(size), XDR_ENCODE);
  const bool ok = xdr_OBJECT(&xdrs, &obj) && static_cast<int>(xdr_getpos(&xdrs)) == size;
  xdr_destroy(&xdrs);
  return ok ? bytes : std::string();
}

inline long FileSize(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The store's structures as the file holds them now.

// The header, read under the header lock.
inline DSETHDR ReadHeader(DATASET *ds) {
  DSETHDR h{};
  wait_for_header_lock(ds);
  const int rc = read_dsethdr(ds->fd, &h);
  release_header_lock(ds);
  EXPECT_EQ(rc, 0);
  return h;
}

// A copy of record `record`'s index entry; a zero entry when it has none.
inline IENTRY ReadEntry(DATASET *ds, int record) {
  IENTRY *entry = nullptr;
  INDEX_PAGE *page = nullptr;
  DSETHDR h{};
  if (get_index_page(ds, record, &entry, &page, &h) != 0) {
    ADD_FAILURE() << "no index entry for record " << record;
    return IENTRY{};
  }
  const IENTRY copy = *entry;
  release_header_lock(ds);
  return copy;
}

// The record length word at `offset` (the OBJECT's encoded size).
inline int32_t ReadLength(DATASET *ds, int32_t offset) {
  uint32_t word = 0;
  EXPECT_EQ(ds_read(ds->fd, offset, &word, 4), 0) << "length word at " << offset;
  return static_cast<int32_t>(ntohl(word));
}

// The free blocks after the list head, as (offset, size), in list order.
inline std::vector<std::pair<int32_t, int32_t>> FreeBlocks(DATASET *ds) {
  std::vector<std::pair<int32_t, int32_t>> blocks;
  const DSETHDR h = ReadHeader(ds);
  FREEHDR f{};
  int32_t at = h.free_p;
  if (read_freehdr(ds->fd, at, &f) != 0) return blocks;
  while (f.forw_p != h.free_p && blocks.size() < 1000) {
    at = f.forw_p;
    if (read_freehdr(ds->fd, at, &f) != 0) break;
    blocks.emplace_back(at, f.size);
  }
  return blocks;
}

}  // namespace writertest

#endif  // DSET_TESTS_WRITER_TESTUTIL_H
