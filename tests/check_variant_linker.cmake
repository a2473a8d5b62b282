# cmake -DMODULE=<zemVariantLinker.cmake> -DWORK=<dir> -P check_variant_linker.cmake
# The variant step's linker: the one the compiler's -fuse-ld= names (the
# last one; beside the compiler, with the target's prefix), else
# CMAKE_LINKER, else ld.lld; ZEM_VARIANT_LINKER as it is. And its links:
# one with --force-group-allocation where the linker's help names it, else
# ld -r, objcopy removing .group, ld -r. Stand-in tools in WORK record
# their arguments.
include(${MODULE})
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/bin)
set(failures "")

# A stand-in tool NAME in WORK/bin: appends "NAME ARGS" to WORK/log, prints
# HELP for --help, and creates the file after -o (or the last argument).
function(stand_in name help)
  file(WRITE ${WORK}/bin/${name} "#!/bin/sh
echo \"${name} $*\" >>${WORK}/log
[ \"$1\" = --help ] && { echo '${help}'; exit 0; }
out=
while [ $# -gt 0 ]; do
  [ \"$1\" = -o ] && { out=$2; shift; }
  last=$1; shift
done
: >\"\${out:-$last}\"
")
  file(CHMOD ${WORK}/bin/${name} PERMISSIONS OWNER_READ OWNER_WRITE
       OWNER_EXECUTE)
endfunction()
stand_in(ld.lld "  -r  --relocatable")
stand_in(aarch64-linux-gnu-ld.bfd "  --force-group-allocation  Force group members out of groups")
stand_in(llvm-objcopy "")
file(TOUCH ${WORK}/bin/clang++)

# The lookup: variable assignments, then the linker expected.
set(CMAKE_CXX_COMPILER ${WORK}/bin/clang++)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(cases
  "CMAKE_CXX_FLAGS=-O2 -fuse-ld=lld"               ${WORK}/bin/ld.lld
  "CMAKE_CXX_FLAGS=-fuse-ld=lld|CMAKE_SHARED_LINKER_FLAGS=-fuse-ld=bfd"
                                                    ${WORK}/bin/aarch64-linux-gnu-ld.bfd
  "CMAKE_EXE_LINKER_FLAGS=-fuse-ld=/opt/ld/ld.x"    /opt/ld/ld.x
  "CMAKE_LINKER=/usr/bin/aarch64-linux-gnu-ld"      /usr/bin/aarch64-linux-gnu-ld
  "CMAKE_LINKER=/usr/bin/aarch64-linux-gnu-ld|ZEM_VARIANT_LINKER=/opt/my-ld"
                                                    /opt/my-ld
  "-"                                               ${WORK}/bin/ld.lld
)
# The linker found with ASSIGNMENTS ("NAME=VALUE|..."), the other variables
# empty.
function(lookup assignments out_var)
  foreach(variable CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS
                   CMAKE_SHARED_LINKER_FLAGS CMAKE_LINKER ZEM_VARIANT_LINKER)
    set(${variable} "")
  endforeach()
  string(REPLACE "|" ";" assignments "${assignments}")
  foreach(assignment IN LISTS assignments)
    if(assignment MATCHES "^([A-Z_]+)=(.*)$")
      set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  _zem_variant_linker(linker)
  set(${out_var} ${linker} PARENT_SCOPE)
endfunction()
while(cases)
  list(POP_FRONT cases assignments expected)
  lookup("${assignments}" linker)
  if(NOT linker STREQUAL expected)
    list(APPEND failures "with ${assignments}: '${linker}', not '${expected}'")
  endif()
endwhile()

# The links: the linker, then the commands recorded.
set(links
  ${WORK}/bin/aarch64-linux-gnu-ld.bfd
    "aarch64-linux-gnu-ld.bfd --help|aarch64-linux-gnu-ld.bfd -r --force-group-allocation -o OUT a.o b.o"
  ${WORK}/bin/ld.lld
    "ld.lld --help|ld.lld -r -o OUT.grouped.o a.o b.o|llvm-objcopy --remove-section=.group OUT.grouped.o OUT.ungrouped.o|ld.lld -r -o OUT OUT.ungrouped.o"
)
while(links)
  list(POP_FRONT links linker expected)
  file(REMOVE ${WORK}/log)
  set(out ${WORK}/combined.o)
  _zem_link_dissolving_groups(${linker} ${WORK}/bin/llvm-objcopy ${out}
                              "a.o;b.o" "the test variant")
  file(STRINGS ${WORK}/log commands)
  list(JOIN commands "|" commands)
  string(REPLACE "${out}" OUT commands "${commands}")
  if(NOT commands STREQUAL expected)
    list(APPEND failures "links with ${linker}: '${commands}', not '${expected}'")
  endif()
  if(NOT EXISTS ${out} OR EXISTS ${out}.grouped.o OR EXISTS ${out}.ungrouped.o)
    list(APPEND failures "links with ${linker}: not exactly ${out} left")
  endif()
endwhile()

if(failures)
  list(JOIN failures "\n  " failures)
  message(FATAL_ERROR "the variant step's linker:\n  ${failures}")
endif()
message("the variant step's linker: the toolchain's, and its links")
