// The spectrum of a record: its abscissa and ordinate as numbers, the one
// definition that the CSV, HDF5 and VAMAS exports and the Python module share.
#include "known_fields.h"
#include "tool.h"

namespace dset::tool {

namespace {

bool Spectrum(const OBJECT *object, std::vector<double> *abscissa, std::vector<double> *ordinate) {
  if (abscissa != nullptr) abscissa->clear();
  if (ordinate != nullptr) ordinate->clear();
  if (object == nullptr) return false;
  auto *obj = const_cast<OBJECT *>(object);  // the getters only read
  int32_t n = 0;
  float *y = nullptr;
  if (obj_get_float_array(obj, kOrdinateValues, &n, &y) != 0 || n <= 0) return false;
  int32_t nx = 0;
  double *x = nullptr;
  const bool have_x = obj_get_double_array(obj, kAbscissaValues, &nx, &x) == 0 && nx == n;
  double start = 0.0, step = 1.0;
  obj_get_double(obj, kSpectrumStart, &start);
  obj_get_double(obj, kSpectrumStep, &step);
  if (ordinate != nullptr) ordinate->assign(y, y + n);
  if (abscissa != nullptr) {
    abscissa->resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      (*abscissa)[static_cast<size_t>(i)] = have_x ? x[i] : start + i * step;
    }
  }
  return true;
}

}  // namespace

bool SpectrumOf(const OBJECT *object, std::vector<double> *abscissa,
                std::vector<double> *ordinate) {
  try {
    return Spectrum(object, abscissa, ordinate);
  } catch (...) {  // out of memory for the copies
    if (abscissa != nullptr) abscissa->clear();
    if (ordinate != nullptr) ordinate->clear();
    return false;
  }
}

}  // namespace dset::tool
