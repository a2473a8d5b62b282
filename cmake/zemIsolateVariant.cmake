# Makes one variant of zem_add_target_variants private to itself.
#
# cmake -DLINKER=<ld> -DOBJCOPY=<objcopy> -DNM=<nm> -DOBJDUMP=<objdump>
#       -DNAMESPACE=N_<name> -DOBJECTS=<object;...> [-DGUARD=<object>]
#       [-DCOMPILER=<c++> [-DCOMPILER_TARGET=<triple>]] [-DMARKER=<symbol>]
#       [-DC_COMPILER=<cc> [-DC_COMPILER_TARGET=<triple>]]
#       [-DFLAGS=<flag;...> [-DCHECKED=<file>] [-DOBJECT_LIBRARY=<name>]]
#       [-DVARIANT=<text>] [-DSOURCES=<file;...>]
#       -DOUTPUT=<file> -P zemIsolateVariant.cmake
#   links the variant's objects into one relocatable object (ld -r),
#   localises in it every function it defines outside NAMESPACE, moves its
#   static initialisers under the GUARD object's control, makes the
#   functions it defines in NAMESPACE protected and defines the global
#   symbol MARKER (an object COMPILER assembles), then checks the result.
#   Among OBJECTS, those of zem_add_target_variants' <...>_predefined.c and
#   .cc sources are the compiler's predefined macros as the variant's
#   sources saw them: their feature macros that the target's FLAGS alone
#   do not define (with COMPILER or C_COMPILER), less those the file
#   CHECKED lists, are instructions the variant may use that detection does
#   not check. OUTPUT.notes receives them and the non-inline functions
#   defined outside NAMESPACE (which the program may have meant to call),
#   for the report below. VARIANT ("the <name> variant of <target>"),
#   OBJECT_LIBRARY (where it is compiled) and SOURCES name the variant in
#   messages.
# cmake -DNOTES=<file;...> -DTARGET=<target> -DREPORT=<file> -P ...
#   warns, once for all the variants of one zem_add_target_variants call,
#   about what their NOTES hold, and writes the warnings to REPORT.
# cmake -DNM=<nm> -DOBJDUMP=<objdump> -DNAMESPACE=N_<name> -DCHECK=<object>
#       -P ...
#   only the check: fails, naming them, if the object leaves a function (or
#   a table of function addresses) global outside NAMESPACE, or an entry in
#   .init_array other than the guard's, or code for load or exit in any
#   other section.
#
# Static initialisers: the loader runs every .init_array entry at load, on
# any processor, and a variant's are compiled with its target's flags (a
# namespace-scope `std::vector<float> t = Make();`, the variant's copy of an
# inline variable's initialiser, std::ios_base::Init). So the combined
# object's .init_array is renamed zem_init_<NAMESPACE> (its relocations
# follow), and the implementation's prioritised initialisers and exit
# functions (priority 100 or less, one priority each: a sanitizer's
# registration of the variant's globals) zem_init_first_<NAMESPACE> and
# zem_fini_<NAMESPACE>. Symbols zem_<kind>_begin/end_<NAMESPACE> mark each
# section's bounds, and GUARD, compiled for the baseline, is linked in: its
# constructor NAMESPACE::zem_run_static_initialisers, the object's only
# .init_array entry, runs the first, then the ordinary initialisers in their
# order, only if zem::DetectedTargets() has the target; its destructor
# NAMESPACE::zem_run_static_finalisers, the only .fini_array entry, runs
# the exit functions in reverse order under the same condition. Then the
# bounds and the guard's functions become local: the guard reaches the
# sections through relocations, so they are kept under --gc-sections by any
# linker, and each object's guard runs its own entries even where the
# final link merges same-named sections of several libraries. Destructors
# of objects with static storage are registered by their initialisers
# (__cxa_atexit), so they exist only where those ran. What the guard cannot
# run in its place, because it is ordered against the rest of the program
# or runs at exit on its own (.init_array.NNNNN above 100, .preinit_array,
# .ctors, .dtors, .fini_array: init_priority, constructor(N), destructor
# attributes), stops the build with what to do instead.
#
# Two libraries in one program may both define, say, N_AdvSimd::Kernel. In a
# shared object, the variant's functions are protected: its own references
# (its dispatch tables, whose types are the same in both libraries and which
# zem/dispatch.h therefore gives hidden visibility) are bound to its own
# variant, whatever another module defines. A static library's variant
# defines MARKER, which every link of the library asks for
# (zemTargetVariants.cmake): the archive member is always taken, and the
# linker reports a function that two libraries define.
#
# The first link merges each COMDAT group (one per inline function) within
# the variant and dissolves the groups, so the final link can no longer pick
# another object's copy by group name in place of the variant's own: ld -r
# --force-group-allocation where the linker has it, else the same in three
# steps (zemVariantLinker.cmake).
cmake_minimum_required(VERSION 3.22)

