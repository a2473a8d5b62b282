# cmake -DMODULE_DIR=<cmake/> -DCOMPILER=<c++> [-DCOMPILER_TARGET=<triple>]
#       -P check_target_variant_macros.cmake
# Each target's flags must define exactly the feature macros the flag table
# lists for it beyond plain armv8-a with this compiler: every macro a
# variant may choose code by, and nothing detection does not check (SHA-2
# with the AES targets, say). Not counted, as they follow from what is
# listed: the vector length's macros and the SVE-Advanced SIMD bridge with
# SVE; Clang's __ARM_FEATURE_BF16 beside the BF16 ones and
# __ARM_FEATURE_SVE_BF16 with SVE and BF16, whose intrinsics GCC 12
# compiles without defining the macro.
cmake_minimum_required(VERSION 3.22)
include(${MODULE_DIR}/zemTargetVariants.cmake)
include(${MODULE_DIR}/zemVariantObject.cmake)

_zem_flag_macros(CXX "${COMPILER}" "${COMPILER_TARGET}" "-march=armv8-a" plain)
_zem_target_variant_table(rows)
set(failed "")
while(rows)
  list(POP_FRONT rows name bit macro flags includes features)
  _zem_target_variant_row(${name} bit macros flag_list listed)
  _zem_flag_macros(CXX "${COMPILER}" "${COMPILER_TARGET}" "${flag_list}" own)
  set(defined "")
  foreach(entry IN LISTS own)
    if(entry IN_LIST plain OR
       entry MATCHES "^(SVE_BITS|SVE_VECTOR_OPERATORS|SVE_PREDICATE_OPERATORS|NEON_SVE_BRIDGE)(=|$)" OR
       (entry STREQUAL "BF16" AND "BF16_VECTOR_ARITHMETIC" IN_LIST listed) OR
       (entry STREQUAL "SVE_BF16" AND "SVE" IN_LIST listed AND
        "BF16_VECTOR_ARITHMETIC" IN_LIST listed))
      continue()
    endif()
    list(APPEND defined ${entry})
  endforeach()
  set(missing ${listed})
  set(extra ${defined})
  if(listed)
    list(REMOVE_ITEM extra ${listed})
  endif()
  if(defined)
    list(REMOVE_ITEM missing ${defined})
  endif()
  list(JOIN defined " " shown)
  if(missing OR extra)
    string(APPEND failed "\n${name} (${flags}): defines [${shown}]; "
                         "not listed: [${extra}]; listed, not defined: "
                         "[${missing}]")
  else()
    if(NOT shown)
      set(shown "(none beyond armv8-a)")
    endif()
    message("${name}: ${shown}")
  endif()
endwhile()
if(failed)
  message(FATAL_ERROR "The flag table's feature macros differ from "
                      "${COMPILER}'s:${failed}")
endif()
