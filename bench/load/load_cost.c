/* load_cost: what loading the driver costs a process that makes no call.
 *
 * usage: load_cost LIBRARY [TIMES]
 *
 * Loads LIBRARY with dlopen (RTLD_NOW, as dbxsql and the test host do) and
 * unloads it again, TIMES times (default 1). Run under callgrind by
 * run_load.sh, the instructions it counts between the first dlopen and the
 * last dlclose are the fixed cost every short-lived host pays; run under
 * valgrind's memcheck with TIMES above 1, what a load leaves behind shows
 * as memory lost per cycle. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s LIBRARY [TIMES]\n", argv[0]);
    return 2;
  }
  const int times = argc > 2 ? atoi(argv[2]) : 1;
  for (int i = 0; i < times; ++i) {
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
      fprintf(stderr, "dlopen: %s\n", dlerror());
      return 1;
    }
    if (dlclose(library) != 0) {
      fprintf(stderr, "dlclose: %s\n", dlerror());
      return 1;
    }
  }
  return 0;
}
