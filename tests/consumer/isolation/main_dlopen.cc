// main_dlopen.cc: the checks in a shared library loaded with dlopen.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  using Checks = int (*)(int);
  const auto checks =
      reinterpret_cast<Checks>(dlsym(library, "RunIsolationChecks"));
  return checks != nullptr && checks(atoi(argv[2])) == 0 ? 0 : 1;
}
