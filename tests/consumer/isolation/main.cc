// main.cc: the checks linked in (executable, or static library).
#include <stdlib.h>

#include "kernels.h"

int main(int argc, char** argv) {
  return argc == 2 && RunIsolationChecks(atoi(argv[1])) == 0 ? 0 : 1;
}
