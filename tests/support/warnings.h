#ifndef ZEM_TESTS_SUPPORT_WARNINGS_H_
#define ZEM_TESTS_SUPPORT_WARNINGS_H_

#include <string>
#include <utility>
#include <vector>

#include "zem/error_report.h"

namespace zem_test {

// The messages delivered to RecordWarning, a warn handler for
// zem::SetWarnFunc.
inline std::vector<std::string> warnings;

inline void RecordWarning(const char*, int, const char* message) {
  warnings.push_back(message);
}

// After a measurement that gave no record: whether exactly one warning came,
// saying that the figure was not resolved. `*messages` gets what came;
// the warnings are forgotten.
inline bool TakeOneNotResolved(std::string* messages) {
  messages->clear();
  for (const std::string& w : warnings) *messages += w;
  const bool one = warnings.size() == 1 &&
                   warnings[0].find("not resolved") != std::string::npos;
  warnings.clear();
  return one;
}

// Forgets the warnings of measurements that failed ("Measurement failed:
// ..."), for a test that retries a measurement a busy host can spoil and
// checks the warnings of the attempt that succeeded.
inline void ForgetFailedMeasurements() {
  std::vector<std::string> kept;
  for (std::string& w : warnings) {
    if (w.rfind("Measurement failed:", 0) != 0) kept.push_back(std::move(w));
  }
  warnings = std::move(kept);
}

// While alive: `warnings` starts empty and reports go to `handler`; the
// handler installed before is put back on destruction.
class WarningRecorder {
 public:
  explicit WarningRecorder(zem::WarnHandler handler = &RecordWarning) {
    warnings.clear();
    previous_ = zem::SetWarnFunc(handler);
  }
  ~WarningRecorder() { zem::SetWarnFunc(previous_); }
  WarningRecorder(const WarningRecorder&) = delete;
  WarningRecorder& operator=(const WarningRecorder&) = delete;

 private:
  zem::WarnHandler previous_ = nullptr;
};

}  // namespace zem_test

#endif  // ZEM_TESTS_SUPPORT_WARNINGS_H_
