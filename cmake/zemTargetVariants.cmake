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
#       column but one: Scalable2 defines ZEM_TARGET_SCALABLE,
#       ZEM_TARGET_ADVSIMD_AES and ZEM_TARGET_ADVSIMD too)
# so a source wraps its kernels in `namespace ZEM_TARGET_NAMESPACE { ... }`
# and guards code by what it needs, best first: `#if defined(<macro>)` (or
# the compiler's own __ARM_FEATURE_* macros, the table's last column), never
# by the exact target, so that a better target keeps the path of those it
# includes. A dispatch table then names `&N_<name>::Function` for each
# target. Sources may be C (C has no namespaces: a C++ source among them
# puts the variant's C functions in N_<name>).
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
# directory that creates <target>. It needs, for the target, the linker
# the toolchain links with (ZEM_VARIANT_LINKER: by default the compiler's
# -fuse-ld= in the build's flags, else CMAKE_LINKER, else ld.lld; GNU ld or
# lld), CMAKE_OBJCOPY, CMAKE_NM and CMAKE_OBJDUMP (GNU or LLVM), which CMake
# finds beside the compiler.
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
# target's flags come last); add options for one variant there. The build
# warns where the compiler's feature macros for the variant's sources (each
# language's, from a source compiled with -E -dM) go beyond those of the
# target's flags alone, that is where options enable instructions that
# detection does not check for the target; the property
# ZEM_CHECKED_FEATURES of <target>_<name> lists the features (DOTPROD or
# __ARM_FEATURE_DOTPROD) the program checks at run time before it calls the
# variant, which the warning then leaves out. That warning and the one
# naming functions defined outside the namespaces come once per build of
# the variants, for all of them. Included by zemConfig.cmake and usable
# in-tree.
#
# <target> is an executable or a static, shared or module library; an
# OBJECT or INTERFACE library, or an imported target, stops the configure,
# saying why. Another call on <target> adds its sources to the variants of
# the targets it names (and variants for targets not named before): the
# variant of <name> is one object of all of them. What <target> passes on
# is taken when the build is generated (options, definitions, include
# directories, compile features, linked libraries) or, for the plain
# properties (CXX_STANDARD, CXX_STANDARD_REQUIRED, CXX_EXTENSIONS, the C
# ones, POSITION_INDEPENDENT_CODE), once the directory that creates
# <target> has been read: properties set after the call count, in that
# directory. A generator of several configurations (Ninja Multi-Config)
# builds each configuration's variants apart, in zem_variants/<config>/.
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
include(${CMAKE_CURRENT_LIST_DIR}/zemVariantLinker.cmake)

