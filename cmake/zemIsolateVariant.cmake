# Makes one variant of zem_add_target_variants private to itself.
#
# cmake -DLINKER=<ld> -DOBJCOPY=<objcopy> -DNM=<nm> -DOBJDUMP=<objdump>
#       -DNAMESPACE=N_<name> -DOBJECTS=<object;...> [-DGUARD=<object>]
#       -DOUTPUT=<file> -P zemIsolateVariant.cmake
#   links the variant's objects into one relocatable object (ld -r),
#   localises in it every function it defines outside NAMESPACE, moves its
#   static initialisers under the GUARD object's control, then checks the
#   result.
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
# ld -r must be given --force-group-allocation: it merges each COMDAT group
# (one per inline function) within the variant and dissolves the groups, so
# the final link can no longer pick another object's copy by group name in
# place of the variant's own.
cmake_minimum_required(VERSION 3.22)

# True when the mangled <symbol> names an entity declared in namespace
# <namespace> at any depth of its enclosing scopes (not merely in a template
# argument or parameter type).
function(_zem_in_namespace symbol namespace out_var)
  set(${out_var} FALSE PARENT_SCOPE)
  # Tables of a class: _ZTV/_ZTT (vtable, VTT), _ZTC (construction table,
  # named after the complete class); then the class's name.
  if(symbol MATCHES "^_ZT[VTC](.*)$")
    set(rest "${CMAKE_MATCH_1}")
  elseif(symbol MATCHES "^_Z(.*)$")
    set(rest "${CMAKE_MATCH_1}")
  else()
    return()  # not a C++ name
  endif()
  # Entities local to a function (lambdas, local classes): the function's
  # name decides.
  if(rest MATCHES "^Z(.*)$")
    set(rest "${CMAKE_MATCH_1}")
  endif()
  if(NOT rest MATCHES "^N[rVKRO]*(.*)$")
    return()  # in the global namespace
  endif()
  set(rest "${CMAKE_MATCH_1}")
  if(rest MATCHES "^St(.*)$")
    set(rest "${CMAKE_MATCH_1}")
  endif()
  # The chain of <length><identifier> scopes up to the first template
  # argument list, substitution or end of the name.
  while(rest MATCHES "^([0-9]+)(.*)$")
    set(length ${CMAKE_MATCH_1})
    set(rest "${CMAKE_MATCH_2}")
    string(SUBSTRING "${rest}" 0 ${length} identifier)
    string(SUBSTRING "${rest}" ${length} -1 rest)
    if(identifier STREQUAL namespace)
      set(${out_var} TRUE PARENT_SCOPE)
      return()
    endif()
  endwhile()
endfunction()

