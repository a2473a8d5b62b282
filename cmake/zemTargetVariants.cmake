# zem_add_target_variants(<target> SOURCES <file>... TARGETS <name>...)
#
# Compiles every source once per named target and adds the objects to
# <target>. Each compilation gets that target's compiler flags (the table
# below) and the definitions
#   ZEM_TARGET=<the target's bit, as in zem/target_detect.h>
#   ZEM_TARGET_NAME="<name>" (a string literal)
#   ZEM_TARGET_NAMESPACE=N_<name>
#   <the target's macro>=1, and =1 for the macro of every target whose
#       instructions this target's flags also allow (the table's last
#       column: Scalable2 defines ZEM_TARGET_SCALABLE, ZEM_TARGET_ADVSIMD_AES
#       and ZEM_TARGET_ADVSIMD too)
# so a source wraps its kernels in `namespace ZEM_TARGET_NAMESPACE { ... }`
# and guards code by what it needs, best first: `#if defined(<macro>)` (or
# the compiler's own __ARM_FEATURE_* macros), never by the exact target, so
# that a better target keeps the path of those it includes. A dispatch table
# then names `&N_<name>::Function` for each target.
#
# Each variant is private to itself: its objects are linked into one object
# (ld -r) in which every function defined outside N_<name> (the inline
# functions and template instantiations it compiled, the standard library's
# included) is made local, so that nothing else in the program runs code
# compiled with this target's flags; data (function-local statics, inline
# variables, typeinfo) stays global and keeps one identity
# (zemIsolateVariant.cmake says how and why, and checks it). A variant's
# sources therefore define for others only what is in N_<name>. Variants
# are built without link-time optimisation. The object is added to <target>
# (into the archive, for a static library); call the function in the
# directory that creates <target>. It needs, for the target, a GNU ld with
# --force-group-allocation (ZEM_VARIANT_LINKER: by default
# <CMAKE_CXX_COMPILER_TARGET>-ld if there is one, else CMAKE_LINKER),
# CMAKE_OBJCOPY, CMAKE_NM and CMAKE_OBJDUMP (GNU or LLVM), which CMake finds
# beside the compiler.
#
# A variant's static initialisers (dynamic initialisers of its globals and
# of the inline variables it uses) are compiled for its target; they run at
# load only on a processor that supports the target (zem::DetectedTargets(),
# so <target> links zem): the variant's .init_array moves into the section
# zem_init_N_<name> (zemIsolateVariant.cmake), which a guard generated here
# (zem_variants/<target>_<name>_init.cc, compiled with <target>'s own flags
# in the object library <target>_<name>_init) runs at load, in order, and
# which travels inside the variant's object. Elsewhere they never run: keep
# them trivial or use function-local statics. Prioritised initialisers (but
# the implementation's, priority 100 or less, which the guard runs first),
# destructors in .fini_array and .ctors stop the build.
#
# The variants of <name> are compiled in the object library
# <target>_<name> as <target>'s own sources are: with the usage requirements
# of the libraries <target> links (zem::zem's C++17 among them), its compile
# features, C++ standard, include directories, definitions and options (the
# target's flags come last); add options for one variant there. Included by
# zemConfig.cmake and usable in-tree.
#
# Two libraries whose variants have the same names (N_AdvSimd::Kernel in
# both) in one program: static libraries do not link (the linker names the
# function defined twice), shared libraries each run their own variants
# (zemIsolateVariant.cmake). A library avoids the clash by enclosing
# ZEM_TARGET_NAMESPACE in a namespace of its own.
#
# `cmake -DZEM_PRINT_TARGET_TABLE=ON -P zemTargetVariants.cmake` prints the
# table as Markdown rows (the README lists it for other build systems).
include_guard(GLOBAL)