# The one place where targets meet compiler flags, the same for GCC 12 and
# Clang 14. Each target's flags enable everything that every processor
# detection reports the target for is guaranteed to have, and nothing else:
#   AdvSimd: any AArch64 processor, Armv8.0-A with floating point and
#     Advanced SIMD. (CRC32 is optional before Armv8.1-A.)
#   AdvSimdAes: HWCAP_AES, which Armv8.0-A permits: +aes. The compilers'
#     aes also has the 64-bit PMULL (vmull_p64), which the architecture
#     lists apart (HWCAP_PMULL; the Cryptographic Extension has both).
#   AdvSimdDotBf16: HWCAP_AES, HWCAP_ASIMDHP, HWCAP_ASIMDDP, HWCAP2_BF16.
#     Half precision and BF16 exist from Armv8.2-A on, so the processor
#     implements Armv8.2-A and its mandatory features (CRC32, the LSE
#     atomics, QRDMLAH): armv8.2-a+fp16+dotprod+bf16+aes.
#   Scalable, ScalableBytes32: HWCAP_SVE. SVE exists from Armv8.2-A on and
#     implies half precision (+sve implies +fp16 in both compilers):
#     armv8.2-a+sve. Neither AES nor the dot product: optional, and not
#     checked.
#   Scalable2: HWCAP_SVE, HWCAP2_SVE2, HWCAP2_SVEAES (SVE's AES implies
#     AES): armv8.2-a+sve2+sve2-aes+aes (Clang's +sve2-aes does not imply
#     +aes, hence the +aes).
#   Scalable2Bytes16: also HWCAP2_SVEI8MM and HWCAP2_SVEBF16: +i8mm+bf16.
# Fallback is plain armv8-a: every AArch64 processor has Advanced SIMD and
# floating point, and -mgeneral-regs-only would reject any floating-point
# type in the kernel; "no SIMD" is a matter of the source not using
# intrinsics. zem/target_detect.cc says what detection checks; the two
# change together.
#
# The last column lists the __ARM_FEATURE_ macros (without the prefix) that
# the flags define beyond plain armv8-a with both compilers, the features a
# variant may use (tests/check_target_variant_macros.cmake compares them
# with each compiler's). Clang also defines __ARM_FEATURE_BF16 beside the
# BF16 ones and __ARM_FEATURE_SVE_BF16 with SVE and BF16.
#
# A function rather than a variable, so that the table is there wherever
# zem_add_target_variants is called from (also a parent project of
# add_subdirectory(zem)).
function(_zem_target_variant_table out_var)
  set(${out_var}
    # name             bit                 macro
    #                  flags
    #                  the targets whose code it can also run (- for none)
    #                  the feature macros beyond armv8-a (- for none)
    Scalable2Bytes16   0x40000             ZEM_TARGET_SCALABLE2_BYTES16
                       "-march=armv8.2-a+sve2+sve2-aes+aes+i8mm+bf16 -msve-vector-bits=128"
                       "Scalable2 Scalable AdvSimdAes AdvSimd"
                       "CRC32 ATOMICS QRDMX FP16_SCALAR_ARITHMETIC FP16_VECTOR_ARITHMETIC AES BF16_SCALAR_ARITHMETIC BF16_VECTOR_ARITHMETIC MATMUL_INT8 SVE SVE2 SVE2_AES SVE_MATMUL_INT8"
    ScalableBytes32    0x80000             ZEM_TARGET_SCALABLE_BYTES32
                       "-march=armv8.2-a+sve -msve-vector-bits=256"
                       "Scalable AdvSimd"
                       "CRC32 ATOMICS QRDMX FP16_SCALAR_ARITHMETIC FP16_VECTOR_ARITHMETIC SVE"
    Scalable2          0x800000            ZEM_TARGET_SCALABLE2
                       "-march=armv8.2-a+sve2+sve2-aes+aes"
                       "Scalable AdvSimdAes AdvSimd"
                       "CRC32 ATOMICS QRDMX FP16_SCALAR_ARITHMETIC FP16_VECTOR_ARITHMETIC AES SVE SVE2 SVE2_AES"
    Scalable           0x1000000           ZEM_TARGET_SCALABLE
                       "-march=armv8.2-a+sve"
                       "AdvSimd"
                       "CRC32 ATOMICS QRDMX FP16_SCALAR_ARITHMETIC FP16_VECTOR_ARITHMETIC SVE"
    AdvSimdDotBf16     0x4000000           ZEM_TARGET_ADVSIMD_DOTBF16
                       "-march=armv8.2-a+fp16+dotprod+bf16+aes"
                       "AdvSimdAes AdvSimd"
                       "CRC32 ATOMICS QRDMX FP16_SCALAR_ARITHMETIC FP16_VECTOR_ARITHMETIC AES DOTPROD BF16_SCALAR_ARITHMETIC BF16_VECTOR_ARITHMETIC"
    AdvSimdAes         0x10000000          ZEM_TARGET_ADVSIMD_AES
                       "-march=armv8-a+aes"
                       "AdvSimd"
                       "AES"
    AdvSimd            0x20000000          ZEM_TARGET_ADVSIMD
                       "-march=armv8-a"
                       -
                       -
    Fallback           0x2000000000000000  ZEM_TARGET_FALLBACK
                       "-march=armv8-a"
                       -
                       -
    FallbackLast       0x4000000000000000  ZEM_TARGET_FALLBACK_LAST
                       "-march=armv8-a"
                       -
                       -
    PARENT_SCOPE)
endfunction()

# The macro of target <name>.
function(_zem_target_variant_macro name out_var)
  _zem_target_variant_table(rows)
  while(rows)
    list(POP_FRONT rows row_name row_bit row_macro row_flags row_includes
         row_features)
    if(row_name STREQUAL name)
      set(${out_var} ${row_macro} PARENT_SCOPE)
      return()
    endif()
  endwhile()
endfunction()

