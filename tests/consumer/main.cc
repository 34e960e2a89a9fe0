// A C++ program outside the project that links the installed library: the
// headers used from C++, the version call, and a record written from a
// std::vector and read back through the typed gets.
#include <dset/dset.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const std::string version = dset_version();
  if (version != DSET_VERSION_STRING || version != PACKAGE_VERSION) {
    std::fprintf(stderr, "version mismatch: library %s, headers %s, package %s\n", version.c_str(),
                 DSET_VERSION_STRING, PACKAGE_VERSION);
    return 1;
  }
  unlink(argv[1]);
  DATASET *ds = open_dataset(argv[1], DS_MODE_CREATE, UNKNOWN_FIELDS_REJECT);
  if (ds == nullptr) {
    std::fprintf(stderr, "%s\n", dataset_perror("open"));
    return 1;
  }
  const std::vector<float> counts = {10.5f, 20.25f, 30.0f};
  OBJECT *object = obj_create();
  bool ok = object != nullptr && obj_dupe_put_string(object, AID_region_name, "From C++") == 0 &&
            obj_dupe_put_float_array(object, FID_ordinate_values, static_cast<int32_t>(counts.size()),
                                     counts.data()) == 0 &&
            write_new_object(ds, object) == 0;
  obj_destroy(object);
  OBJECT *back = ok ? read_object(ds, 1, 0) : nullptr;
  char *name = nullptr;
  float *values = nullptr;
  int32_t count = 0;
  ok = back != nullptr && obj_get_string(back, AID_region_name, &name) == 0 &&
       std::string_view(name) == "From C++" && obj_get_float_array(back, FID_ordinate_values, &count, &values) == 0 &&
       std::vector<float>(values, values + count) == counts;
  obj_destroy(back);
  close_dataset(ds);
  std::printf("%s %s\n", ok ? "consumer ok" : "consumer FAILED", version.c_str());
  return ok ? 0 : 1;
}