include(${CMAKE_CURRENT_LIST_DIR}/zemVariantObject.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/zemVariantLinker.cmake)

# Runs a command of the isolation; a fatal error, with its messages, if it
# fails.
function(_zem_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed)
    list(JOIN ARGN " " shown)
    message(FATAL_ERROR "zem_add_target_variants: '${shown}' failed:\n"
                        "${errors}")
  endif()
endfunction()

if(DEFINED CHECK)
  _zem_check(${CHECK} ${NAMESPACE})
  return()
endif()
if(DEFINED REPORT)
  _zem_report("${NOTES}" ${TARGET} warnings)
  set(content "")
  foreach(warning IN LISTS warnings)
    message(WARNING "${warning}")
    string(APPEND content "${warning}\n\n")
  endforeach()
  file(WRITE ${REPORT} "${content}")
  return()
endif()

# The compiler's predefined macros as the variant's sources saw them (the
# sources zem_add_target_variants adds, compiled with -E -dM), apart from
# its objects.
set(dumps "")
set(objects "")
foreach(object IN LISTS OBJECTS)
  set(dump FALSE)
  if(object MATCHES "_predefined\\.cc?\\.o$")
    file(READ ${object} head LIMIT 8 HEX)
    if(head STREQUAL "23646566696e6520")  # "#define "
      set(dump TRUE)
    endif()
  endif()
  if(dump)
    list(APPEND dumps ${object})
  else()
    list(APPEND objects ${object})
  endif()
endforeach()
set(OBJECTS ${objects})

# Link-time-optimisation objects hold compiler IR, not code: linked into
# one object and localised, they would be compiled again at the final link
# with its flags, and the variant would not be isolated (or not be built for
# its target).
foreach(object IN LISTS OBJECTS)
  file(READ ${object} magic LIMIT 4 HEX)
  file(STRINGS ${object} lto REGEX "^\\.gnu\\.lto_" LIMIT_COUNT 1)
  if(magic STREQUAL "4243c0de" OR magic STREQUAL "dec0170b" OR lto)
    message(FATAL_ERROR "zem_add_target_variants: ${object} is a "
                        "link-time-optimisation object. A variant's code "
                        "must be compiled for its target and stay private "
                        "to it, which link-time optimisation undoes; build "
                        "the variants without it (they are compiled with "
                        "-fno-lto; remove -flto from the flags that come "
                        "after it, e.g. the variant's own options).")
  endif()
endforeach()

if(NOT VARIANT)
  set(VARIANT "the variant in ${NAMESPACE}")
endif()
if(NOT OBJECTS)
  list(JOIN SOURCES ", " sources)
  message(FATAL_ERROR "zem_add_target_variants: none of the SOURCES of "
                      "${VARIANT} (${sources}) compiles to an object. Name "
                      "the variant's source files (.cc), which include its "
                      "headers: headers alone give it no code.")
