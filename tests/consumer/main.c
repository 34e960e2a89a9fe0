/* A C program outside the project that links the installed library: it
 * checks the version three ways (headers, library, package), creates a
 * dataset, writes one record and reads it back. */
#include <dset/dset.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  char version[32];
  snprintf(version, sizeof version, "%d.%d.%d", DSET_VERSION_MAJOR, DSET_VERSION_MINOR,
           DSET_VERSION_PATCH);
  if (strcmp(dset_version(), DSET_VERSION_STRING) != 0 || strcmp(version, DSET_VERSION_STRING) != 0
#ifdef PACKAGE_VERSION
      || strcmp(PACKAGE_VERSION, DSET_VERSION_STRING) != 0
#endif
  ) {
    fprintf(stderr, "version mismatch: library %s, headers %s (%s)\n", dset_version(),
            DSET_VERSION_STRING, version);
    return 1;
  }
  unlink(argv[1]);
  DATASET *ds = open_dataset(argv[1], DS_MODE_CREATE, UNKNOWN_FIELDS_REJECT);
  if (ds == NULL) {
    fprintf(stderr, "%s\n", dataset_perror("open"));
    return 1;
  }
  OBJECT *object = obj_create();
  int ok = object != NULL && obj_dupe_put_string(object, AID_region_name, "Consumer") == 0 &&
           obj_put_double(object, AID_spectrum_start, 1486.6) == 0 && write_new_object(ds, object) == 0;
  obj_destroy(object);
  OBJECT *back = ok ? read_object(ds, 1, 0) : NULL;
  char *name = NULL;
  double start = 0;
  ok = back != NULL && obj_get_string(back, AID_region_name, &name) == 0 && strcmp(name, "Consumer") == 0 &&
       obj_get_double(back, AID_spectrum_start, &start) == 0 && start == 1486.6;
  obj_destroy(back);
  close_dataset(ds);
  printf("%s %s\n", ok ? "consumer ok" : "consumer FAILED", dset_version());
  return ok ? 0 : 1;
}
