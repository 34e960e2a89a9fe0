// The vital word computed from an OBJECT's fields and version.
#include <dset/obj_utils.h>
#include <dset/vital.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

// One row of input fields and a version, with the exact word and stderr text they must give. An
// empty optional leaves the field out of the OBJECT, which differs from storing its unspecified
// value: an absent technique is silent, an unspecified one still sets the acquisition bit and is
// reported.
struct VitalCase {
  const char *what;
  std::optional<int32_t> technique;     // AID_technique
  // Read only when a technique is present, so on its own it changes nothing and the word stays
  // 0x4.
  std::optional<int32_t> scan_type;     // AID_scan_type
  std::optional<int32_t> state_change;  // FID_change_of_state
  bool acquisition_spec;                // AID_acquisition_specification (value 0: any value counts)
  bool instrument_name;                 // CID_instrument_name
  // Zero gives the raw bit 0x4; a nonzero version gives the processed bit 0x8.
  int32_t version;
  int32_t expected;
  std::string expected_stderr;
};

// GoogleTest prints the parameter of a failing case through this operator; without it the struct
// would show as raw bytes.
std::ostream &operator<<(std::ostream &os, const VitalCase &c) { return os << c.what; }

const char kTechniqueMsg[] = "obj_determine_vital_info(): Unspecified technique in object\n";
const char kScanMsg[] = "obj_determine_vital_info(): Unspecified scan type in object\n";
const char kStateMsg[] = "obj_determine_vital_info(): Unspecified change_of_state in object\n";

// The words are literals, so a changed flag value fails here too. Technique fills bits 16 to 19
// and state change bits 20 to 23: 0xA8020B is state 0xA, technique 8, linescan 0x200, then 0x8
// processed, 0x2 state and 0x1 acquisition. A specification drops the acquisition, raw and
// processed bits but keeps technique and scan type, hence 0x21040.
const VitalCase kCases[] = {
    {"empty raw", {}, {}, {}, false, false, 0, 0x4, ""},
    {"empty processed", {}, {}, {}, false, false, 2, 0x8, ""},
    {"xps spectrum", F_XPS, F_SPECTRUM, {}, false, false, 0, 0x30045, ""},
    {"xps snapshot", F_XPS, F_SNAPSHOT, {}, false, false, 0, 0x30045, ""},
    {"xps profile", F_XPS, F_PROFILE_SCAN, {}, false, false, 0, 0x30805, ""},
    {"xps linescan", F_XPS, F_LINESCAN, {}, false, false, 0, 0x30205, ""},
    {"xps mapping", F_XPS, F_MAPPING, {}, false, false, 0, 0x30025, ""},
    {"xps irregular", F_XPS, F_IRREGULAR, {}, false, false, 0, 0x30085, ""},
    {"aes mapping", F_AES, F_MAPPING, {}, false, false, 0, 0x25, ""},
    {"unspecified technique mapping", F_T_UNSPECIFIED, F_MAPPING, {}, false, false, 0, 0x25, kTechniqueMsg},
    {"unspecified scan type", F_XPS, F_S_UNSPECIFIED, {}, false, false, 0, 0x30005, kScanMsg},
    {"scan type without technique", {}, F_MAPPING, {}, false, false, 0, 0x4, ""},
    {"both unspecified", F_T_UNSPECIFIED, F_S_UNSPECIFIED, {}, false, false, 0, 0x5, std::string(kTechniqueMsg) + kScanMsg},
    {"state change temperature", {}, {}, F_TEMPERATURE, false, false, 0, 0x500006, ""},
    {"unspecified state change", {}, {}, F_ST_UNSPECIFIED, false, false, 1, 0xA, kStateMsg},
    {"acquisition specification", F_SIMS, F_SPECTRUM, {}, true, false, 0, 0x21040, ""},
    {"configuration", {}, {}, {}, false, true, 0, 0x2004, ""},
    {"processed acquisition with state", F_UPS, F_LINESCAN, F_DELAY, false, false, 3, 0xA8020B, ""},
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
  if (c.technique) ok = ok && obj_put_enum(obj, AID_technique, *c.technique) == 0;
  if (c.scan_type) ok = ok && obj_put_enum(obj, AID_scan_type, *c.scan_type) == 0;
  if (c.state_change) ok = ok && obj_put_enum(obj, FID_change_of_state, *c.state_change) == 0;
  if (c.acquisition_spec) ok = ok && obj_put_int(obj, AID_acquisition_specification, 0) == 0;
  if (c.instrument_name) ok = ok && obj_dupe_put_string(obj, CID_instrument_name, "instrument") == 0;
  // A refused put would leave a field out and make the word comparison misleading, so the test
  // stops here.
  ASSERT_TRUE(ok);

  // Capturing starts after the puts, so the text compared comes from the computation alone; an
  // empty expectation means it must stay silent.
  testing::internal::CaptureStderr();
  const int32_t vital = obj_determine_vital_info(obj);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(vital, c.expected) << std::hex << "got 0x" << vital << " want 0x" << c.expected;
  EXPECT_EQ(err, c.expected_stderr);
  obj_destroy(obj);
}

// Cases are named by their index in the table, so a row inserted in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Table, VitalInfo, testing::ValuesIn(kCases));

}  // namespace
