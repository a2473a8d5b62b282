#!/usr/bin/env bash
# Usage: run.sh INIT PAYLOAD [ARGS...]
#        run.sh INIT --list LIST
# Boots a Debian arm64 cloud kernel (tools/vm/kernel.sh) under
# qemu-system-aarch64 with an initramfs holding the static INIT as /init and
# the static PAYLOAD as /payload; init runs the payload with ARGS and powers
# off. The console goes to standard output. Exits with the payload's status,
# or 124 when the machine does not finish within ZEM_VM_TIMEOUT seconds (300).
#
# With --list, LIST names several programs, one per line:
# `[NAME=VALUE ...] PROGRAM [ARGS...]`, PROGRAM a path on this host; blank
# lines and lines starting with # are skipped. Each program goes in as
# /bin/<its name>, with the shared libraries it needs (and theirs) in /lib and
# its dynamic loader where it asks for it; libraries are searched in the
# program's run path, then through the compiler ZEM_VM_CXX (default
# aarch64-linux-gnu-g++ on other hosts, g++ on AArch64). Init runs them in
# turn; the status is the first nonzero one.
#
# ZEM_VM_SMP: number of virtual processors (1). ZEM_VM_ICOUNT=0: no
# instruction counting, for runs where speed matters more than exact counts.
#
# -icount shift=0,sleep=off: one instruction per nanosecond of virtual time,
# so the emulated instruction counter counts exactly. pauth-impdef=on: the
# architected pointer-authentication cipher is slow to emulate.
# -nodefaults: no network card, display or other default device, so that no
# option ROM or firmware file is needed; the console is the one serial port.
set -euo pipefail
[ $# -ge 2 ] || {
  echo "usage: $0 INIT PAYLOAD [ARGS...] | $0 INIT --list LIST" >&2
  exit 2
}
init=$1 payload=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
if [ "$payload" = --list ]; then
  [ $# -eq 1 ] || { echo "usage: $0 INIT --list LIST" >&2; exit 2; }
  list=$1
  shift
fi

kernel=$("$here/kernel.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/root/proc" "$work/root/dev" "$work/root/tmp"
chmod 1777 "$work/root/tmp"
cp "$init" "$work/root/init"
chmod 755 "$work/root/init"

# Copies FILE's shared libraries (NEEDED entries, recursively) into /lib of
# the machine, and its dynamic loader to the path it names.
if [ "$(uname -m)" = aarch64 ]; then cxx=${ZEM_VM_CXX:-g++}; else
  cxx=${ZEM_VM_CXX:-aarch64-linux-gnu-g++}; fi
add_libraries() {
  local file=$1 name dir found interp
  interp=$(readelf -l -W "$file" |
    sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  if [ -n "$interp" ] && [ ! -e "$work/root$interp" ]; then
    mkdir -p "$work/root$(dirname "$interp")"
    cp -L "$("$cxx" -print-file-name="$(basename "$interp")")" \
      "$work/root$interp"
  fi
  local runpath
  runpath=$(readelf -d -W "$file" |
    sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' | tr ':' ' ')
  for name in $(readelf -d -W "$file" |
      sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -e "$work/root/lib/$name" ] && continue
    found=
    for dir in $runpath; do
      [ -e "$dir/$name" ] && { found=$dir/$name; break; }
    done
    [ -n "$found" ] || found=$("$cxx" -print-file-name="$name")
    [ -e "$found" ] || { echo "zem-vm: $name (for $file) not found" >&2; exit 1; }
    mkdir -p "$work/root/lib"
    cp -L "$found" "$work/root/lib/$name"
    add_libraries "$work/root/lib/$name"
  done
}

if [ -n "${list:-}" ]; then
  mkdir -p "$work/root/bin"
  while read -r line; do
    case "$line" in ''|'#'*) continue ;; esac
    read -r -a line_words <<<"$line"  # no pattern expansion
    words=() program=
    for word in "${line_words[@]}"; do
      if [ -z "$program" ] && [[ $word == *=* ]]; then
        words+=("$word")
      elif [ -z "$program" ]; then
        program=$word
        words+=("/bin/$(basename "$program")")
      else
        words+=("$word")
      fi
    done
    [ -n "$program" ] || continue
    cp "$program" "$work/root/bin/"
    add_libraries "$program"
    echo "${words[*]}" >>"$work/root/run.list"
  done <"$list"
  chmod -R a+rX "$work/root/bin" "$work/root/lib" 2>/dev/null || true
else
  cp "$payload" "$work/root/payload"
  chmod 755 "$work/root/payload"
fi
# The kernel's built-in initramfs has /dev/console too; this is for kernels
# built without it (only root can make the node).
mknod "$work/root/dev/console" c 5 1 2>/dev/null || true
(cd "$work/root" && find . | cpio -o -H newc --quiet -R 0:0 | gzip -1) \
  >"$work/initramfs.cpio.gz"

append="console=ttyAMA0 cryptomgr.notests=1 quiet rdinit=/init panic=-1"
[ $# -eq 0 ] || append="$append -- $*"

start=$(date +%s.%N)
set +e
machine=(-m 512M)
[ "${ZEM_VM_ICOUNT:-1}" = 0 ] || machine+=(-icount shift=0,sleep=off)
[ "${ZEM_VM_SMP:-1}" = 1 ] || machine+=(-smp "$ZEM_VM_SMP")
timeout "${ZEM_VM_TIMEOUT:-300}" qemu-system-aarch64 \
  -M virt,gic-version=3 -cpu max,pauth-impdef=on "${machine[@]}" \
  -nodefaults -display none -serial stdio -no-reboot \
  -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" \
  -append "$append" </dev/null 2>&1 | tr -d '\r' | tee "$work/console"
qemu_status=${PIPESTATUS[0]}
set -e
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v k="$(basename "$kernel")" \
  'BEGIN { printf "zem-vm: %s, virtual machine ran %.1f s\n", k, e - s }'

if [ "$qemu_status" -eq 124 ]; then
  echo "zem-vm: timed out" >&2
  exit 124
fi
status=$(sed -n 's/^zem-vm: exit status \([0-9]*\)$/\1/p' "$work/console" |
  tail -n 1)
if [ -z "$status" ]; then
  # The emulator's own complaint, if it wrote one, is the last console line.
  why=$(grep -v '^[[:space:]]*$' "$work/console" | tail -n 1)
  echo "zem-vm: no exit status from the machine (qemu status $qemu_status)${why:+: $why}" >&2
  exit 1
fi
exit "$status"
