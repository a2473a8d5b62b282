# cmake -DMODULE=<zemTargetVariants.cmake> -P check_target_variants_scope.cmake
# zem_add_target_variants must find its flag table wherever it is called
# from, not only in the scope that included the module: a project that adds
# zem with add_subdirectory calls it from the parent directory. Here the
# module is included inside a function, and the table is read outside.
function(include_elsewhere)
  include(${MODULE})
endfunction()
include_elsewhere()
_zem_target_variant_row(AdvSimdDotBf16 bit macros flags)
if(NOT bit STREQUAL "0x4000000" OR
   NOT macros STREQUAL
     "ZEM_TARGET_ADVSIMD_DOTBF16=1;ZEM_TARGET_ADVSIMD_AES=1;ZEM_TARGET_ADVSIMD=1" OR
   NOT flags STREQUAL "-march=armv8.2-a+fp16+dotprod+bf16+aes")
  message(FATAL_ERROR "table row read from another scope: '${bit}' "
                      "'${macros}' '${flags}'")
endif()
message("the flag table is visible from any scope")
