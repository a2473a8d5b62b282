// main_compiled_as.cc: the variant must be compiled as the program is: with
// its C++ standard, and optimised in the configuration that optimises.
#include <stdio.h>

#include "compiled_as.h"

int main() {
  const CompiledAs variant = CompiledTable::Call();
  printf("variant: C++ %ld, %s; program: C++ %ld, %s\n", variant.standard,
         variant.optimised ? "optimised" : "-O0", kCompiledAs.standard,
         kCompiledAs.optimised ? "optimised" : "-O0");
  return variant.standard == kCompiledAs.standard &&
                 variant.optimised == kCompiledAs.optimised
             ? 0
             : 1;
}
