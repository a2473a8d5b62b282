#!/usr/bin/env bash
# Usage: path.sh DIR
# Prints a PATH without the GNU binutils, for builds with LLVM's tools alone:
# DIR, made anew with a link to each program of /usr/bin and /bin but the
# GNU binutils (ld, as, objcopy, nm, ... with or without a target's prefix,
# e.g. aarch64-linux-gnu-ld), in their place among the entries of PATH. (Compilers still find a GNU ld of their own installation
# where no -fuse-ld= names another: the LLVM pass links with lld, and its
# check says what linked each program.)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
binutils='^([a-z0-9_]+-linux-[a-z0-9_]+-)?(addr2line|ar|as|c\+\+filt|dwp|elfedit|gold|gprof|gprofng|ld|ld\.bfd|ld\.gold|nm|objcopy|objdump|ranlib|readelf|size|strings|strip)$'

rm -rf "$dir"
mkdir -p "$dir"
for bin in /usr/bin /bin; do
  [ -d "$bin" ] || continue
  find "$bin"/ -maxdepth 1 \( -type f -o -type l \) -printf '%f\n' |
    grep -Ev "$binutils" | sort -u | while read -r name; do
      [ -e "$dir/$name" ] || ln -s "$bin/$name" "$dir/$name"
    done
done
links=$(cd "$dir" && pwd)
path=
IFS=: read -r -a entries <<<"$PATH"
for entry in "${entries[@]}" /usr/bin; do
  case $entry in
    /usr/bin|/usr/bin/|/bin|/bin/) entry=$links ;;
    '') continue ;;
  esac
  [[ :$path: == *:$entry:* ]] || path+=${path:+:}$entry
done
echo "$path"
