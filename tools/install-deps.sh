#!/usr/bin/env bash
# Installs what building and testing need on a Debian host, only what is
# missing. Usage: install-deps.sh [vm] [llvm] [plot]
#   vm:   also the full-system emulator
#   llvm: also Clang, lld and LLVM's binutils, and libc++ for AArch64
#         (tools/llvm/libcxx-root.sh), for make test's LLVM pass
#   plot: also matplotlib, with which make bench draws its picture
set -euo pipefail

packages=()
need() {  # need PACKAGE TEST-COMMAND...
  local package=$1; shift
  "$@" >/dev/null 2>&1 || packages+=("$package")
}
have_file() { [ -e "$1" ]; }

need cmake command -v cmake
need make command -v make
need googletest have_file /usr/src/googletest/CMakeLists.txt
# zem-info's JSON (header-only, so the host's package serves a cross build too).
need nlohmann-json3-dev have_file /usr/include/nlohmann/json.hpp
# The tests' JSON checks and the demo's summary table.
need python3 command -v python3
# The variant builds' case of a generator of several configurations.
need ninja-build command -v ninja
# The comparison's test in a locale whose decimal point is two bytes: its
# definition, which the test compiles (localedef).
need locales have_file /usr/share/i18n/locales/ps_AF
case "$(uname -m)" in
  aarch64|arm64)
    need g++ command -v g++
    ;;
  *)
    need g++-aarch64-linux-gnu command -v aarch64-linux-gnu-g++
    need qemu-user command -v qemu-aarch64
    ;;
esac
for extra in "$@"; do
  case $extra in
    vm)
      need qemu-system-arm command -v qemu-system-aarch64
      need cpio command -v cpio
      ;;
    llvm)
      # Android's toolchain: Clang, lld as the only linker, llvm-objcopy.
      need clang command -v clang++
      need lld command -v ld.lld
      need llvm command -v llvm-objcopy
      libcxx=1
      ;;
    plot)
      # Debian's own interpreter, which the package serves (another python3
      # may come first on the PATH).
      need python3-matplotlib /usr/bin/python3 -c 'import matplotlib'
      ;;
    *) echo "install-deps.sh: unknown argument $extra" >&2; exit 2 ;;
  esac
done

if [ ${#packages[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${packages[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${packages[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
fi
# libc++ for AArch64, beside the host's own (the script says how).
if [ -n "${libcxx:-}" ]; then
  "$(dirname "$0")/llvm/libcxx-root.sh" >/dev/null
fi