# The one place where targets meet compiler flags, the same for GCC 12 and
# Clang 14 (Clang's +sve2-aes does not imply +aes, hence the +aes). Each
# target's flags allow exactly what detection requires of the processor
# before it reports that target. Fallback is plain armv8-a:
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
    #                  the targets whose code it can also run (- for none)
    Scalable2Bytes16   0x40000             ZEM_TARGET_SCALABLE2_BYTES16
                       "-march=armv8.2-a+sve2+sve2-aes+aes+i8mm+bf16 -msve-vector-bits=128"
                       "Scalable2 Scalable AdvSimdAes AdvSimd"
    ScalableBytes32    0x80000             ZEM_TARGET_SCALABLE_BYTES32
                       "-march=armv8-a+sve -msve-vector-bits=256"
                       "Scalable AdvSimd"
    Scalable2          0x800000            ZEM_TARGET_SCALABLE2
                       "-march=armv8-a+sve2+sve2-aes+aes"
                       "Scalable AdvSimdAes AdvSimd"
    Scalable           0x1000000           ZEM_TARGET_SCALABLE
                       "-march=armv8-a+sve"
                       "AdvSimd"
    AdvSimdDotBf16     0x4000000           ZEM_TARGET_ADVSIMD_DOTBF16
                       "-march=armv8.2-a+fp16+dotprod+bf16+aes"
                       "AdvSimdAes AdvSimd"
    AdvSimdAes         0x10000000          ZEM_TARGET_ADVSIMD_AES
                       "-march=armv8-a+aes"
                       "AdvSimd"
    AdvSimd            0x20000000          ZEM_TARGET_ADVSIMD
                       "-march=armv8-a"
                       -
    Fallback           0x2000000000000000  ZEM_TARGET_FALLBACK
                       "-march=armv8-a"
                       -
    FallbackLast       0x4000000000000000  ZEM_TARGET_FALLBACK_LAST
                       "-march=armv8-a"
                       -
    PARENT_SCOPE)
endfunction()

# The macro of target <name>.
function(_zem_target_variant_macro name out_var)
  _zem_target_variant_table(rows)
  while(rows)
    list(POP_FRONT rows row_name row_bit row_macro row_flags row_includes)
    if(row_name STREQUAL name)
      set(${out_var} ${row_macro} PARENT_SCOPE)
      return()
    endif()
  endwhile()
endfunction()

