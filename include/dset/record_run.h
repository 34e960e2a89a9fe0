/* Runs of records: the fast way to read many records of one file.
 *
 * A RECORD_RUN reads the encoded bytes of a run of small records under one
 * hold of the header lock, and decodes them one at a time when taken: a
 * pass over the index pays the lock, the journal check and the header read
 * once per run instead of once per record, and holds no more than one run's
 * bytes (about a megabyte past its first record) at a time.
 *
 * Conventions:
 *  - A RECORD_RUN is the caller's, from create_record_run to
 *    destroy_record_run. It holds encoded bytes, never OBJECTs: every
 *    OBJECT that take_run_object hands back is new and the caller's
 *    (destroy it with obj_destroy).
 *  - The DATASET of the last fetch must stay open while objects are taken
 *    from the run; a fetch forgets what the run held before.
 *  - 0 or a count on success, -1 or null on failure with the reason in
 *    dataset_errno, as everywhere in the store.
 *
 *    RECORD_RUN *run = create_record_run();
 *    for (int j = 0; j < count;) {
 *      int n = fetch_record_run(run, ds, numbers + j, count - j, 0);
 *      if (n < 0) break;
 *      for (int i = 0; i < n; ++i) {
 *        OBJECT *o = take_run_object(run, i);   null: as read_object says
 *        ...
 *        obj_destroy(o);
 *      }
 *      j += n;
 *    }
 *    destroy_record_run(run);
 */
#ifndef DSET_RECORD_RUN_H
#define DSET_RECORD_RUN_H

#include <dset/dataset.h>
#include <dset/obj_utils.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The records of one run, read ahead. */
typedef struct RECORD_RUN RECORD_RUN;

/* A new, empty run; null with ENOMEM. */
RECORD_RUN *create_record_run(void);

/* Frees the run and the bytes it holds; a null run is ignored. OBJECTs
 * already taken are the caller's and stay. */
void destroy_record_run(RECORD_RUN *run);

/* Reads, under one hold of the header lock, the `processed` version (0 raw,
 * 1 processed) of records[0], records[1], ... for as long as they are small
 * and the run's byte budget lasts; a large record ends the run (it is read
 * when taken, at its own moment). Returns the number of records the run
 * deals with, from records[0] on: at least 1 when count > 0, 0 when count
 * is not positive. Numbers outside the file, records without that version
 * and a header or index that cannot be read do not fail the fetch: they
 * take as null. -1 with EINVAL for a null run, dataset or records. */
int fetch_record_run(RECORD_RUN *run, DATASET *dataset, const int *records, int count,
                     int processed);

/* The OBJECT of the i-th record of the last fetch (0 to its result - 1),
 * exactly as read_object would have answered it at the moment of the fetch:
 * a new OBJECT, the caller's, or null (dataset_errno as read_object leaves
 * it; EINVAL for an i outside the run or a null run). Each take decodes
 * anew, so taking one record twice gives two equal OBJECTs. */
OBJECT *take_run_object(RECORD_RUN *run, int i);

#ifdef __cplusplus
}
#endif

#endif /* DSET_RECORD_RUN_H */
