/* The whole public interface of the dataset library.
 *
 * Where to start. Most programs need a dozen calls, in this order:
 *
 *   Reading a file
 *     DATASET *ds = open_dataset("run.dset", DS_MODE_READ, UNKNOWN_FIELDS_KEEP);
 *     n = get_index_entries(ds, first, max, items);  batches of ENTRY_INFO
 *     OBJECT *o = read_object(ds, record, 0);          0 raw, 1 processed
 *     obj_get_double(o, AID_spectrum_start, &start);   typed access
 *     obj_dump(o, dump_fprintf, stdout, "id", 0);      or print it as text
 *     obj_destroy(o);
 *     close_dataset(ds);
 *
 *   Writing one
 *     ds = open_dataset("new.dset", DS_MODE_CREATE, UNKNOWN_FIELDS_REJECT);
 *     o = obj_create();
 *     obj_put_enum(o, AID_technique, F_XPS);
 *     obj_dupe_put_string(o, AID_region_name, "Survey");  the record's name
 *     write_new_object(ds, o);                          o->objno: its number
 *     obj_destroy(o);
 *     close_dataset(ds);
 *
 *   On failure a call returns -1 or null; dataset_perror("what") gives the
 *   store's reason. Field IDs and enum values are the constants of
 *   <dset/field_ids.h>; getdictbynumber and getdictbyname describe a field.
 *
 * The headers, in the order a program meets them:
 *   dataset.h    the store: open, read, write, identity, storage report
 *   record_run.h runs of records read under one lock, for passes over a file
 *   obj_utils.h  OBJECTs, typed field access, merge, XDR encoding
 *   obj_dump.h   an OBJECT as text
 *   fields.h     the field dictionary (with field_ids.h, its constants)
 *   vital.h      the record-kind flags of an index entry
 *   validate.h   checks of command-line parameters and names
 *   queue.h      the intrusive list that holds an OBJECT's FIELDs
 *   message.h    where the library's own messages go (a function to set)
 *   storage_map.h what every byte of a file is: regions, rows, carving
 *   probe.h      is a file a dataset, who holds its open lock
 *   xdr_file.h   the buffered file XDR stream
 * What most programs never need is marked "Lower level" in its header:
 * the field-list helpers of obj_utils.h, the dump's recursive steps in
 * obj_dump.h and the whole of xdr_file.h.
 */
#ifndef DSET_DSET_H
#define DSET_DSET_H

#include <dset/dataset.h>
#include <dset/fields.h>
#include <dset/message.h>
#include <dset/obj_dump.h>
#include <dset/obj_utils.h>
#include <dset/probe.h>
#include <dset/queue.h>
#include <dset/record_run.h>
#include <dset/storage_map.h>
#include <dset/validate.h>
#include <dset/version.h>
#include <dset/vital.h>
#include <dset/xdr_file.h>

#endif /* DSET_DSET_H */
