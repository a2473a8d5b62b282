# A stand-in for the Android NDK's toolchain file
# (build/cmake/android.toolchain.cmake), which cannot be installed here:
# what an app's build gives a library, as the NDK's file gives it, over
# Debian's LLVM tools. CMAKE_SYSTEM_NAME Android, CMAKE_SYSTEM_VERSION 1 (as
# the NDK's own file sets it, which keeps CMake's built-in Android support
# out of the way), ANDROID, ANDROID_ABI (default armeabi-v7a),
# ANDROID_PLATFORM (default android-21) and ANDROID_PLATFORM_LEVEL,
# ANDROID_STL (default c++_static), the ABI's processor, and no emulator.
#
# The tools: for arm64-v8a those of aarch64-linux-llvm.cmake (Clang, libc++,
# lld and LLVM's binutils alone), for x86_64 Clang for the host. It is no
# NDK: the C library is glibc, not Android's (no __ANDROID__, no Android
# headers or libraries), the C++ run-time is always the shared libc++ (and
# the host's for x86_64), and the other ABIs have no tools here. It shows how
# the library's build meets an app's: tests/check_android_stand_in.sh.
set(ANDROID_ABI armeabi-v7a CACHE STRING "Android ABI")
set(ANDROID_PLATFORM android-21 CACHE STRING "Lowest Android API level")
set(ANDROID_STL c++_static CACHE STRING "Android C++ run-time")
set(ANDROID TRUE)
string(REGEX REPLACE "^android-" "" ANDROID_PLATFORM_LEVEL
       "${ANDROID_PLATFORM}")
# The checks of the compiler build projects of their own: they get the same.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ANDROID_ABI ANDROID_PLATFORM
     ANDROID_STL)

# The NDK's ABIs and their processors.
set(rows arm64-v8a aarch64  armeabi-v7a armv7-a  x86 i686  x86_64 x86_64)
set(processor "")
while(rows)
  list(POP_FRONT rows abi abi_processor)
  if(abi STREQUAL ANDROID_ABI)
    set(processor ${abi_processor})
  endif()
endwhile()
if(NOT processor)
  message(FATAL_ERROR "Unknown ANDROID_ABI ${ANDROID_ABI}")
endif()

if(ANDROID_ABI STREQUAL "arm64-v8a")
  include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-llvm.cmake)
  unset(CMAKE_CROSSCOMPILING_EMULATOR)
elseif(ANDROID_ABI STREQUAL "x86_64")
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET x86_64-linux-gnu)
  set(CMAKE_CXX_COMPILER_TARGET x86_64-linux-gnu)
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT -fuse-ld=lld)
  endforeach()
else()
  message(FATAL_ERROR "The stand-in has no tools for ${ANDROID_ABI}")
endif()
set(CMAKE_SYSTEM_NAME Android)
set(CMAKE_SYSTEM_VERSION 1)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