endif()

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
set(combined ${OUTPUT}.combined.o)
_zem_link_dissolving_groups(${LINKER} ${OBJCOPY} ${combined} "${OBJECTS}"
                            "${VARIANT}")
# GCC gives the data of inline functions and templates (function-local
# statics, their guards, inline variables) GNU-unique binding inside their
# COMDAT groups. Out of their groups they would clash with the program's
# copies; weak, they still resolve to one definition for the program.
_zem_symbols(${combined} ${NAMESPACE} symbols)
set(outside "")
if(symbols_strong)
  _zem_demangled(${combined} "${symbols_strong}" outside)
endif()
# Features beyond the target's, from each language's predefined macros.
set(beyond "")
foreach(dump IN LISTS dumps)
  if(dump MATCHES "\\.c\\.o$")
    _zem_flag_macros(C "${C_COMPILER}" "${C_COMPILER_TARGET}" "${FLAGS}" own)
  else()
    _zem_flag_macros(CXX "${COMPILER}" "${COMPILER_TARGET}" "${FLAGS}" own)
  endif()
  file(READ ${dump} text)
  _zem_feature_macros("${text}" seen)
  foreach(macro IN LISTS seen)
    if(NOT macro IN_LIST own AND NOT macro IN_LIST beyond)
      list(APPEND beyond ${macro})
    endif()
  endforeach()
endforeach()
if(beyond AND CHECKED)
  file(READ ${CHECKED} checked)
  list(TRANSFORM checked REPLACE "^__ARM_FEATURE_" "")
  foreach(macro IN LISTS beyond)
    string(REGEX REPLACE "=.*" "" feature "${macro}")
    if(feature IN_LIST checked)
      list(REMOVE_ITEM beyond ${macro})
    endif()
  endforeach()
endif()
_zem_write_notes(${OUTPUT}.notes "${VARIANT}" "${OBJECT_LIBRARY}" "${NAMESPACE}"
                 "${outside}" "${beyond}")
# The variant's static initialisers are compiled for its target, and the
# loader runs .init_array on every processor: they move into sections of
# their own, which the guard (compiled for the baseline and linked into this
# object) runs at load only where the processor supports the target.
_zem_sections(${combined} sections sizes)
list(JOIN OBJECTS " " objects)
_zem_load_sections("the variant (${objects})" "${sections}" first fini
                   refused)
if(refused)
  message(FATAL_ERROR "zem_add_target_variants: ${refused}")
endif()
set(rename "")
set(bounds "")
# kind, its section in the compiler's objects, its section here.
# (- for none.)
foreach(section first fini)
  if(NOT ${section})
    set(${section} -)
  endif()
endforeach()
set(kinds init_first ${first} zem_init_first_${NAMESPACE}
          init .init_array zem_init_${NAMESPACE}
          fini ${fini} zem_fini_${NAMESPACE})
set(present "")
set(rows ${kinds})
while(rows)
  list(POP_FRONT rows kind from to)
  if(from IN_LIST sections)
    list(APPEND rename --rename-section ${from}=${to})
    if(NOT present)
      set(present ${to})
    endif()
  endif()
endwhile()
if(rename)
  if(NOT GUARD)
    message(FATAL_ERROR "zem_add_target_variants: ${combined} has static "
                        "initialisers and no guard object was given")
  endif()
  # The bounds the guard reads: the start and end of each section, or an
  # empty range.
  set(rows ${kinds})
  while(rows)
    list(POP_FRONT rows kind from to)
    set(begin ${present}:0)
    set(end ${present}:0)
    if(from IN_LIST sections)
      list(FIND sections ${from} index)
      list(GET sizes ${index} size)
      math(EXPR size "0x${size}")
      set(begin ${to}:0)
      set(end ${to}:${size})
    endif()
    list(APPEND bounds
         --add-symbol zem_${kind}_begin_${NAMESPACE}=${begin},global
         --add-symbol zem_${kind}_end_${NAMESPACE}=${end},global)
  endwhile()
