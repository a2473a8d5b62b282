# What an object of zem_add_target_variants holds, read with NM and OBJDUMP
# (GNU or LLVM), the check of an isolated variant's object, the compiler's
# feature macros and the report of what the variants' isolation found:
# helpers of zemIsolateVariant.cmake, which includes this file and says why.
include_guard(GLOBAL)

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

# The defined symbols of <object>, by what the isolation does with them, as
# lists <prefix>_private: the functions (nm types T, W, i: global, weak,
# indirect) and class tables outside <namespace>, which must not stay
# global; <prefix>_strong: those of them that are non-inline functions (T),
# which the rest of the program might mean to call; <prefix>_public: the
# functions in <namespace> (T, W), what the variant offers the program;
# <prefix>_unique: GNU-unique data.
function(_zem_symbols object namespace prefix)
  execute_process(COMMAND ${NM} --defined-only -P ${object}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE failed
                  ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "zem_add_target_variants: ${NM} cannot read "
                        "${object}: ${errors}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  foreach(kind private strong public unique)
    set(${kind} "")
  endforeach()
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
        list(APPEND private "${symbol}")
        if(type STREQUAL "T")
          list(APPEND strong "${symbol}")
        endif()
      elseif(type MATCHES "^[TW]$")
        list(APPEND public "${symbol}")
      endif()
    endif()
  endforeach()
  foreach(kind private strong public unique)
    set(${prefix}_${kind} "${${kind}}" PARENT_SCOPE)
  endforeach()
endfunction()

# <out_var>: the <symbols> of <object> as the programmer wrote them.
function(_zem_demangled object symbols out_var)
  foreach(form mangled demangled)
    set(option "")
    if(form STREQUAL "demangled")
      set(option -C)
    endif()
    # In the order of the symbol table, the same for both forms.
    execute_process(COMMAND ${NM} --defined-only -P -p ${option} ${object}
                    OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
    string(REGEX MATCHALL "[^\n]+" ${form} "${listing}")
  endforeach()
  set(shown "")
  foreach(line IN LISTS mangled)
    list(POP_FRONT demangled name)
    if(line MATCHES "^([^ ]+) " AND CMAKE_MATCH_1 IN_LIST symbols AND
       name MATCHES "^(.+) [A-Za-z] [0-9a-fA-F]+( [0-9a-fA-F]+)?$")
      list(APPEND shown "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out_var} "${shown}" PARENT_SCOPE)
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
  _zem_symbols(${object} ${namespace} symbols)
  set(left "${symbols_private}")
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

# <out_var>: the feature macros among the compiler's predefined macros
# <text> (what -E -dM prints): __ARM_FEATURE_<X> as X, or X=<value> where
# the value is not 1, __ARM_ARCH as ARCH=<value>. Left out: the *_DEFAULT
# ones, code generation in the hint space that every processor executes
# (branch protection).
function(_zem_feature_macros text out_var)
  string(REGEX MATCHALL "#define __ARM_(FEATURE_[A-Z0-9_]+|ARCH|NEON_SVE_BRIDGE) [^\n]*"
         lines "${text}")
  set(macros "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^#define __ARM_(FEATURE_)?([A-Z0-9_]+) (.*)$" line "${line}")
    set(name "${CMAKE_MATCH_2}")
    set(value "${CMAKE_MATCH_3}")
    if(name MATCHES "_DEFAULT$")
      continue()
    endif()
    if(NOT value STREQUAL "1")
      string(APPEND name "=${value}")
    endif()
    list(APPEND macros "${name}")
  endforeach()
  list(SORT macros)
  set(${out_var} "${macros}" PARENT_SCOPE)
endfunction()

# <out_var>: the feature macros (_zem_feature_macros) that <compiler>, for
# <compiler_target> if not empty, defines for <language> (C or CXX) with
# <flags> alone.
function(_zem_flag_macros language compiler compiler_target flags out_var)
  set(target_option "")
  if(compiler_target)
    set(target_option --target=${compiler_target})
  endif()
  set(x c++)
  if(language STREQUAL "C")
    set(x c)
  endif()
  execute_process(COMMAND ${compiler} ${target_option} ${flags} -E -dM -x ${x}
                          /dev/null
                  OUTPUT_VARIABLE text RESULT_VARIABLE failed
                  ERROR_VARIABLE errors)
  if(failed)
    list(JOIN flags " " shown)
    message(FATAL_ERROR "zem_add_target_variants: '${compiler} "
                        "${target_option} ${shown} -E -dM' failed:\n${errors}")
  endif()
  _zem_feature_macros("${text}" macros)
  set(${out_var} "${macros}" PARENT_SCOPE)
endfunction()

# Writes <file>, the notes of one variant for _zem_report: the functions
# defined outside <namespace> (<outside>, as written) and the feature macros
# beyond its target's (<beyond>).
function(_zem_write_notes file variant object_library namespace outside beyond)
  list(JOIN outside "\n" outside)
  file(WRITE ${file} "set(variant [==[${variant}]==])\n"
                     "set(object_library [==[${object_library}]==])\n"
                     "set(namespace [==[${namespace}]==])\n"
                     "set(outside [==[${outside}]==])\n"
                     "set(beyond [==[${beyond}]==])\n")
endfunction()

# <out_var>: warnings (no semicolon in them: a list) about what the
# variants' <notes> of
# zem_add_target_variants(<target>) hold: one for the functions defined
# outside their namespaces, however many variants define them; one per
# variant whose options enable features beyond its target's.
function(_zem_report notes target out_var)
  set(warnings "")
  set(names "")
  set(functions "")
  foreach(file IN LISTS notes)
    include(${file})
    string(REGEX REPLACE "^N_" "" name "${namespace}")
    list(APPEND names ${name})
    string(REGEX MATCHALL "[^\n]+" defined "${outside}")
    foreach(function IN LISTS defined)
      string(MD5 key "${function}")
      if(NOT function IN_LIST functions)
        list(APPEND functions "${function}")
      endif()
      list(APPEND in_${key} ${name})
    endforeach()
    if(beyond)
      list(JOIN beyond ", " shown)
      list(JOIN beyond " " listed)
      string(REGEX REPLACE "=[^ ]*" "" listed "${listed}")
      string(CONCAT text "zem_add_target_variants: ${variant} is compiled "
             "with options that enable instructions detection does not "
             "check for ${name} (feature macros its target's flags do not "
             "define): ${shown}. On a processor that has ${name} but lacks "
             "them, the variant may stop with SIGILL. Remove the options "
             "(from ${object_library} or ${target}), or give that code a "
             "target whose detection checks these features. Where the "
             "program checks them at run time before it calls the "
             "variant, say so, and this warning is gone:\n"
             "  set_property(TARGET ${object_library} APPEND PROPERTY "
             "ZEM_CHECKED_FEATURES ${listed})")
      list(APPEND warnings "${text}")
    endif()
  endforeach()
  if(functions)
    list(LENGTH names variants)
    set(shown "")
    foreach(function IN LISTS functions)
      string(MD5 key "${function}")
      list(LENGTH in_${key} count)
      if(count EQUAL variants)
        string(APPEND shown "\n  ${function}")
      else()
        list(JOIN in_${key} ", " where)
        string(APPEND shown "\n  ${function} (only in ${where})")
      endif()
    endforeach()
    list(LENGTH functions count)
    list(JOIN names ", " all)
    string(CONCAT text "zem_add_target_variants: the variants of ${target} "
           "(${all}) define ${count} function(s) outside their namespaces "
           "N_<name>, made private to each variant:${shown}\nIf the rest of "
           "the program calls one, its link fails with an undefined "
           "reference: define it in N_<name>, or in a source that is not "
           "one of the variants'. If only the variant calls it, declare it "
           "static or put it in an anonymous namespace. (A C source's "
           "functions, which the variant's code in N_<name> calls, are "
           "meant to be private so.)")
    list(APPEND warnings "${text}")
  endif()
  set(${out_var} "${warnings}" PARENT_SCOPE)
endfunction()