# <out_var>: the symbols of <object> that must not stay global: defined
# functions (nm types T, W, i: global, weak, indirect) and class tables,
# outside <namespace>. <unique_var>: its GNU-unique data symbols.
function(_zem_private_symbols object namespace out_var unique_var)
  execute_process(COMMAND ${NM} --defined-only -P ${object}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE failed
                  ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "zem_add_target_variants: ${NM} cannot read "
                        "${object}: ${errors}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(found "")
  set(unique "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([^ ]+) ([A-Za-z]) ")
      continue()
    endif()
    set(symbol "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    if(type STREQUAL "u")
      list(APPEND unique "${symbol}")
    endif()
    if(type MATCHES "^[TWi]$" OR
       (type MATCHES "^[DRVBG]$" AND symbol MATCHES "^_ZT[VTC]"))
      _zem_in_namespace("${symbol}" "${namespace}" inside)
      if(NOT inside)
        list(APPEND found "${symbol}")
      endif()
    endif()
  endforeach()
  set(${out_var} "${found}" PARENT_SCOPE)
  set(${unique_var} "${unique}" PARENT_SCOPE)
endfunction()

# <out_var>: what `objdump <option>` prints for <object>; a fatal error if
# it cannot read it.
function(_zem_objdump object option out_var)
  execute_process(COMMAND ${OBJDUMP} ${option} ${object}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE failed
                  ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "zem_add_target_variants: ${OBJDUMP} cannot read "
                        "${object}: ${errors}")
  endif()
  set(${out_var} "${listing}" PARENT_SCOPE)
endfunction()

# <out_var>: the names of <object>'s sections; <sizes_var>: their sizes
# (hexadecimal, in the same order).
function(_zem_sections object out_var sizes_var)
  _zem_objdump(${object} -h listing)
  string(REGEX MATCHALL "\n *[0-9]+ +[^ \n]+ +[0-9a-fA-F]+" rows "${listing}")
  set(names "")
  set(sizes "")
  foreach(row IN LISTS rows)
    string(REGEX MATCH "^\n *[0-9]+ +([^ \n]+) +([0-9a-fA-F]+)$" row "${row}")
    list(APPEND names "${CMAKE_MATCH_1}")
    list(APPEND sizes "${CMAKE_MATCH_2}")
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
  set(${sizes_var} "${sizes}" PARENT_SCOPE)
endfunction()

# Sets <first_var> and <fini_var> to the sections of <sections> that the
# guard runs besides .init_array (the implementation's prioritised
# initialisers and exit functions, priority 100 or less, e.g. a sanitizer's
# registration of the variant's globals; at most one priority each), and
# <refused_var> to a message for those it cannot run in their place, or
# empty.
function(_zem_load_sections object sections first_var fini_var refused_var)
  set(found "")
  set(first "")
  set(fini "")
  foreach(section IN LISTS sections)
    if(section MATCHES "^\\.(init|fini)_array\\.0*([0-9]+)$" AND
       CMAKE_MATCH_2 LESS_EQUAL 100)
      if(CMAKE_MATCH_1 STREQUAL "init" AND NOT first)
        set(first "${section}")
        continue()
      elseif(CMAKE_MATCH_1 STREQUAL "fini" AND NOT fini)
        set(fini "${section}")
        continue()
      endif()
    endif()
    if(section MATCHES "^\\.(init_array\\.|ctors|dtors|preinit_array|fini_array)")
      list(APPEND found "${section}")
    endif()
  endforeach()
  set(text "")
  if(found)
    list(JOIN found ", " shown)
    string(CONCAT text "${object} has ${shown}: code that runs at load or "
             "exit on every processor, ordered against the rest of the "
             "program, where the variant's static initialisers (which run "
             "only where the processor supports the target) cannot run it. "
             "Remove init_priority, __attribute__((constructor(N))) with a "
             "priority, __attribute__((destructor)) and .ctors from the "
             "variant's sources: give such state a dynamic initialiser "
             "without priority, or a function-local static, and let the "
             "initialiser register its clean-up (atexit) if it needs one.")
  endif()
  set(${first_var} "${first}" PARENT_SCOPE)
  set(${fini_var} "${fini}" PARENT_SCOPE)
  set(${refused_var} "${text}" PARENT_SCOPE)
endfunction()

# <out_var>: the entries (relocation type and symbol) of <object>'s
# <section>.
function(_zem_entries object section out_var)
  # (All relocations: llvm-objdump -r ignores -j.)
  _zem_objdump(${object} -r listing)
  string(REPLACE "." "\\." pattern "${section}")
  set(block "")
  if(listing MATCHES "RELOCATION RECORDS FOR \\[${pattern}\\]:\n[^\n]*\n(([^\n]+\n?)*)")
    set(block "${CMAKE_MATCH_1}")
  endif()
  string(REGEX MATCHALL "R_AARCH64_[A-Z0-9_]+ +[^\n]+" entries "${block}")
  set(${out_var} "${entries}" PARENT_SCOPE)
endfunction()

# The guard's constructor and finaliser, the only entries .init_array and
# .fini_array may keep.
function(_zem_guard_symbols namespace init_var fini_var)
  string(LENGTH "${namespace}" length)
  set(${init_var} "_ZN${length}${namespace}27zem_run_static_initialisersEv"
      PARENT_SCOPE)
  set(${fini_var} "_ZN${length}${namespace}25zem_run_static_finalisersEv"
      PARENT_SCOPE)
endfunction()

function(_zem_check object namespace)
  set(problems "")
  _zem_private_symbols(${object} ${namespace} left unique)
  if(left)
    list(LENGTH left count)
    list(JOIN left "\n  " shown)
    string(APPEND problems "\n${object} leaves ${count} function(s) global "
                           "outside ${namespace}, which other code could "
                           "reach:\n  ${shown}")
  endif()
  _zem_sections(${object} sections sizes)
  set(refused "")
  foreach(section IN LISTS sections)
    if(section MATCHES "^\\.(init_array\\.|fini_array\\.|ctors|dtors|preinit_array)")
      list(APPEND refused "${section}")
    endif()
  endforeach()
  if(refused)
    list(JOIN refused ", " shown)
    string(APPEND problems "\n${object} has ${shown}, code that would run "
                           "at load or exit on every processor")
  endif()
  _zem_guard_symbols(${namespace} guard_init guard_fini)
  foreach(kind init fini)
    if(NOT ".${kind}_array" IN_LIST sections)
      continue()
    endif()
    _zem_entries(${object} .${kind}_array entries)
    set(unguarded "")
    foreach(entry IN LISTS entries)
      if(NOT entry MATCHES " ${guard_${kind}}$")
        list(APPEND unguarded "${entry}")
      endif()
    endforeach()
    if(unguarded OR NOT entries)
      string(APPEND problems "\n${object} has static initialisers or exit "
                             "functions in .${kind}_array that would run on "
                             "every processor, not through ${namespace}'s "
                             "guard")
    endif()
  endforeach()
  if(problems)
    message(FATAL_ERROR "zem_add_target_variants:${problems}")
  endif()
endfunction()

if(DEFINED CHECK)
  _zem_check(${CHECK} ${NAMESPACE})
  return()
endif()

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

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
set(combined ${OUTPUT}.combined.o)
execute_process(
  COMMAND ${LINKER} -r --force-group-allocation -o ${combined} ${OBJECTS}
  RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed)
  message(FATAL_ERROR "zem_add_target_variants: '${LINKER} -r "
                      "--force-group-allocation' failed:\n${errors}\n"
                      "Each variant's objects are linked into one object "
                      "whose inline functions are then made private to it, "
                      "which needs a linker for the target that has "
                      "--force-group-allocation (GNU ld 2.30 or newer). Set "
                      "ZEM_VARIANT_LINKER to one (e.g. "
                      "-DZEM_VARIANT_LINKER=aarch64-linux-gnu-ld).")
endif()
# GCC gives the data of inline functions and templates (function-local
# statics, their guards, inline variables) GNU-unique binding inside their
# COMDAT groups. Out of their groups they would clash with the program's
# copies; weak, they still resolve to one definition for the program.
_zem_private_symbols(${combined} ${NAMESPACE} private unique)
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
set(guarded ${OUTPUT})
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
  set(guarded ${OUTPUT}.guarded.o)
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
list(JOIN private "\n" content)
file(WRITE ${localise_file} "${content}\n")
set(weaken_file ${OUTPUT}.weaken)
list(JOIN unique "\n" content)
file(WRITE ${weaken_file} "${content}\n")
execute_process(
  COMMAND ${OBJCOPY} --localize-symbols=${localise_file}
          --weaken-symbols=${weaken_file} ${rename} ${combined} ${guarded}
  RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed)
  message(FATAL_ERROR "zem_add_target_variants: ${OBJCOPY} failed:\n"
                      "${errors}\nSet CMAKE_OBJCOPY to an objcopy for the "
                      "target (e.g. aarch64-linux-gnu-objcopy).")
endif()
file(REMOVE ${combined})
if(rename)
  # The bounds, then the guard linked in; last, the bounds and the guard's
  # functions made local, so that variants of this name in other objects of
  # the program (other libraries) keep their own.
  _zem_guard_symbols(${NAMESPACE} guard_init guard_fini)
  set(local ${guard_init} ${guard_fini})
  foreach(kind init_first init fini)
    list(APPEND local zem_${kind}_begin_${NAMESPACE}
                      zem_${kind}_end_${NAMESPACE})
  endforeach()
  list(TRANSFORM local PREPEND --localize-symbol=)
  macro(_zem_step)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed
                    ERROR_VARIABLE errors)
    if(failed)
      list(JOIN ARGN " " shown)
      message(FATAL_ERROR "zem_add_target_variants: '${shown}' failed:\n"
                          "${errors}")
    endif()
  endmacro()
  _zem_step(${OBJCOPY} ${bounds} ${guarded} ${guarded}.bounds.o)
  _zem_step(${LINKER} -r -o ${guarded}.linked.o ${guarded}.bounds.o ${GUARD})
  _zem_step(${OBJCOPY} ${local} ${guarded}.linked.o ${OUTPUT})
  file(REMOVE ${guarded} ${guarded}.bounds.o ${guarded}.linked.o)
endif()
_zem_check(${OUTPUT} ${NAMESPACE})