# Sets <bit_var>, <macros_var> (the target's macro, then those of the
# targets it includes), <flags_var> (a list) and, if given, [features_var]
# (the feature macros' names without __ARM_FEATURE_, a list) for target
# <name>; a fatal error for a name that is not in the table.
function(_zem_target_variant_row name bit_var macros_var flags_var)
  _zem_target_variant_table(rows)
  set(known "")
  while(rows)
    list(POP_FRONT rows row_name row_bit row_macro row_flags row_includes
         row_features)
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
      if(ARGC GREATER 4)
        set(features "")
        if(NOT row_features STREQUAL "-")
          separate_arguments(features UNIX_COMMAND "${row_features}")
        endif()
        set(${ARGV4} ${features} PARENT_SCOPE)
      endif()
      return()
    endif()
    string(APPEND known " ${row_name}")
  endwhile()
  message(FATAL_ERROR "zem_add_target_variants: unknown target '${name}' "
                      "(known:${known})")
endfunction()

# <out_var>: the languages (C, CXX) among <sources>, by their LANGUAGE
# property or else their extension, as CMake assigns them.
function(_zem_source_languages sources out_var)
  set(languages "")
  foreach(source IN LISTS sources)
    get_source_file_property(language ${source} LANGUAGE)
    if(NOT language)
      if(source MATCHES "\\.c$")
        set(language C)
      elseif(source MATCHES "\\.(C|cc|cp|cpp|cxx|c\\+\\+|CPP)$")
        set(language CXX)
      endif()
    endif()
    if(language MATCHES "^(C|CXX)$" AND NOT language IN_LIST languages)
      list(APPEND languages ${language})
    endif()
  endforeach()
  set(${out_var} ${languages} PARENT_SCOPE)
endfunction()

