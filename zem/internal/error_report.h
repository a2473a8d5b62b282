#ifndef ZEM_INTERNAL_ERROR_REPORT_H_
#define ZEM_INTERNAL_ERROR_REPORT_H_

// On Android, where an app's standard error goes nowhere, the default lines
// of zem::Warn and zem::Abort also go to the system log, and an abort's line
// becomes the abort message that the crash report shows. The functions are
// the system's, looked up at run time (the library links neither liblog nor
// a level of libc that has them); built for Android only (__ANDROID__).

namespace zem {
namespace internal {

// liblog's priorities of the two lines, and their tag.
constexpr int kAndroidLogWarn = 5;   // ANDROID_LOG_WARN
constexpr int kAndroidLogFatal = 7;  // ANDROID_LOG_FATAL
constexpr const char kAndroidLogTag[] = "zem";

// A null member is skipped.
struct AndroidLog {
  // liblog's __android_log_write(priority, tag, text).
  int (*write)(int priority, const char* tag, const char* text);
  // libc's android_set_abort_message(message) (API 21).
  void (*set_abort_message)(const char* message);
};

// The system's functions, looked up at the first default line and kept:
// __android_log_write of a liblog.so the process has loaded already (every
// app has; none is loaded for the library), android_set_abort_message of
// any loaded object.
const AndroidLog& SystemAndroidLog();

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_ERROR_REPORT_H_
