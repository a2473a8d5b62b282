// zem/dispatch.h compiled for Android (__ANDROID__, against this system's C
// library), for the Android branches' test.

#include "zem/dispatch.h"

const char* AndroidDisableTargetsVariable() {
  return zem::internal::DisableTargetsVariable();
}
