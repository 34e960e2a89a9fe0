// The fields that the `dset` subcommands read by meaning, named after the
// dictionary's generated constants.
#ifndef DSET_CLI_KNOWN_FIELDS_H
#define DSET_CLI_KNOWN_FIELDS_H

#include <dset/fields.h>

#include <cstdint>

namespace dset::tool {

inline constexpr int32_t kTechnique = AID_technique;                     // enum
inline constexpr int32_t kScanType = AID_scan_type;                      // enum
inline constexpr int32_t kSpectrumStart = AID_spectrum_start;            // double, eV
inline constexpr int32_t kSpectrumStep = AID_spectrum_step_size;         // double, eV
inline constexpr int32_t kAbscissaLabel = FID_abscissa_label;            // char[]
inline constexpr int32_t kAbscissaUnits = FID_abscissa_units;            // char[]
inline constexpr int32_t kDwellTime = AID_dwell_time;                    // double, seconds
inline constexpr int32_t kOrdinateLabel = FID_ordinate_label;            // char[]
inline constexpr int32_t kOrdinateUnits = FID_ordinate_units;            // char[]
inline constexpr int32_t kAbscissaValues = FID_abscissa_values;          // double[]
inline constexpr int32_t kOrdinateValues = FID_ordinate_values;          // float[]
inline constexpr int32_t kSampleName = AID_sample_name;                  // char[]
inline constexpr int32_t kExcitationName = FID_excitation_name;          // char[]
inline constexpr int32_t kExcitationEnergy = FID_excitation_energy;      // double, eV
inline constexpr int32_t kExcitationStrength = FID_excitation_strength;  // double
inline constexpr int32_t kMapPointsX = AID_coord_n_points_x;             // int
inline constexpr int32_t kMapLinesY = AID_coord_n_lines_y;               // int
inline constexpr int32_t kMapCounts = FID_map_counts;                    // int[]
inline constexpr int32_t kRegionName = AID_region_name;                  // char[]
inline constexpr int32_t kDateAndTime = AID_date_and_time;               // char[]
inline constexpr int32_t kOperatorName = AID_operator_name;              // char[]

}  // namespace dset::tool

#endif  // DSET_CLI_KNOWN_FIELDS_H
