/* minimal <path>: the smallest complete use of the library, in C. It
 * creates a dataset, writes two records, reads them back and prints them.
 *
 *   cc minimal.c $(pkg-config --cflags --libs dset) -o minimal
 *   ./minimal /tmp/two.dset && recprint /tmp/two.dset ALL
 *
 * Every call reports failure by its result; the store's reason is in
 * dataset_errno, and dataset_perror turns it into a text. */
#include <dset/dset.h>

#include <stdio.h>
#include <unistd.h>

static int write_record(DATASET *ds, const char *name, double start, double x) {
  OBJECT *object = obj_create();
  if (object == NULL) return -1;
  int result = -1;
  if (obj_dupe_put_string(object, AID_region_name, name) /* the name */ == 0 &&
      obj_put_double(object, AID_spectrum_start, start) /* eV */ == 0 &&
      obj_put_double(object, FID_xcoord, x) /* mm */ == 0) {
    result = write_new_object(ds, object);
    if (result != 0) fprintf(stderr, "%s\n", dataset_perror("write_new_object"));
  } else {
    fprintf(stderr, "%s\n", dataset_perror("put"));
  }
  obj_destroy(object); /* the OBJECT stays ours after the write */
  return result;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: minimal <path>\n");
    return 2;
  }
  unlink(argv[1]); /* start from an empty dataset */
  DATASET *ds = open_dataset(argv[1], DS_MODE_CREATE, UNKNOWN_FIELDS_REJECT);
  if (ds == NULL) {
    fprintf(stderr, "%s\n", dataset_perror(argv[1]));
    return 1;
  }
  int status = 0;
  if (write_record(ds, "First", 1100.0, 1.5) != 0 || write_record(ds, "Second", 600.0, 2.5) != 0) {
    status = 1;
  }
  for (int record = 1; status == 0 && record <= 2; ++record) {
    OBJECT *object = read_object(ds, record, 0);
    if (object == NULL) {
      fprintf(stderr, "%s\n", dataset_perror("read_object"));
      status = 1;
      break;
    }
    char *name = NULL; /* points into the OBJECT: no copy, no free */
    double start = 0;
    if (obj_get_string(object, AID_region_name, &name) == 0 &&
        obj_get_double(object, AID_spectrum_start, &start) == 0) {
      printf("record %d: %s starts at %g eV\n", record, name, start);
    } else {
      status = 1;
    }
    obj_destroy(object); /* a read hands the OBJECT to us */
  }
  close_dataset(ds);
  return status;
}
