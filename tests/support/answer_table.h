#ifndef ZEM_TESTS_SUPPORT_ANSWER_TABLE_H_
#define ZEM_TESTS_SUPPORT_ANSWER_TABLE_H_

// Dispatch tables whose variants answer their own target, so that a call
// shows where it went.

#include <stdint.h>

#include "zem/dispatch.h"

namespace zem_test {

template <int64_t kTarget>
int64_t Answer() {
  return kTarget;
}

template <int64_t... kTargets>
using AnswerTable =
    zem::DispatchTable<int64_t(), zem::Variant<kTargets, &Answer<kTargets>>...>;

}  // namespace zem_test

#endif  // ZEM_TESTS_SUPPORT_ANSWER_TABLE_H_
