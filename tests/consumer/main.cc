// A program outside the project that links the installed library.
#include <dset/dset.h>

#include <cstdio>

int main() {
  int* head = static_cast<int*>(Q_Create());
  int* item = static_cast<int*>(Q_Alloc(sizeof(int)));
  *item = 42;
  Q_Insert(head, item);
  const bool ok = Q_Next(head) == item && *static_cast<int*>(Q_Next(head)) == 42;
  Q_Free(Q_Remove(item));
  Q_Free(head);
  std::printf("%s\n", ok ? "consumer ok" : "consumer FAILED");
  return ok ? 0 : 1;
}
