// A stand-in for Android's liblog.so, for the Android branches' test: its
// __android_log_write keeps every line it is given, which the test reads.

#include <string>

namespace {

std::string& Lines() {
  static std::string* lines = new std::string;
  return *lines;
}

}  // namespace

// As liblog's: writes `text` with `priority` and `tag`; 1 for success.
extern "C" int __android_log_write(int priority, const char* tag,
                                   const char* text) {
  Lines() += std::to_string(priority) + " " + tag + ": " + text + "\n";
  return 1;
}

// Every line written so far, each "<priority> <tag>: <text>\n", and a reset.
extern "C" const char* fake_log_lines() { return Lines().c_str(); }
extern "C" void fake_log_clear() { Lines().clear(); }
