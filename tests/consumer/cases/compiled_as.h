// compiled_as.h: how a translation unit was compiled (its C++ standard, and
// whether it is optimised), as a variant reports it and as the program
// compares it with its own.
#pragma once

#include "zem/dispatch.h"

struct CompiledAs {
  long standard;   // __cplusplus
  bool optimised;  // __OPTIMIZE__
};

constexpr CompiledAs kCompiledAs = {__cplusplus,
#if defined(__OPTIMIZE__)
                                    true
#else
                                    false
#endif
};

namespace N_Fallback {
CompiledAs Compiled();
}

using CompiledTable = zem::DispatchTable<
    CompiledAs(), zem::Variant<zem::kTargetFallback, &N_Fallback::Compiled>>;