endif()
set(localise_file ${OUTPUT}.localise)
list(JOIN symbols_private "\n" content)
file(WRITE ${localise_file} "${content}\n")
set(weaken_file ${OUTPUT}.weaken)
list(JOIN symbols_unique "\n" content)
file(WRITE ${weaken_file} "${content}\n")
set(localised ${OUTPUT}.localised.o)
execute_process(
  COMMAND ${OBJCOPY} --localize-symbols=${localise_file}
          --weaken-symbols=${weaken_file} ${rename} ${combined} ${localised}
  RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed)
  message(FATAL_ERROR "zem_add_target_variants: ${OBJCOPY} failed:\n"
                      "${errors}\nSet CMAKE_OBJCOPY to an objcopy for the "
                      "target (e.g. aarch64-linux-gnu-objcopy).")
endif()
file(REMOVE ${combined})

# What is linked to the localised object: the guard, where the variant has
# static initialisers, and the object that binds the program's calls of the
# variant's functions to this variant (protected visibility: within a shared
# object, its own references reach its own variant even where another
# module defines the same names) and, for a static library, defines MARKER
# (zemTargetVariants.cmake).
set(parts ${localised})
set(temporary ${localised})
if(rename)
  _zem_step(${OBJCOPY} ${bounds} ${localised} ${localised}.bounds.o)
  set(parts ${localised}.bounds.o)
  list(APPEND temporary ${localised}.bounds.o)
  # The guard is compiled for the baseline and has no prioritised
  # initialisers of its own: any are the instrumentation of a coverage or
  # profiling option (its registration), and are left out.
  set(guard ${OUTPUT}.guard.o)
  _zem_step(${OBJCOPY} --remove-section=.init_array.*
            --remove-section=.fini_array.* ${GUARD} ${guard})
  list(APPEND parts ${guard})
  list(APPEND temporary ${guard})
endif()
if(COMPILER AND (symbols_public OR MARKER))
  set(bind ${OUTPUT}.bind)
  set(content "# Generated by zem_add_target_variants for ${VARIANT}.\n")
  foreach(symbol IN LISTS symbols_public)
    string(APPEND content "\t.protected \"${symbol}\"\n")
  endforeach()
  if(MARKER)
    string(APPEND content "\t.globl ${MARKER}\n\t.set ${MARKER}, 0\n")
  endif()
  file(WRITE ${bind}.s "${content}")
  set(target_option "")
  if(COMPILER_TARGET)
    set(target_option --target=${COMPILER_TARGET})
  endif()
  _zem_step(${COMPILER} ${target_option} -c -x assembler ${bind}.s
            -o ${bind}.o)
  list(APPEND parts ${bind}.o)
  list(APPEND temporary ${bind}.s ${bind}.o)
endif()
if("${parts}" STREQUAL "${localised}")
  file(RENAME ${localised} ${OUTPUT})
elseif(NOT rename)
  _zem_step(${LINKER} -r -o ${OUTPUT} ${parts})
else()
  # Last, the bounds and the guard's functions made local, so that variants
  # of this name in other objects of the program (other libraries) keep
  # their own.
  _zem_guard_symbols(${NAMESPACE} guard_init guard_fini)
  set(local ${guard_init} ${guard_fini})
  foreach(kind init_first init fini)
    list(APPEND local zem_${kind}_begin_${NAMESPACE}
                      zem_${kind}_end_${NAMESPACE})
  endforeach()
  list(TRANSFORM local PREPEND --localize-symbol=)
  _zem_step(${LINKER} -r -o ${OUTPUT}.linked.o ${parts})
  _zem_step(${OBJCOPY} ${local} ${OUTPUT}.linked.o ${OUTPUT})
  list(APPEND temporary ${OUTPUT}.linked.o)
endif()
file(REMOVE ${temporary})
_zem_check(${OUTPUT} ${NAMESPACE})