# Sets <bit_var>, <macros_var> (the target's macro, then those of the
# targets it includes) and <flags_var> (a list) for target <name>; a fatal
# error for a name that is not in the table.
function(_zem_target_variant_row name bit_var macros_var flags_var)
  _zem_target_variant_table(rows)
  set(known "")
  while(rows)
    list(POP_FRONT rows row_name row_bit row_macro row_flags row_includes)
    if(row_name STREQUAL name)
      separate_arguments(flag_list UNIX_COMMAND "${row_flags}")
      set(included "")
      if(NOT row_includes STREQUAL "-")
        separate_arguments(included UNIX_COMMAND "${row_includes}")
      endif()
      set(macros ${row_macro}=1)
      foreach(other IN LISTS included)
        _zem_target_variant_macro(${other} other_macro)
        list(APPEND macros ${other_macro}=1)
      endforeach()
      set(${bit_var} ${row_bit} PARENT_SCOPE)
      set(${macros_var} ${macros} PARENT_SCOPE)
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
  get_target_property(target_dir ${target} BINARY_DIR)
  if(NOT target_dir STREQUAL CMAKE_CURRENT_BINARY_DIR)
    message(FATAL_ERROR "zem_add_target_variants(${target}): call it in the "
                        "directory that creates '${target}' (the variants' "
                        "objects are built by rules of that directory)")
  endif()
  # The linker of the target's GNU binutils where the compiler names a
  # target (Clang): CMake may have found another (ld.lld) for CMAKE_LINKER.
  if(CMAKE_CXX_COMPILER_TARGET AND NOT ZEM_VARIANT_LINKER)
    find_program(ZEM_VARIANT_LINKER ${CMAKE_CXX_COMPILER_TARGET}-ld
                 DOC "ld -r for zem_add_target_variants")
  endif()
  if(NOT ZEM_VARIANT_LINKER)
    set(ZEM_VARIANT_LINKER ${CMAKE_LINKER})
  endif()
  foreach(tool ZEM_VARIANT_LINKER CMAKE_OBJCOPY CMAKE_NM CMAKE_OBJDUMP)
    if(NOT ${tool})
      message(FATAL_ERROR "zem_add_target_variants: no ${tool}. Each "
                          "variant's objects are linked into one (ld -r) "
                          "whose inline functions are made private to it "
                          "(objcopy, nm, objdump); set ${tool} to the target's tool.")
    endif()
  endforeach()
  set(isolate_script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/zemIsolateVariant.cmake)
  set(isolate_helpers ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/zemVariantObject.cmake)
  # Clang's address-significance tables index the symbol table, which the
  # combined object renumbers.
  set(no_addrsig "")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(no_addrsig -fno-addrsig)
  endif()
  set(done "")
  foreach(name IN LISTS ZEM_VARIANTS_TARGETS)
    _zem_target_variant_row(${name} bit macros flags)
    if(name IN_LIST done)
      message(FATAL_ERROR "zem_add_target_variants(${target}): target "
                          "'${name}' named twice")
    endif()
    list(APPEND done ${name})
    set(objects ${target}_${name})
    add_library(${objects} OBJECT ${ZEM_VARIANTS_SOURCES})
    # What <target>'s own sources are compiled with: the usage requirements
    # of the libraries it links (zem::zem's C++17 and include directory,
    # system directories as such), its compile features, and below its
    # include directories, definitions and options.
    target_link_libraries(${objects} PRIVATE
      $<TARGET_PROPERTY:${target},LINK_LIBRARIES>)
    target_compile_features(${objects} PRIVATE
      $<TARGET_PROPERTY:${target},COMPILE_FEATURES>)
    target_include_directories(${objects} PRIVATE
      $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${objects} PRIVATE
      $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>
      ZEM_TARGET=${bit} "ZEM_TARGET_NAME=\"${name}\""
      ZEM_TARGET_NAMESPACE=N_${name} ${macros})
    # No link-time optimisation: the variant's code is compiled here, for
    # its target, and then made private to it (zemIsolateVariant.cmake).
    target_compile_options(${objects} PRIVATE
      $<TARGET_PROPERTY:${target},COMPILE_OPTIONS> ${flags} -fno-lto
      ${no_addrsig})
    set_property(TARGET ${objects} PROPERTY INTERPROCEDURAL_OPTIMIZATION OFF)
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
    # The guard of the variant's static initialisers, compiled with
    # <target>'s own flags (no target's): the isolation step adds it to the
    # variant's object when the variant has initialisers.
    set(guard_source
        ${CMAKE_CURRENT_BINARY_DIR}/zem_variants/${objects}_init.cc)
    file(CONFIGURE OUTPUT ${guard_source} CONTENT [=[
// Generated by zem_add_target_variants: runs the static initialisers of the
// @name@ variant of @target@, compiled for @name@, at load, in their order
// (the implementation's prioritised ones first), only on a processor that
// supports @name@, and then, at exit, the exit functions of the same
// sections. The isolation step moves them into sections of their own and
// defines the bounds below (zemIsolateVariant.cmake).
#include <stdint.h>

namespace zem {
int64_t DetectedTargets();
}  // namespace zem

using ZemEntry = void (*)();
#define ZEM_BOUND(name) \
  extern "C" const ZemEntry name[] __attribute__((visibility("hidden")))
ZEM_BOUND(zem_init_first_begin_N_@name@);
ZEM_BOUND(zem_init_first_end_N_@name@);
ZEM_BOUND(zem_init_begin_N_@name@);
ZEM_BOUND(zem_init_end_N_@name@);
ZEM_BOUND(zem_fini_begin_N_@name@);
ZEM_BOUND(zem_fini_end_N_@name@);
#undef ZEM_BOUND

// Neither instrumented for coverage nor profiled: such instrumentation would
// give the guard load-time code of its own.
#define ZEM_GUARD_FUNCTION __attribute__((no_profile_instrument_function))

namespace N_@name@ {
namespace {

ZEM_GUARD_FUNCTION bool ZemSupported() {
  return (zem::DetectedTargets() & static_cast<int64_t>(@bit@ull)) != 0;
}

// The bounds are distinct symbols that may share an address: hidden from
// the compiler, which could otherwise assume they differ.
ZEM_GUARD_FUNCTION const ZemEntry* ZemOpaque(const ZemEntry* p) {
  asm("" : "+r"(p));
  return p;
}

ZEM_GUARD_FUNCTION void ZemRunForward(const ZemEntry* begin,
                                      const ZemEntry* end) {
  for (const ZemEntry* e = ZemOpaque(begin); e != ZemOpaque(end); ++e) (*e)();
}

}  // namespace

// No data of its own (a sanitizer would register it in a constructor of
// its own): the finaliser asks the processor again.
ZEM_GUARD_FUNCTION __attribute__((constructor, visibility("hidden"))) void
zem_run_static_initialisers() {
  if (!ZemSupported()) return;
  ZemRunForward(zem_init_first_begin_N_@name@, zem_init_first_end_N_@name@);
  ZemRunForward(zem_init_begin_N_@name@, zem_init_end_N_@name@);
}

ZEM_GUARD_FUNCTION __attribute__((destructor, visibility("hidden"))) void
zem_run_static_finalisers() {
  if (!ZemSupported()) return;
  const ZemEntry* begin = ZemOpaque(zem_fini_begin_N_@name@);
  for (const ZemEntry* e = ZemOpaque(zem_fini_end_N_@name@); e != begin;) {
    (*--e)();
  }
}

}  // namespace N_@name@
]=] @ONLY)
    set(guard ${target}_${name}_init)
    add_library(${guard} OBJECT ${guard_source})
    # Not instrumented: a sanitizer (or coverage, the source's attributes and
    # the isolation step see to that) would give it load-time code of its own.
    target_compile_options(${guard} PRIVATE
      $<TARGET_PROPERTY:${target},COMPILE_OPTIONS> -fno-lto ${no_addrsig}
      -fno-sanitize=all)
    set_property(TARGET ${guard} PROPERTY INTERPROCEDURAL_OPTIMIZATION OFF)
    if(pic)
      set_property(TARGET ${guard} PROPERTY POSITION_INDEPENDENT_CODE ON)
    endif()
    # The variant's objects, linked into one whose functions outside N_<name>
    # are private to it; that object is what <target> links or archives.
    set(isolated ${CMAKE_CURRENT_BINARY_DIR}/zem_variants/${objects}.o)
    # A static library's variant is an archive member, which a link takes
    # only for a symbol that nothing before it defined: after another
    # library's variants of the same names, it would be left out without a
    # word, and this library's table would run the other's code. Every link
    # of <target> asks for a symbol that only this object defines, so it is
    # always linked, and the linker names any function defined twice.
    set(marker "")
    if(type STREQUAL "STATIC_LIBRARY")
      string(MD5 id "${CMAKE_CURRENT_BINARY_DIR}/${target}")
      string(SUBSTRING "${id}" 0 12 id)
      string(MAKE_C_IDENTIFIER "${target}" identifier)
      set(marker zem_variant_${identifier}_${id}_N_${name})
      target_link_options(${target} INTERFACE "LINKER:--undefined=${marker}")
    endif()
    add_custom_command(OUTPUT ${isolated}
      COMMAND ${CMAKE_COMMAND} -DLINKER=${ZEM_VARIANT_LINKER}
              -DOBJCOPY=${CMAKE_OBJCOPY} -DNM=${CMAKE_NM}
              -DOBJDUMP=${CMAKE_OBJDUMP} -DCOMPILER=${CMAKE_CXX_COMPILER}
              -DCOMPILER_TARGET=${CMAKE_CXX_COMPILER_TARGET}
              -DNAMESPACE=N_${name} "-DOBJECTS=$<TARGET_OBJECTS:${objects}>"
              "-DGUARD=$<TARGET_OBJECTS:${guard}>" -DMARKER=${marker}
              "-DVARIANT=the ${name} variant of ${target}"
              "-DSOURCES=${ZEM_VARIANTS_SOURCES}"
              -DOUTPUT=${isolated} -P ${isolate_script}
      DEPENDS ${objects} $<TARGET_OBJECTS:${objects}> ${guard}
              $<TARGET_OBJECTS:${guard}> ${isolate_script} ${isolate_helpers}
      COMMENT "Making the ${name} variant of ${target} private to it"
      VERBATIM)
    target_sources(${target} PRIVATE ${isolated})
  endforeach()
  # The variants are C++ objects; <target> may have no source of its own.
  get_target_property(language ${target} LINKER_LANGUAGE)
  if(NOT language)
    set_property(TARGET ${target} PROPERTY LINKER_LANGUAGE CXX)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND ZEM_PRINT_TARGET_TABLE)
  _zem_target_variant_table(rows)
  while(rows)
    list(POP_FRONT rows row_name row_bit row_macro row_flags row_includes)
    string(REPLACE " " ", " also "${row_includes}")
    message("| ${row_name} | `${row_bit}` | `${row_macro}` | `${row_flags}` | ${also} |")
  endwhile()
endif()
