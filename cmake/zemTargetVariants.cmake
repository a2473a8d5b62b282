# zem_add_target_variants(<target> SOURCES <file>... TARGETS <name>...)
#
# Compiles every source once per named target and adds the objects to
# <target>. Each compilation gets that target's compiler flags (the table
# below) and the definitions
#   ZEM_TARGET=<the target's bit, as in zem/target_detect.h>
#   ZEM_TARGET_NAME=<name>
#   ZEM_TARGET_NAMESPACE=N_<name>
#   <the target's macro>=1
# so a source wraps its kernels in `namespace ZEM_TARGET_NAMESPACE { ... }`
# and guards target-specific intrinsics with `#if defined(<macro>)`. A
# dispatch table then names `&N_<name>::Function` for each target.
#
# The variants of <name> are compiled in the object library
# <target>_<name>, which also takes <target>'s include directories,
# definitions and options (its own flags come last); add options for one
# variant there. Included by zemConfig.cmake and usable in-tree.
#
# `cmake -DZEM_PRINT_TARGET_TABLE=ON -P zemTargetVariants.cmake` prints the
# table as Markdown rows (the README lists it for other build systems).
include_guard(GLOBAL)

# The one place where targets meet compiler flags (GCC 12 and Clang spell
# them alike). Each target's flags allow exactly what detection requires of
# the processor before it reports that target. Fallback is plain armv8-a:
# every AArch64 processor has Advanced SIMD and floating point, and
# -mgeneral-regs-only would reject any floating-point type in the kernel;
# "no SIMD" is a matter of the source not using intrinsics.
#
# A function rather than a variable, so that the table is there wherever
# zem_add_target_variants is called from (also a parent project of
# add_subdirectory(zem)).
function(_zem_target_variant_table out_var)
  set(${out_var}
    # name             bit                 macro
    #                  flags
    Scalable2Bytes16   0x40000             ZEM_TARGET_SCALABLE2_BYTES16
                       "-march=armv8.2-a+sve2+sve2-aes+i8mm+bf16 -msve-vector-bits=128"
    ScalableBytes32    0x80000             ZEM_TARGET_SCALABLE_BYTES32
                       "-march=armv8-a+sve -msve-vector-bits=256"
    Scalable2          0x800000            ZEM_TARGET_SCALABLE2
                       "-march=armv8-a+sve2+sve2-aes"
    Scalable           0x1000000           ZEM_TARGET_SCALABLE
                       "-march=armv8-a+sve"
    AdvSimdDotBf16     0x4000000           ZEM_TARGET_ADVSIMD_DOTBF16
                       "-march=armv8.2-a+fp16+dotprod+bf16+aes"
    AdvSimdAes         0x10000000          ZEM_TARGET_ADVSIMD_AES
                       "-march=armv8-a+aes"
    AdvSimd            0x20000000          ZEM_TARGET_ADVSIMD
                       "-march=armv8-a"
    Fallback           0x2000000000000000  ZEM_TARGET_FALLBACK
                       "-march=armv8-a"
    FallbackLast       0x4000000000000000  ZEM_TARGET_FALLBACK_LAST
                       "-march=armv8-a"
    PARENT_SCOPE)
endfunction()

# Sets <bit_var>, <macro_var> and <flags_var> (a list) for target <name>;
# a fatal error for a name that is not in the table.
function(_zem_target_variant_row name bit_var macro_var flags_var)
  _zem_target_variant_table(rows)
  set(known "")
  while(rows)
    list(POP_FRONT rows row_name row_bit row_macro row_flags)
    if(row_name STREQUAL name)
      separate_arguments(flag_list UNIX_COMMAND "${row_flags}")
      set(${bit_var} ${row_bit} PARENT_SCOPE)
      set(${macro_var} ${row_macro} PARENT_SCOPE)
      set(${flags_var} ${flag_list} PARENT_SCOPE)
      return()
    endif()
    string(APPEND known " ${row_name}")
  endwhile()
  message(FATAL_ERROR "zem_add_target_variants: unknown target '${name}' "
                      "(known:${known})")
endfunction()

function(zem_add_target_variants target)
  cmake_parse_arguments(PARSE_ARGV 1 ZEM_VARIANTS "" "" "SOURCES;TARGETS")
  if(ZEM_VARIANTS_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zem_add_target_variants: unexpected arguments "
                        "'${ZEM_VARIANTS_UNPARSED_ARGUMENTS}'")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "zem_add_target_variants: no target '${target}'")
  endif()
  if(NOT ZEM_VARIANTS_SOURCES OR NOT ZEM_VARIANTS_TARGETS)
    message(FATAL_ERROR "zem_add_target_variants(${target}): needs SOURCES "
                        "and TARGETS")
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  if(type MATCHES "^(SHARED|MODULE)_LIBRARY$")
    set(pic ON)
  endif()
  set(done "")
  foreach(name IN LISTS ZEM_VARIANTS_TARGETS)
    _zem_target_variant_row(${name} bit macro flags)
    if(name IN_LIST done)
      message(FATAL_ERROR "zem_add_target_variants(${target}): target "
                          "'${name}' named twice")
    endif()
    list(APPEND done ${name})
    set(objects ${target}_${name})
    add_library(${objects} OBJECT ${ZEM_VARIANTS_SOURCES})
    target_include_directories(${objects} PRIVATE
      $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${objects} PRIVATE
      $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>
      ZEM_TARGET=${bit} ZEM_TARGET_NAME=${name}
      ZEM_TARGET_NAMESPACE=N_${name} ${macro}=1)
    target_compile_options(${objects} PRIVATE
      $<TARGET_PROPERTY:${target},COMPILE_OPTIONS> ${flags})
    foreach(property CXX_STANDARD CXX_STANDARD_REQUIRED CXX_EXTENSIONS
                     C_STANDARD C_STANDARD_REQUIRED C_EXTENSIONS)
      get_target_property(value ${target} ${property})
      if(NOT value STREQUAL "value-NOTFOUND")
        set_property(TARGET ${objects} PROPERTY ${property} ${value})
      endif()
    endforeach()
    if(pic)
      set_property(TARGET ${objects} PROPERTY POSITION_INDEPENDENT_CODE ON)
    endif()
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${objects}>)
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND ZEM_PRINT_TARGET_TABLE)
  _zem_target_variant_table(rows)
  while(rows)
    list(POP_FRONT rows row_name row_bit row_macro row_flags)
    message("| ${row_name} | `${row_bit}` | `${row_macro}` | `${row_flags}` |")
  endwhile()
endif()
