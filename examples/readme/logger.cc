// The library's warnings and fatal errors, and ZEM_ASSERT, in your own log.
#include <stdio.h>
#include <string.h>

#include "zem/error_report.h"

const char* Base(const char* file) {  // the file name without directories
  return strrchr(file, '/') != nullptr ? strrchr(file, '/') + 1 : file;
}
void LogWarning(const char* file, int line, const char* message) {
  printf("[app] warning (%s:%d): \"%s\"\n", Base(file), line, message);
}
void LogFatal(const char* file, int line, const char* message) {
  printf("[app] fatal (%s:%d): \"%s\"\n", Base(file), line, message);
  fflush(stdout);  // the process ends when this returns
}

int main() {
  zem::SetWarnFunc(&LogWarning);  // for every thread, until replaced
  zem::SetAbortFunc(&LogFatal);
  zem::Warn(__FILE__, __LINE__, "%d of %d buffers unused", 3, 8);
  int channels = 3;
  ZEM_ASSERT(channels > 0);  // always checked, also in release builds
  ZEM_ASSERT(channels % 2 == 0);
  printf("not reached\n");
}
