// Internal helpers shared by the object module's files (building, access,
// merging and decoding of FIELD values).
#ifndef DSET_OBJECTS_OBJECTS_INT_H
#define DSET_OBJECTS_OBJECTS_INT_H

#include <cstdint>

namespace dset::objects {

// The block of an array FIELD's values: `count` zero-filled elements of
// `size` bytes. An empty array (count or size 0) still gets a one-byte
// block, so a FIELD of zero elements is valid data whatever malloc(0)
// answers. Null when count or size is negative or memory runs out; the
// caller frees the block with free().
void *AllocValues(int32_t count, int32_t size);

}  // namespace dset::objects

#endif  // DSET_OBJECTS_OBJECTS_INT_H
