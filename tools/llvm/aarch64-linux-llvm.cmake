# Builds for AArch64 Linux with LLVM's tools alone, as Android's NDK does:
# Clang, libc++ with libc++abi, lld as the only linker, and CMake's LLVM
# binutils (llvm-ar, llvm-nm, llvm-objcopy, llvm-objdump, llvm-readelf),
# which it prefers beside Clang. glibc is the C library (on another host the
# cross GCC's target root, /usr/aarch64-linux-gnu, and qemu-aarch64 runs the
# programs, as cmake/aarch64-linux-gnu.cmake sets up); the GNU binutils are
# not used. make test's LLVM pass (build/llvm) builds with it.
#
# libc++ for AArch64: ZEM_LIBCXX_ROOT, by default what
# tools/llvm/libcxx-root.sh prints (it downloads Debian's arm64 packages
# once), whose zem-link/libc++.so every link takes first: it names libgcc_s
# before LLVM's libunwind, as glibc's thread-ending unwinding needs (the
# script says why). Programs find the libraries at run time through their
# run path. The flags come before those the configuration gives (as the
# NDK's toolchain file does), so that -DCMAKE_CXX_FLAGS=... adds to them.
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER clang++)
endif()
if(NOT CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/aarch64-linux-gnu.cmake)
endif()

set(ZEM_LIBCXX_ROOT "" CACHE PATH
    "Root of libc++ for AArch64 (tools/llvm/libcxx-root.sh)")
if(NOT ZEM_LIBCXX_ROOT)
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/libcxx-root.sh
    OUTPUT_VARIABLE root OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed)
  if(failed OR NOT root)
    message(FATAL_ERROR "No libc++ for AArch64: tools/llvm/libcxx-root.sh "
                        "failed (set ZEM_LIBCXX_ROOT to one)")
  endif()
  set(ZEM_LIBCXX_ROOT ${root} CACHE PATH
      "Root of libc++ for AArch64 (tools/llvm/libcxx-root.sh)" FORCE)
endif()
# The checks of the compiler build projects of their own: they get the root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEM_LIBCXX_ROOT)

file(GLOB zem_libcxx_headers
     ${ZEM_LIBCXX_ROOT}/usr/lib/llvm-*/include/c++/v1/__config)
if(NOT zem_libcxx_headers OR NOT EXISTS ${ZEM_LIBCXX_ROOT}/zem-link/libc++.so)
  message(FATAL_ERROR "No libc++ headers or zem-link/libc++.so in "
                      "ZEM_LIBCXX_ROOT (${ZEM_LIBCXX_ROOT})")
endif()
list(GET zem_libcxx_headers 0 zem_libcxx_headers)
get_filename_component(zem_libcxx_headers ${zem_libcxx_headers} DIRECTORY)
set(zem_libcxx_libraries ${ZEM_LIBCXX_ROOT}/usr/lib/aarch64-linux-gnu)

# -stdlib=libc++ links libc++; when compiling, the header path replaces it.
set(zem_compile "-stdlib++-isystem ${zem_libcxx_headers}")
set(zem_link "-fuse-ld=lld -stdlib=libc++ -L${ZEM_LIBCXX_ROOT}/zem-link -L${zem_libcxx_libraries} -Wl,-rpath,${zem_libcxx_libraries}")
if(NOT CMAKE_CXX_FLAGS MATCHES "-stdlib\\+\\+-isystem")
  set(CMAKE_CXX_FLAGS "${zem_compile} ${CMAKE_CXX_FLAGS}")
endif()
foreach(kind EXE SHARED MODULE)
  if(NOT CMAKE_${kind}_LINKER_FLAGS MATCHES "-fuse-ld=lld")
    set(CMAKE_${kind}_LINKER_FLAGS "${zem_link} ${CMAKE_${kind}_LINKER_FLAGS}")
  endif()
endforeach()
