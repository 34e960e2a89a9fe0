// Records read ahead for a pass over the index: the encoded bytes of a run
// of small records, all read under one hold of the header lock and decoded
// one at a time afterwards, so that a pass pays the lock, the journal check
// and the header read once per run instead of once per record.
#ifndef DSET_DATASET_RECORD_BATCH_H
#define DSET_DATASET_RECORD_BATCH_H

#include <dset/dataset.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dset::store {

class RecordBatch {
 public:
  // Reads, under one hold of the header lock, the chosen version of
  // records[0], records[1], ... for as long as they are small and the
  // batch's byte budget lasts; a large record ends the run (it is left to
  // read_object, at its own moment). The number of records dealt with:
  // at least 1 when count > 0.
  int Fetch(DATASET *dataset, const int *records, int count, int processed);

  // The OBJECT of the i-th record fetched, exactly as read_object would
  // have answered at the moment of Fetch (null where it answers null, with
  // its dataset_errno); the caller destroys it. A record left to
  // read_object is read now.
  OBJECT *Take(int i);

 private:
  enum class Kind { kMissing, kBytes, kRead };
  struct Item {
    Kind kind;
    int record;
    size_t at;       // kBytes: where its body starts in bytes_
    int32_t length;  // kBytes: the body's length
    int error;       // kMissing: dataset_errno as read_object would leave it
  };
  DATASET *dataset_ = nullptr;
  int processed_ = 0;
  std::vector<Item> items_;
  std::string bytes_;
};

}  // namespace dset::store

#endif  // DSET_DATASET_RECORD_BATCH_H
