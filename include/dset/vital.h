#ifndef DSET_VITAL_H
#define DSET_VITAL_H

#endif /* DSET_VITAL_H */
