// A writer killed in the middle of a commit, as a crash or `kill -9` leaves
// one: opens the dataset for writing and adds a record, and SIGKILLs itself
// at its second write to the file (after the journal is written and synced,
// inside the record's bytes). The journal beside the file is then live.
// Usage: killed_writer FILE [NAME]. Exits only when the writer could not
// start (status 3) or, wrongly, finished (status 4).
#include <dset/dataset.h>
#include <signal.h>
#include <unistd.h>

#include "util/sys.h"
#include "writer_testutil.h"

namespace {

int m_writes = 0;

ssize_t KillingWrite(int fd, const void *buffer, size_t count) {
  if (++m_writes == 2) kill(getpid(), SIGKILL);
  return dset::sys::RealCalls().write(fd, buffer, count);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 3;
  DATASET *ds = open_dataset(argv[1], DS_MODE_WRITE, 0);
  if (ds == nullptr) return 3;
  writertest::Object obj(writertest::MakeAcquisition(argc > 2 ? argv[2] : "uncommitted", 1, 0,
                                                     40, 1.0f));
  if (obj.get() == nullptr) return 3;
  dset::sys::calls.write = KillingWrite;
  write_new_object(ds, obj);
  return 4;
}
