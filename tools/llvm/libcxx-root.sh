#!/usr/bin/env bash
# Prints the root that holds LLVM's C++ library for AArch64 (libc++, libc++abi
# and libunwind, headers and libraries) matching the installed clang++:
# <root>/usr/lib/llvm-<major>/include/c++/v1 and
# <root>/usr/lib/aarch64-linux-gnu/libc++.so, libc++abi.so, libunwind.so,
# and the linker script <root>/zem-link/libc++.so (below).
#
# Debian's libc++.so links libc++.so.1, LLVM's libunwind and libc++abi.
# glibc ends a thread (pthread_exit, cancellation) by unwinding with
# libgcc_s, which it loads itself, and the personality routine of libc++abi
# it calls must reach libgcc_s's _Unwind_* functions, not libunwind's (a
# crash). The script in zem-link names libgcc_s before libunwind, so a
# program loads it first and every module binds to it; a link searches
# zem-link first (static links take libc++.a as before). Android has no such
# thread-ending unwinding, and its libc++ carries its own unwinder.
#
# On an AArch64 host the libraries are the system's, Debian's
# libc++-<major>-dev and libc++abi-<major>-dev installed as usual (the root
# is <cache>/native, its usr a link to /usr). On another
# host the arm64 packages cannot be installed beside the host's own libc++1
# (they share /usr/lib/llvm-<major>/lib/libc++.so.1.0 with different
# contents), so they are downloaded once and unpacked into the cache
# ${XDG_CACHE_HOME:-$HOME/.cache}/zem/libcxx-arm64-<major>/<version>, outside any
# clone, and reused; adds the arm64 architecture to dpkg (and updates the
# package lists) when they cannot name the packages yet. Progress goes to
# standard error; standard output carries the root only. (The epoch's colon
# becomes _ in the directory's name: a run path takes a colon for a
# separator.)
set -euo pipefail

log() { echo "libcxx-root: $*" >&2; }

major=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\)\..*/\1/p' |
  head -n 1)
[ -n "$major" ] || { log "no clang++ version"; exit 1; }
packages=(libc++1-$major libc++-$major-dev libc++abi1-$major
  libc++abi-$major-dev libunwind-$major libunwind-$major-dev)

cache=${XDG_CACHE_HOME:-$HOME/.cache}/zem/libcxx-arm64-$major

# The linker script of zem-link in ROOT (written again where it is missing).
link_script() {
  local root=$1
  [ -s "$root/zem-link/libc++.so" ] && return 0
  mkdir -p "$root/zem-link"
  printf '%s\n' \
    "/* tools/llvm/libcxx-root.sh: libgcc_s's unwinder before libunwind's. */" \
    "INPUT(libc++.so.1 -lgcc_s -lunwind -lc++abi)" >"$root/zem-link/libc++.so"
}

case "$(uname -m)" in
  aarch64|arm64)
    missing=()
    for package in libc++-$major-dev libc++abi-$major-dev; do
      dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
        grep -q 'install ok installed' || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
      [ "$(id -u)" -eq 0 ] ||
        { log "missing packages: ${missing[*]} (run as root)"; exit 1; }
      log "installing: ${missing[*]}"
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        --no-install-recommends "${missing[@]}" >&2
    fi
    # The system's libraries, and the linker script beside them.
    root=$cache/native
    mkdir -p "$root"
    [ -e "$root/usr" ] || ln -s /usr "$root/usr"
    link_script "$root"
    echo "$root"
    exit 0
    ;;
esac

version() {
  apt-cache show --no-all-versions "libc++1-$major:arm64" 2>/dev/null |
    awk '$1 == "Version:" { print $2; exit }'
}

update_lists() {
  [ "$(id -u)" -eq 0 ] || { log "cannot update the package lists (not root)"; return 1; }
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    log "adding the arm64 architecture"
    dpkg --add-architecture arm64
  fi
  log "updating the package lists"
  apt-get update -qq >&2
}

# Downloads the packages at VERSION and unpacks them into ROOT.
fetch() {
  local version=$1 root=$2 tmp
  tmp=$(mktemp -d)
  chmod 777 "$tmp"  # apt fetches as its own unprivileged user
  log "downloading ${packages[*]} $version (arm64)"
  if ! (cd "$tmp" && apt-get download -qq \
          "${packages[@]/%/:arm64=$version}" >&2 2>&1); then
    rm -rf "$tmp"
    return 1
  fi
  mkdir -p "$tmp/root"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$tmp/root"; done
  mkdir -p "$cache"
  rm -rf "$root.part"
  mv "$tmp/root" "$root.part"
  mv "$root.part" "$root"
  rm -rf "$tmp"
}

found=$(version) || found=
[ -n "$found" ] || { update_lists && found=$(version); } || found=
if [ -n "$found" ]; then
  root=$cache/${found//:/_}
  if [ -d "$root" ]; then
    link_script "$root"
    echo "$root"
    exit 0
  fi
  # Lists older than the archive name a version it no longer has: refresh.
  if fetch "$found" "$root" ||
     { update_lists && found=$(version) && root=$cache/${found//:/_} &&
       { [ -d "$root" ] || fetch "$found" "$root"; }; }; then
    link_script "$root"
    echo "$root"
    exit 0
  fi
fi
newest=$(ls -1td "$cache"/*/ 2>/dev/null | head -n 1)
if [ -n "$newest" ]; then
  log "using the cached $(basename "$newest")"
  link_script "${newest%/}"
  echo "${newest%/}"
  exit 0
fi
log "no arm64 libc++ available"
exit 1
