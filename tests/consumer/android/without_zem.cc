// The app of tests/consumer/android for an ABI that zem is not built for.
#include <stdio.h>

int main() {
  printf("without zem\n");
  return 0;
}
