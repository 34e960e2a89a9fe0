/* Vital information: the summary word that an index entry keeps for its
 * record, so that readers can select records without decoding them.
 *
 * Conventions:
 *  - The word is a 32-bit integer of the flags below; bits not listed are 0.
 *  - The word is stored in the file (index entries): the bit values never
 *    change.
 *  - obj_determine_vital_info only reads the OBJECT and never fails; it
 *    prints its diagnostics on the standard error stream.
 */
#ifndef DSET_VITAL_H
#define DSET_VITAL_H

#include <dset/obj_utils.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VITAL_ACQUISITION 0x1 /* carries AID_technique */
#define VITAL_STATE 0x2       /* carries FID_change_of_state */
#define VITAL_RAW 0x4         /* the latest version written is raw */
#define VITAL_PROCESSED 0x8   /* the latest version written is processed */
#define VITAL_MAPPING 0x20    /* acquisition scan types */
#define VITAL_SPECTRUM 0x40
#define VITAL_IRREGULAR 0x80
#define VITAL_LINESCAN 0x200
#define VITAL_PROFILE 0x800
#define VITAL_SPEC 0x1000           /* carries AID_acquisition_specification */
#define VITAL_CONFIG 0x2000         /* carries CID_instrument_name */
#define VITAL_TECHNIQUE_SHIFT 16    /* bits 16-19: technique value 0..15 */
#define VITAL_STATE_CHANGE_SHIFT 20 /* bits 20-23: state-change type 0..15 */

/* The vital word of the OBJECT (not null). Acquisition flag, technique
 * and scan-type bits from AID_technique and AID_scan_type, state flag and
 * type from FID_change_of_state, raw or processed from `version`, the
 * acquisition-specification flag from AID_acquisition_specification (which
 * clears the acquisition and version flags) and the configuration flag
 * from CID_instrument_name. An unspecified technique, scan type
 * or change of state prints a diagnostic; a technique or state-change value
 * that does not fit its four bits is left out of the word with a
 * diagnostic. */
int32_t obj_determine_vital_info(const OBJECT *object);

#ifdef __cplusplus
}
#endif

#endif /* DSET_VITAL_H */