# Adds to the object library <objects> one source per language of
# <languages> that is compiled to the compiler's predefined macros (-E -dM)
# with everything the variant's sources are compiled with: the isolation
# step compares their feature macros with those of the target's flags alone
# (zemIsolateVariant.cmake).
function(_zem_add_predefined_macros objects languages)
  foreach(language IN LISTS languages)
    set(extension cc)
    if(language STREQUAL "C")
      set(extension c)
    endif()
    set(source ${CMAKE_CURRENT_BINARY_DIR}/zem_variants/${objects}_predefined.${extension})
    file(CONFIGURE OUTPUT ${source} CONTENT
         "/* zem_add_target_variants: compiled to the predefined macros of ${objects}. */\n")
    target_sources(${objects} PRIVATE ${source})
    set_source_files_properties(${source} PROPERTIES
      COMPILE_OPTIONS "-E;-dM" SKIP_UNITY_BUILD_INCLUSION ON
      SKIP_PRECOMPILE_HEADERS ON)
  endforeach()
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
  get_target_property(imported ${target} IMPORTED)
  if(imported OR
     NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$")
    if(imported)
      set(kind "an imported target, built elsewhere")
    elseif(type STREQUAL "OBJECT_LIBRARY")
      string(CONCAT kind "an OBJECT library, whose users take only the "
             "objects it compiles itself, so the variants' objects would be "
             "left out (the link then misses the variant functions)")
    elseif(type STREQUAL "INTERFACE_LIBRARY")
      set(kind "an INTERFACE library, which has no objects")
    else()
      string(TOLOWER "${type}" kind)
      set(kind "a ${kind} target, which links nothing")
    endif()
    message(FATAL_ERROR "zem_add_target_variants(${target}): '${target}' is "
                        "${kind}. Call it on the executable or the static, "
                        "shared or module library that the variants belong "
                        "to (make '${target}' a STATIC library if its "
                        "objects are to carry them).")
  endif()
  get_target_property(target_dir ${target} BINARY_DIR)
  if(NOT target_dir STREQUAL CMAKE_CURRENT_BINARY_DIR)
    message(FATAL_ERROR "zem_add_target_variants(${target}): call it in the "
                        "directory that creates '${target}' (the variants' "
                        "objects are built by rules of that directory)")
  endif()
  # The linker the toolchain links with (zemVariantLinker.cmake).
  _zem_variant_linker(ZEM_VARIANT_LINKER)
  foreach(tool ZEM_VARIANT_LINKER CMAKE_OBJCOPY CMAKE_NM CMAKE_OBJDUMP)
    if(NOT ${tool})
      message(FATAL_ERROR "zem_add_target_variants: no ${tool}. Each "
                          "variant's objects are linked into one (ld -r) "
                          "whose inline functions are made private to it "
                          "(objcopy, nm, objdump); set ${tool} to the target's tool.")
    endif()
  endforeach()
  set(isolate_script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/zemIsolateVariant.cmake)
  set(isolate_helpers ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/zemVariantObject.cmake
                      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/zemVariantLinker.cmake)
  # Clang's address-significance tables index the symbol table, which the
  # combined object renumbers.
  set(no_addrsig
      "$<$<OR:$<COMPILE_LANG_AND_ID:CXX,Clang>,$<COMPILE_LANG_AND_ID:C,Clang>>:-fno-addrsig>")
  _zem_source_languages("${ZEM_VARIANTS_SOURCES}" languages)
  # CMake leaves out the sources of a language the project did not enable:
  # the variants would build without them, and their link would fail on
  # what those sources define.
  get_property(enabled GLOBAL PROPERTY ENABLED_LANGUAGES)
  foreach(language IN LISTS languages)
    if(NOT language IN_LIST enabled)
      message(FATAL_ERROR "zem_add_target_variants(${target}): sources in "
                          "${language}, which the project does not enable "
                          "(CMake would leave them out): add ${language} to "
                          "project()'s LANGUAGES, or call "
                          "enable_language(${language}) at the top level")
    endif()
  endforeach()
  # (Also where this call's sources are C++ only: a later call may add C.)
  set(c_compiler "")
  if(CMAKE_C_COMPILER)
    set(c_compiler -DC_COMPILER=${CMAKE_C_COMPILER}
                   -DC_COMPILER_TARGET=${CMAKE_C_COMPILER_TARGET})
  endif()
  # A generator of several configurations builds each one's variants apart.
  set(variants_dir ${CMAKE_CURRENT_BINARY_DIR}/zem_variants)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    string(APPEND variants_dir "/$<CONFIG>")
  endif()
  # The variants of earlier calls on <target>.
  get_property(existing TARGET ${target} PROPERTY ZEM_VARIANT_NAMES)
  set(done "")
  foreach(name IN LISTS ZEM_VARIANTS_TARGETS)
    _zem_target_variant_row(${name} bit macros flags features)
    if(name IN_LIST done)
      message(FATAL_ERROR "zem_add_target_variants(${target}): target "
                          "'${name}' named twice")
    endif()
    list(APPEND done ${name})
    set(objects ${target}_${name})
    if(name IN_LIST existing)
      # Another call for a target that <target> has variants of: the sources
      # join that variant, compiled and made private together.
      target_sources(${objects} PRIVATE ${ZEM_VARIANTS_SOURCES})
      set_property(TARGET ${objects} APPEND PROPERTY ZEM_VARIANT_SOURCES
                   ${ZEM_VARIANTS_SOURCES})
      _zem_add_predefined_macros(${objects} "${languages}")
      continue()
    endif()
    set_property(TARGET ${target} APPEND PROPERTY ZEM_VARIANT_NAMES ${name})
    add_library(${objects} OBJECT ${ZEM_VARIANTS_SOURCES})
    # (A language even where the sources are headers alone, which the
    # isolation step refuses, saying so.)
    set_target_properties(${objects} PROPERTIES
      ZEM_VARIANT_SOURCES "${ZEM_VARIANTS_SOURCES}" LINKER_LANGUAGE CXX)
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
    # GCC before 13 declares the AES and 64-bit PMULL intrinsics for +crypto
    # (AES, SHA-1, SHA-256), so they do not compile for +aes alone: its
    # arm_neon.h is wrapped (the wrapper says how).
    if("AES" IN_LIST features AND
       (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_C_COMPILER_ID STREQUAL "GNU"))
      target_include_directories(${objects} SYSTEM BEFORE PRIVATE
        ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/zemGcc12Aes)
    endif()
    _zem_add_predefined_macros(${objects} "${languages}")
    # The features the program checks at run time before it calls the
    # variant: set on ${objects}, perhaps after this call.
    set(checked ${CMAKE_CURRENT_BINARY_DIR}/zem_variants/${objects}.checked)
    file(GENERATE OUTPUT ${checked}
         CONTENT "$<TARGET_PROPERTY:${objects},ZEM_CHECKED_FEATURES>")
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
    # The variant's objects, linked into one whose functions outside N_<name>
    # are private to it; that object is what <target> links or archives.
    set(isolated ${variants_dir}/${objects}.o)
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
    add_custom_command(OUTPUT ${isolated} ${isolated}.notes
      COMMAND ${CMAKE_COMMAND} -DLINKER=${ZEM_VARIANT_LINKER}
              -DOBJCOPY=${CMAKE_OBJCOPY} -DNM=${CMAKE_NM}
              -DOBJDUMP=${CMAKE_OBJDUMP} -DCOMPILER=${CMAKE_CXX_COMPILER}
              -DCOMPILER_TARGET=${CMAKE_CXX_COMPILER_TARGET} ${c_compiler}
              -DNAMESPACE=N_${name} "-DOBJECTS=$<TARGET_OBJECTS:${objects}>"
              "-DGUARD=$<TARGET_OBJECTS:${guard}>" -DMARKER=${marker}
              "-DVARIANT=the ${name} variant of ${target}"
              "-DSOURCES=$<TARGET_PROPERTY:${objects},ZEM_VARIANT_SOURCES>"
              "-DFLAGS=${flags}"
              -DCHECKED=${checked} -DOBJECT_LIBRARY=${objects}
              -DOUTPUT=${isolated} -P ${isolate_script}
      DEPENDS ${objects} $<TARGET_OBJECTS:${objects}> ${guard}
              $<TARGET_OBJECTS:${guard}> ${checked} ${isolate_script}
              ${isolate_helpers}
      COMMENT "Making the ${name} variant of ${target} private to it"
      VERBATIM)
    target_sources(${target} PRIVATE ${isolated})
    set_property(TARGET ${target} APPEND PROPERTY ZEM_VARIANT_NOTES
                 ${isolated}.notes)
  endforeach()
  if(existing)
    return()  # the first call on <target> did the rest
  endif()
  # What the variants' isolation found that the programmer should know (a
  # function defined outside the namespaces, options that enable features
  # beyond a target), said once for all of them, of every call on
  # <target>, whenever one was rebuilt. (Named after the first variant.)
  list(GET ZEM_VARIANTS_TARGETS 0 first)
  set(report ${variants_dir}/${target}_${first}.report)
  set(notes "$<GENEX_EVAL:$<TARGET_PROPERTY:${target},ZEM_VARIANT_NOTES>>")
  add_custom_command(OUTPUT ${report}
    COMMAND ${CMAKE_COMMAND} "-DNOTES=${notes}" -DTARGET=${target}
            -DREPORT=${report} -P ${isolate_script}
    DEPENDS ${notes} ${isolate_script} ${isolate_helpers}
    VERBATIM)
  target_sources(${target} PRIVATE ${report})
  # The variants are C++ objects; <target> may have no source of its own.
  get_target_property(language ${target} LINKER_LANGUAGE)
  if(NOT language)
    set_property(TARGET ${target} PROPERTY LINKER_LANGUAGE CXX)
  endif()
  # The properties that generator expressions cannot pass on are copied once
  # the directory is read, so that those set after the call count too.
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL _zem_variant_properties [[${target}]])")
endfunction()

