#ifndef DSET_OBJ_DUMP_H
#define DSET_OBJ_DUMP_H

#endif /* DSET_OBJ_DUMP_H */
