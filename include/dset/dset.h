/* The whole public interface of the dataset library. */
#ifndef DSET_DSET_H
#define DSET_DSET_H

#include <dset/version.h>
#include <dset/queue.h>
#include <dset/validate.h>
#include <dset/fields.h>
#include <dset/obj_utils.h>
#include <dset/obj_dump.h>
#include <dset/vital.h>
#include <dset/xdr_file.h>
#include <dset/dataset.h>

#endif /* DSET_DSET_H */
