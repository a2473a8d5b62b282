# The linker of zem_add_target_variants' relocatable links (ld -r), and the
# link that merges a variant's objects into one whose COMDAT groups are
# dissolved: helpers of zemTargetVariants.cmake (at configure time) and
# zemIsolateVariant.cmake (at build time), which include this file.
include_guard(GLOBAL)

# Sets <out_var> to the linker the toolchain links with: the one the
# compiler's -fuse-ld= names in the flags of the build (the last one, as the
# compiler takes it; a name is looked for beside the compiler, with the
# target's prefix, then on the path), else CMAKE_LINKER, else ld.lld.
# ZEM_VARIANT_LINKER, where set, is taken as it is.
function(_zem_variant_linker out_var)
  if(ZEM_VARIANT_LINKER)
    set(${out_var} ${ZEM_VARIANT_LINKER} PARENT_SCOPE)
    return()
  endif()
  set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}")
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER ${CMAKE_BUILD_TYPE} config)
    string(APPEND flags " ${CMAKE_CXX_FLAGS_${config}}"
           " ${CMAKE_EXE_LINKER_FLAGS_${config}}"
           " ${CMAKE_SHARED_LINKER_FLAGS_${config}}")
  endif()
  get_filename_component(compiler_dir "${CMAKE_CXX_COMPILER}" DIRECTORY)
  string(REGEX MATCHALL "-fuse-ld=[^ ]+" uses "${flags}")
  # (find_program searches only while its variable is unset.)
  unset(_zem_linker)
  if(uses)
    list(GET uses -1 use)
    string(REGEX REPLACE "^-fuse-ld=" "" use "${use}")
    if(IS_ABSOLUTE "${use}")
      set(_zem_linker ${use})
    else()
      set(names "")
      if(CMAKE_CXX_COMPILER_TARGET)
        list(APPEND names ${CMAKE_CXX_COMPILER_TARGET}-ld.${use})
      endif()
      if(_CMAKE_TOOLCHAIN_PREFIX)
        list(APPEND names ${_CMAKE_TOOLCHAIN_PREFIX}ld.${use})
      endif()
      find_program(_zem_linker NAMES ${names} ld.${use} HINTS ${compiler_dir}
                   NO_CACHE)
    endif()
  elseif(CMAKE_LINKER)
    set(_zem_linker ${CMAKE_LINKER})
  else()
    find_program(_zem_linker NAMES ld.lld HINTS ${compiler_dir} NO_CACHE)
  endif()
  if(NOT _zem_linker)
    set(_zem_linker "")
  endif()
  set(${out_var} ${_zem_linker} PARENT_SCOPE)
endfunction()

# Runs one link step of <variant>'s objects; a fatal error with the step's
# messages if it fails.
function(_zem_link_step variant)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed)
    list(JOIN ARGN " " shown)
    message(FATAL_ERROR "zem_add_target_variants: linking the objects of "
                        "${variant} into one ('${shown}') failed:\n"
                        "${errors}")
  endif()
endfunction()

# Links <objects> into the relocatable <output> with <linker>, each COMDAT
# group (one per inline function, template instantiation and their data)
# merged once and dissolved into ordinary sections, so that the final link
# can no longer pick another object's copy by group name in place of the
# variant's own: with --force-group-allocation where <linker> has it (GNU ld
# from 2.30, lld from 19), else in three steps to the same end: <linker>
# -r, which keeps one copy of each group; <objcopy> removing the .group
# sections, which leaves their members ordinary sections; and <linker> -r
# again, which merges those as any other sections of their names.
function(_zem_link_dissolving_groups linker objcopy output objects variant)
  execute_process(COMMAND ${linker} --help OUTPUT_VARIABLE help
                  ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND help MATCHES "--force-group-allocation")
    _zem_link_step("${variant}" ${linker} -r --force-group-allocation
                   -o ${output} ${objects})
    return()
  endif()
  set(grouped ${output}.grouped.o)
  set(ungrouped ${output}.ungrouped.o)
  _zem_link_step("${variant}" ${linker} -r -o ${grouped} ${objects})
  _zem_link_step("${variant}" ${objcopy} --remove-section=.group ${grouped}
                 ${ungrouped})
  _zem_link_step("${variant}" ${linker} -r -o ${output} ${ungrouped})
  file(REMOVE ${grouped} ${ungrouped})
endfunction()
