// The vital word of a record: what kind of record an OBJECT is, computed
// once when the record is first written and kept in its index entry.
#include <dset/obj_utils.h>
#include <dset/vital.h>

#include <cstdio>

#include "util/message.h"

namespace {

constexpr int32_t kTechniqueField = AID_technique;
constexpr int32_t kScanTypeField = AID_scan_type;
constexpr int32_t kChangeOfStateField = FID_change_of_state;
constexpr int32_t kAcquisitionSpecField = AID_acquisition_specification;
constexpr int32_t kInstrumentNameField = CID_instrument_name;

// Scan-type enum value to its flag; 0 for values that name no scan type.
constexpr int32_t ScanTypeBit(int32_t scan_type) {
  switch (scan_type) {
    case F_SPECTRUM:
    case F_SNAPSHOT:
      return VITAL_SPECTRUM;
    case F_IRREGULAR:
      return VITAL_IRREGULAR;
    case F_MAPPING:
      return VITAL_MAPPING;
    case F_LINESCAN:
      return VITAL_LINESCAN;
    case F_PROFILE_SCAN:
      return VITAL_PROFILE;
    default:
      return 0;
  }
}

// The 4-bit field at `shift` for `value`. A value outside 0..15 can only
// come from an enum field holding a number outside its enumeration; it is
// reported and left out rather than allowed to spill into other bits.
int32_t FourBits(int32_t value, int shift, const char *what) {
  if (value < 0 || value > 15) {
    dset::util::Message(DSET_MSG_DECODE, dset::util::kStderr,
                        "obj_determine_vital_info(): %s value %d out of range in object\n", what,
                        static_cast<int>(value));
    return 0;
  }
  return value << shift;
}

}  // namespace

int32_t obj_determine_vital_info(const OBJECT *object) {
  // The typed reads take a non-const OBJECT but only read it.
  OBJECT *obj = const_cast<OBJECT *>(object);
  int32_t vital = 0;

  int32_t technique = 0;
  if (obj_get_enum(obj, kTechniqueField, &technique) == 0) {
    vital |= VITAL_ACQUISITION;
    if (technique == F_T_UNSPECIFIED) {
      dset::util::Message(DSET_MSG_DECODE, dset::util::kStderr,
                          "obj_determine_vital_info(): Unspecified technique in object\n");
    } else {
      vital |= FourBits(technique, VITAL_TECHNIQUE_SHIFT, "technique");
    }
    int32_t scan_type = 0;
    if (obj_get_enum(obj, kScanTypeField, &scan_type) == 0) {
      const int32_t bit = ScanTypeBit(scan_type);
      if (bit == 0) {
        dset::util::Message(DSET_MSG_DECODE, dset::util::kStderr,
                            "obj_determine_vital_info(): Unspecified scan type in object\n");
      }
      vital |= bit;
    }
  }

  int32_t state_change = 0;
  if (obj_get_enum(obj, kChangeOfStateField, &state_change) == 0) {
    vital |= VITAL_STATE;
    if (state_change == F_ST_UNSPECIFIED) {
      dset::util::Message(DSET_MSG_DECODE, dset::util::kStderr,
                          "obj_determine_vital_info(): Unspecified change_of_state in object\n");
    } else {
      vital |= FourBits(state_change, VITAL_STATE_CHANGE_SHIFT, "change_of_state");
    }
  }

  vital |= object->version != 0 ? VITAL_PROCESSED : VITAL_RAW;

  if (obj_has_field(object, kAcquisitionSpecField)) {
    vital |= VITAL_SPEC;
    vital &= ~(VITAL_ACQUISITION | VITAL_RAW | VITAL_PROCESSED);
  }
  if (obj_has_field(object, kInstrumentNameField)) vital |= VITAL_CONFIG;
  return vital;
}
