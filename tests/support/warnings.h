#ifndef ZEM_TESTS_SUPPORT_WARNINGS_H_
#define ZEM_TESTS_SUPPORT_WARNINGS_H_

#include <string>
#include <vector>

namespace zem_test {

// The messages delivered to RecordWarning, a warn handler for
// zem::SetWarnFunc; tests clear it before they act.
inline std::vector<std::string> warnings;

inline void RecordWarning(const char*, int, const char* message) {
  warnings.push_back(message);
}

}  // namespace zem_test

#endif  // ZEM_TESTS_SUPPORT_WARNINGS_H_
