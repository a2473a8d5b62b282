#ifndef ZEM_TESTS_SUPPORT_DEFAULT_HANDLERS_H_
#define ZEM_TESTS_SUPPORT_DEFAULT_HANDLERS_H_

#include <gtest/gtest.h>

#include "zem/error_report.h"

namespace zem_test {

// A fixture whose tests start with no handler installed (the default lines)
// and leave the handlers as they found them.
class DefaultHandlersTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_warn_ = zem::SetWarnFunc(nullptr);
    saved_abort_ = zem::SetAbortFunc(nullptr);
  }
  void TearDown() override {
    zem::SetWarnFunc(saved_warn_);
    zem::SetAbortFunc(saved_abort_);
  }

 private:
  zem::WarnHandler saved_warn_ = nullptr;
  zem::AbortHandler saved_abort_ = nullptr;
};

}  // namespace zem_test

#endif  // ZEM_TESTS_SUPPORT_DEFAULT_HANDLERS_H_
