#ifndef ZEM_TESTS_SUPPORT_COUNTERS_H_
#define ZEM_TESTS_SUPPORT_COUNTERS_H_

#include <string>
#include <vector>

namespace zem_test {

// What StartAll and then StopAllAndReset warn, in that order, when called on a
// thread that did not open the counters.
inline const std::vector<std::string> kOtherThreadWarnings = {
    "StartAll on a thread that did not open the counters: nothing done.",
    "StopAllAndReset on a thread that did not open the counters: nothing "
    "done."};

}  // namespace zem_test

#endif  // ZEM_TESTS_SUPPORT_COUNTERS_H_
