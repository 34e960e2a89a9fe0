// The public runs of records (<dset/record_run.h>): the C face of the
// store's read-ahead of a run under one lock (dataset/record_batch.h).
#include <dset/record_run.h>

#include <cerrno>
#include <new>

#include "dataset/dataset_int.h"
#include "dataset/record_batch.h"

struct RECORD_RUN {
  dset::store::RecordBatch batch;
  int fetched = 0;  // records the last fetch dealt with
};

extern "C" {

RECORD_RUN *create_record_run(void) {
  RECORD_RUN *run = new (std::nothrow) RECORD_RUN;
  if (run == nullptr) dataset_errno = ENOMEM;
  return run;
}

void destroy_record_run(RECORD_RUN *run) { delete run; }

int fetch_record_run(RECORD_RUN *run, DATASET *dataset, const int *records, int count,
                     int processed) {
  if (run == nullptr || dataset == nullptr || (records == nullptr && count > 0)) {
    dataset_errno = EINVAL;
    return -1;
  }
  run->fetched = run->batch.Fetch(dataset, records, count, processed);
  return run->fetched;
}

OBJECT *take_run_object(RECORD_RUN *run, int i) {
  if (run == nullptr || i < 0 || i >= run->fetched) {
    dataset_errno = EINVAL;
    return nullptr;
  }
  return run->batch.Take(i);
}

}  // extern "C"
