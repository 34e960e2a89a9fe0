// The vital word computed from an OBJECT's fields and version.
#include <dset/obj_utils.h>
#include <dset/vital.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

struct VitalCase {
  const char *what;
  std::optional<int32_t> technique;     // field 1
  std::optional<int32_t> scan_type;     // field 2
  std::optional<int32_t> state_change;  // field 38
  bool acquisition_spec;                // field 3024 (value 0: any value counts)
  bool instrument_name;                 // field 5000
  int32_t version;
  int32_t expected;
  std::string expected_stderr;
};

std::ostream &operator<<(std::ostream &os, const VitalCase &c) { return os << c.what; }

const char kTechniqueMsg[] = "obj_determine_vital_info(): Unspecified technique in object\n";
const char kScanMsg[] = "obj_determine_vital_info(): Unspecified scan type in object\n";
const char kStateMsg[] = "obj_determine_vital_info(): Unspecified change_of_state in object\n";

const VitalCase kCases[] = {
    {"empty raw", {}, {}, {}, false, false, 0, 0x4, ""},
    {"empty processed", {}, {}, {}, false, false, 2, 0x8, ""},
    {"xps spectrum", 3, 0, {}, false, false, 0, 0x30045, ""},
    {"xps snapshot", 3, 5, {}, false, false, 0, 0x30045, ""},
    {"xps profile", 3, 4, {}, false, false, 0, 0x30805, ""},
    {"xps linescan", 3, 3, {}, false, false, 0, 0x30205, ""},
    {"xps mapping", 3, 2, {}, false, false, 0, 0x30025, ""},
    {"xps irregular", 3, 1, {}, false, false, 0, 0x30085, ""},
    {"aes mapping", 0, 2, {}, false, false, 0, 0x25, ""},
    {"unspecified technique mapping", -1, 2, {}, false, false, 0, 0x25, kTechniqueMsg},
    {"unspecified scan type", 3, -1, {}, false, false, 0, 0x30005, kScanMsg},
    {"scan type without technique", {}, 2, {}, false, false, 0, 0x4, ""},
    {"both unspecified", -1, -1, {}, false, false, 0, 0x5, std::string(kTechniqueMsg) + kScanMsg},
    {"state change temperature", {}, {}, 5, false, false, 0, 0x500006, ""},
    {"unspecified state change", {}, {}, -1, false, false, 1, 0xA, kStateMsg},
    {"acquisition specification", 2, 0, {}, true, false, 0, 0x21040, ""},
    {"configuration", {}, {}, {}, false, true, 0, 0x2004, ""},
    {"processed acquisition with state", 8, 3, 10, false, false, 3, 0xA8020B, ""},
    // Values that do not fit four bits stay out of the word.
    {"technique out of range",
     16,
     0,
     {},
     false,
     false,
     0,
     0x45,
     "obj_determine_vital_info(): technique value 16 out of range in object\n"},
    {"state change out of range",
     {},
     {},
     -7,
     false,
     false,
     0,
     0x6,
     "obj_determine_vital_info(): change_of_state value -7 out of range in object\n"},
};

class VitalInfo : public testing::TestWithParam<VitalCase> {};

TEST_P(VitalInfo, WordAndDiagnostics) {
  const VitalCase &c = GetParam();
  OBJECT *obj = obj_create();
  ASSERT_NE(obj, nullptr);
  obj->version = c.version;
  bool ok = true;
  if (c.technique) ok = ok && obj_put_enum(obj, 1, *c.technique) == 0;
  if (c.scan_type) ok = ok && obj_put_enum(obj, 2, *c.scan_type) == 0;
  if (c.state_change) ok = ok && obj_put_enum(obj, 38, *c.state_change) == 0;
  if (c.acquisition_spec) ok = ok && obj_put_int(obj, 3024, 0) == 0;
  if (c.instrument_name) ok = ok && obj_dupe_put_string(obj, 5000, "instrument") == 0;
  ASSERT_TRUE(ok);

  testing::internal::CaptureStderr();
  const int32_t vital = obj_determine_vital_info(obj);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(vital, c.expected) << std::hex << "got 0x" << vital << " want 0x" << c.expected;
  EXPECT_EQ(err, c.expected_stderr);
  obj_destroy(obj);
}

INSTANTIATE_TEST_SUITE_P(Table, VitalInfo, testing::ValuesIn(kCases));

}  // namespace
