#!/usr/bin/env bash
# Prints the path of a Debian arm64 cloud kernel image (vmlinuz) for the test
# virtual machine. The kernel package is downloaded once into the cache
# ${XDG_CACHE_HOME:-$HOME/.cache}/zem/vm-kernel, outside any clone, and reused
# until Debian's package lists name a newer one. Adds the arm64 architecture
# to dpkg (and updates the package lists) when they cannot name it yet.
# Progress goes to standard error; standard output carries the path only.
set -euo pipefail

cache=${XDG_CACHE_HOME:-$HOME/.cache}/zem/vm-kernel
meta=linux-image-cloud-arm64:arm64

log() { echo "vm-kernel: $*" >&2; }
newest_cached() { ls -1t "$cache"/vmlinuz-* 2>/dev/null | head -n 1; }

# The kernel package that the meta package currently depends on, with its
# version, e.g. "linux-image-6.1.0-58-cloud-arm64:arm64 6.1.194-1".
resolve() {
  apt-cache show --no-all-versions "$meta" 2>/dev/null | awk '
    $1 == "Depends:" {
      if (match($0, /linux-image-[^ ,]+ \(= [^)]+\)/)) {
        split(substr($0, RSTART, RLENGTH), part, /[ ()=]+/)
        print part[1] ":arm64", part[2]
        found = 1
        exit
      }
    }
    END { exit !found }'
}

update_lists() {
  if [ "$(id -u)" -ne 0 ]; then
    log "cannot update the package lists (not root)"
    return 1
  fi
  if ! dpkg --print-foreign-architectures | grep -qx arm64 &&
     [ "$(dpkg --print-architecture)" != arm64 ]; then
    log "adding the arm64 architecture"
    dpkg --add-architecture arm64
  fi
  log "updating the package lists"
  apt-get update -qq >&2
}

# Downloads PACKAGE at VERSION and stores its boot/vmlinuz-* as IMAGE.
fetch() {
  local package=$1 version=$2 image=$3 tmp
  tmp=$(mktemp -d)
  chmod 777 "$tmp"  # apt fetches as its own unprivileged user
  log "downloading $package $version"
  if ! (cd "$tmp" && apt-get download -qq "$package=$version" >&2 2>&1); then
    rm -rf "$tmp"
    return 1
  fi
  dpkg-deb -x "$tmp"/*.deb "$tmp/root"
  mkdir -p "$cache"
  cp "$(ls -1 "$tmp"/root/boot/vmlinuz-* | head -n 1)" "$image.part"
  mv "$image.part" "$image"
  rm -rf "$tmp"
}

found=$(resolve) || { update_lists && found=$(resolve); } || found=
if [ -n "$found" ]; then
  read -r package version <<<"$found"
  image=$cache/vmlinuz-${package%:arm64}_$version
  if [ -s "$image" ]; then
    echo "$image"
    exit 0
  fi
  # Lists older than the archive name a version it no longer has: refresh.
  if fetch "$package" "$version" "$image" ||
     { update_lists && found=$(resolve) &&
       read -r package version <<<"$found" &&
       image=$cache/vmlinuz-${package%:arm64}_$version &&
       { [ -s "$image" ] || fetch "$package" "$version" "$image"; }; }; then
    echo "$image"
    exit 0
  fi
fi
image=$(newest_cached)
if [ -n "$image" ]; then
  log "using the cached $(basename "$image")"
  echo "$image"
  exit 0
fi
log "no arm64 kernel available"
exit 1
