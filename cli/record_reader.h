// Reading many records of one file the fast way: a run at a time (one hold
// of the lock and one read per run, see <dset/record_run.h>), each OBJECT
// handed to the caller in record order and destroyed after.
#ifndef DSET_CLI_RECORD_READER_H
#define DSET_CLI_RECORD_READER_H

#include <dset/record_run.h>

#include <memory>
#include <vector>

namespace dset::tool {

// Calls each(i, object) for numbers[i], i from 0 up, with the record's
// OBJECT (raw, or processed) or null when it cannot be read; the OBJECT is
// destroyed when each returns. False when the run cannot be made (out of
// memory) or fails, with nothing or only some records handed on.
template <typename Each>
bool ReadRecords(DATASET *ds, const std::vector<int> &numbers, bool processed, Each each) {
  const std::unique_ptr<RECORD_RUN, void (*)(RECORD_RUN *)> run(create_record_run(),
                                                                 destroy_record_run);
  if (run == nullptr) return false;
  const int count = static_cast<int>(numbers.size());
  for (int j = 0; j < count;) {
    const int n = fetch_record_run(run.get(), ds, numbers.data() + j, count - j, processed ? 1 : 0);
    if (n <= 0) return false;
    for (int i = 0; i < n; ++i) {
      const std::unique_ptr<OBJECT, int (*)(OBJECT *)> object(take_run_object(run.get(), i),
                                                               obj_destroy);
      each(static_cast<size_t>(j + i), object.get());
    }
    j += n;
  }
  return true;
}

}  // namespace dset::tool

#endif  // DSET_CLI_RECORD_READER_H
