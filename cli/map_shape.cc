// The shape of a map or image record: its counts as lines of points, the
// one definition that the HDF5 export and the Python module share.
#include "known_fields.h"
#include "tool.h"

namespace dset::tool {

bool MapShapeOf(const OBJECT *object, int32_t *lines, int32_t *points) {
  if (object == nullptr) return false;
  auto *obj = const_cast<OBJECT *>(object);  // the getters only read
  int32_t n = 0, x = 0, y = 0;
  int32_t *counts = nullptr;
  if (obj_get_int_array(obj, kMapCounts, &n, &counts) != 0 ||
      obj_get_int(obj, kMapPointsX, &x) != 0 || obj_get_int(obj, kMapLinesY, &y) != 0 || x <= 0 ||
      y <= 0 || static_cast<long long>(x) * y != n) {
    return false;
  }
  *lines = y;
  *points = x;
  return true;
}

}  // namespace dset::tool
