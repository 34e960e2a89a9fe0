/* Questions about a file that a program asks before opening it.
 *
 * A command that names a file wants to say why it cannot be opened ("not a
 * dataset", "open for writing by process 123") before the store's open
 * tries the lock ten times. These calls answer from the file itself, and
 * are safe on a file this process holds open through the store: they then
 * read through the store's own descriptor, so no lock of the process is
 * given back (record locks belong to the process, and closing any
 * descriptor of a file gives back all of them).
 */
#ifndef DSET_PROBE_H
#define DSET_PROBE_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first word of every dataset file (a big-endian 32-bit word at
 * offset 0). */
#define DS_MAGIC 0xDE01

/* The byte whose fcntl record lock an open handle holds: shared for
 * DS_MODE_READ, exclusive for DS_MODE_WRITE. */
#define DS_OPEN_LOCK_BYTE 0

/* 1 when the file at `path` begins with the dataset magic number, 0 when it
 * does not (an empty or shorter file, a directory, another kind of file),
 * -1 with dataset_errno set to the system error number when it cannot be
 * opened (ENOENT, EACCES, EINVAL for a null path). The name is taken as
 * given: no ".dset" is appended. */
int is_dataset_file(const char *path);

/* The process that holds a lock on the file at `path` that an open in
 * `mode` (DS_MODE_READ or DS_MODE_WRITE) would wait for: its process ID,
 * 0 when there is none (and always for the calling process's own locks),
 * -1 with dataset_errno set (the system error number; EINVAL for another
 * mode or a null path). Looks only: no lock is taken. */
pid_t dataset_lock_holder(const char *path, int mode);

#ifdef __cplusplus
}
#endif

#endif /* DSET_PROBE_H */
