// api.cc: a library's entry point, which calls the library's own kernel.
#include "kernel.h"

int KERNEL_API() { return KernelTable::Call(); }
