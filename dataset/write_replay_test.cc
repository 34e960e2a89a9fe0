// A fixed sequence of writes through the public calls gives a file of fixed
// bytes: new records (small, over 1 MiB, enough to add index blocks),
// processed and raw versions, resets that free space for reuse, identity
// and comment. The digest was taken from the store before its internals
// were reshaped; any change to what a write puts on disk shows here.
#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// 64-bit FNV-1a.
uint64_t Digest(const std::string &bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

OBJECT *Spectrum(const char *name, int n, float scale) {
  OBJECT *o = obj_create();
  std::vector<float> values(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) values[static_cast<size_t>(k)] = scale * static_cast<float>(k % 97);
  if (obj_put_enum(o, AID_technique, F_XPS) != 0 || obj_put_enum(o, AID_scan_type, F_SPECTRUM) != 0 ||
      obj_dupe_put_string(o, AID_region_name, name) != 0 ||
      obj_dupe_put_float_array(o, FID_ordinate_values, n, values.data()) != 0) {
    obj_destroy(o);
    return nullptr;
  }
  return o;
}

// Writes `object` with `write` and frees it; the write's result.
template <typename Write>
int WriteAndFree(OBJECT *object, Write write) {
  if (object == nullptr) return -1;
  const int rc = write(object);
  obj_destroy(object);
  return rc;
}

TEST(WriteReplay, FixedSequenceGivesTheStoredBytes) {
  testutil::TempDir dir;
  const std::string path = dir.file("replay.dset");
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_CREATE, 0);
  ASSERT_NE(ds, nullptr);
  auto fresh = [&](OBJECT *o) { return write_new_object(ds, o); };
  // Enough records for three index blocks, of assorted sizes.
  for (int i = 0; i < 150; ++i) {
    const std::string name = "rec" + std::to_string(i + 1);
    ASSERT_EQ(WriteAndFree(Spectrum(name.c_str(), 1 + (i * 37) % 300, 1.0f), fresh), 0) << i;
  }
  // One record over 1 MiB (the commit's stream buffer).
  ASSERT_EQ(WriteAndFree(Spectrum("big", 300000, 0.5f), fresh), 0);
  close_dataset(ds);

  ds = open_dataset(path.c_str(), DS_MODE_WRITE, 0);
  ASSERT_NE(ds, nullptr);
  for (int r : {3, 64, 65, 130}) {
    OBJECT *o = read_object(ds, r, 0);
    ASSERT_NE(o, nullptr) << r;
    ASSERT_EQ(write_new_processed_version(ds, o), 0) << r;
    ASSERT_EQ(write_new_processed_version(ds, o), 0) << r;  // replaces the first processed one
    obj_destroy(o);
  }
  OBJECT *raw = read_object(ds, 64, 0);
  ASSERT_NE(raw, nullptr);
  ASSERT_EQ(write_new_raw_version(ds, raw), 0);  // over a processed record
  obj_destroy(raw);
  ASSERT_EQ(reset_object(ds, 3), 0);
  ASSERT_EQ(reset_object(ds, 130), 0);
  // New records into the space the resets freed.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(WriteAndFree(Spectrum("again", 10 + i, 2.0f), fresh), 0) << i;
  ASSERT_EQ(add_dataset_identity(ds, "Replay identity", "Replay comment"), 0);
  close_dataset(ds);

  const std::string bytes = testutil::ReadFile(path);
  EXPECT_EQ(bytes.size(), 1314604u);
  EXPECT_EQ(Digest(bytes), 0xb4b9b455cfd5899aull);
}

}  // namespace
