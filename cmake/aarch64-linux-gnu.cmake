# Cross-compiles for AArch64 Linux with the GNU toolchain (Debian:
# g++-aarch64-linux-gnu) and runs the AArch64 programs (tests, the demo)
# under user-mode emulation where qemu-aarch64 is installed. Installed with
# zem's CMake package (lib/cmake/zem/aarch64-linux-gnu.cmake) for
# applications: -DCMAKE_TOOLCHAIN_FILE=<that file>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

# GCC unless the configuration names another compiler. Clang
# (-DCMAKE_CXX_COMPILER=clang++) compiles C too unless another C compiler is
# named; each Clang is told the target, and CMake then finds the target's
# binutils (aarch64-linux-gnu-ld, -objcopy, -nm) by that prefix.
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
endif()
if(NOT CMAKE_C_COMPILER)
  if(CMAKE_CXX_COMPILER MATCHES "clang\\+\\+")
    string(REGEX REPLACE "clang\\+\\+" "clang" CMAKE_C_COMPILER
           "${CMAKE_CXX_COMPILER}")
  else()
    set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
  endif()
endif()
foreach(language C CXX)
  if(CMAKE_${language}_COMPILER MATCHES "clang" AND
     NOT CMAKE_${language}_COMPILER_TARGET)
    set(CMAKE_${language}_COMPILER_TARGET aarch64-linux-gnu)
  endif()
endforeach()

set(ZEM_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "AArch64 target root")
set(CMAKE_FIND_ROOT_PATH ${ZEM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages: the target root and installed prefixes given in CMAKE_PREFIX_PATH.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

find_program(ZEM_QEMU qemu-aarch64 DOC "Runs AArch64 programs on this host")
if(ZEM_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEM_QEMU} -L ${ZEM_SYSROOT})
endif()