# What the variants of <target> take from it that is a plain property: its
# language standards and whether its code is position-independent (always,
# for a shared or module library). Runs when the directory that created
# <target> has been read (zem_add_target_variants defers it).
function(_zem_variant_properties target)
  get_target_property(type ${target} TYPE)
  get_property(names TARGET ${target} PROPERTY ZEM_VARIANT_NAMES)
  foreach(name IN LISTS names)
    set(properties CXX_STANDARD CXX_STANDARD_REQUIRED CXX_EXTENSIONS
                   C_STANDARD C_STANDARD_REQUIRED C_EXTENSIONS
                   POSITION_INDEPENDENT_CODE)
    foreach(property IN LISTS properties)
      get_property(set TARGET ${target} PROPERTY ${property} SET)
      if(set)
        get_property(value TARGET ${target} PROPERTY ${property})
        set_property(TARGET ${target}_${name} PROPERTY ${property} ${value})
      endif()
    endforeach()
    if(type MATCHES "^(SHARED|MODULE)_LIBRARY$")
      set_property(TARGET ${target}_${name} PROPERTY
                   POSITION_INDEPENDENT_CODE ON)
    endif()
    get_property(pic TARGET ${target}_${name} PROPERTY
                 POSITION_INDEPENDENT_CODE)
    set_property(TARGET ${target}_${name}_init PROPERTY
                 POSITION_INDEPENDENT_CODE ${pic})
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND ZEM_PRINT_TARGET_TABLE)
  _zem_target_variant_table(rows)
  while(rows)
    list(POP_FRONT rows row_name row_bit row_macro row_flags row_includes
         row_features)
    string(REPLACE " " ", " also "${row_includes}")
    string(REPLACE " " ", " features "${row_features}")
    message("| ${row_name} | `${row_bit}` | `${row_macro}` | `${row_flags}` | ${also} | ${features} |")
  endwhile()
endif()
