#ifndef DSET_DATASET_H
#define DSET_DATASET_H

#endif /* DSET_DATASET_H */
