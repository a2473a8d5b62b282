#ifndef ZEM_TESTS_SUPPORT_WARNINGS_H_
#define ZEM_TESTS_SUPPORT_WARNINGS_H_

#include <string>
#include <vector>

#include "zem/error_report.h"

namespace zem_test {

// The messages delivered to RecordWarning, a warn handler for
// zem::SetWarnFunc.
inline std::vector<std::string> warnings;

inline void RecordWarning(const char*, int, const char* message) {
  warnings.push_back(message);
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
