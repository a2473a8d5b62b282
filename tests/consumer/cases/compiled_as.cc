// compiled_as.cc: compiled once per target by zem_add_target_variants; says
// how it was compiled.
#include "compiled_as.h"

namespace ZEM_TARGET_NAMESPACE {

CompiledAs Compiled() { return kCompiledAs; }

}  // namespace ZEM_TARGET_NAMESPACE
