#ifndef DSET_XDR_FILE_H
#define DSET_XDR_FILE_H

#endif /* DSET_XDR_FILE_H */
