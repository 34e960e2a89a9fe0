// What the storage report needs of a map beyond its public members.
#ifndef DSET_DATASET_STORAGE_MAP_INT_H
#define DSET_DATASET_STORAGE_MAP_INT_H

#include <dset/storage_map.h>

namespace dset::store {

// True when cache entry i (0 to 31) names no free block of its size.
bool MapCacheEntryInvalid(const DSET_STORAGE_MAP *map, int i);

}  // namespace dset::store

#endif  // DSET_DATASET_STORAGE_MAP_INT_H
