// Field IDs of the dictionary that the `dset` subcommands read by meaning.
#ifndef DSET_CLI_KNOWN_FIELDS_H
#define DSET_CLI_KNOWN_FIELDS_H

#include <cstdint>

namespace dset::tool {

inline constexpr int32_t kTechnique = 1;          // AID_technique (enum)
inline constexpr int32_t kScanType = 2;           // AID_scan_type (enum)
inline constexpr int32_t kSpectrumStart = 3;      // AID_spectrum_start (double, eV)
inline constexpr int32_t kSpectrumStep = 4;       // AID_spectrum_step_size (double, eV)
inline constexpr int32_t kAbscissaLabel = 5;      // FID_abscissa_label (char[])
inline constexpr int32_t kAbscissaUnits = 6;      // FID_abscissa_units (char[])
inline constexpr int32_t kOrdinateLabel = 8;      // FID_ordinate_label (char[])
inline constexpr int32_t kOrdinateUnits = 9;      // FID_ordinate_units (char[])
inline constexpr int32_t kAbscissaValues = 11;    // FID_abscissa_values (double[])
inline constexpr int32_t kOrdinateValues = 12;    // FID_ordinate_values (float[])
inline constexpr int32_t kSampleName = 13;        // AID_sample_name (char[])
inline constexpr int32_t kExcitationName = 21;    // FID_excitation_name (char[])
inline constexpr int32_t kExcitationEnergy = 22;  // FID_excitation_energy (double, eV)
inline constexpr int32_t kRegionName = 37;        // AID_region_name (char[])

}  // namespace dset::tool

#endif  // DSET_CLI_KNOWN_FIELDS_H
