#!/usr/bin/env bash
# Usage: run.sh INIT PAYLOAD [ARGS...]
# Boots a Debian arm64 cloud kernel (tools/vm/kernel.sh) under
# qemu-system-aarch64 with an initramfs holding the static INIT as /init and
# the static PAYLOAD as /payload; init runs the payload with ARGS and powers
# off. The console goes to standard output. Exits with the payload's status,
# or 124 when the machine does not finish within ZEM_VM_TIMEOUT seconds (300).
#
# -icount shift=0,sleep=off: one instruction per nanosecond of virtual time,
# so the emulated instruction counter counts exactly. pauth-impdef=on: the
# architected pointer-authentication cipher is slow to emulate.
# -nodefaults: no network card, display or other default device, so that no
# option ROM or firmware file is needed; the console is the one serial port.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 INIT PAYLOAD [ARGS...]" >&2; exit 2; }
init=$1 payload=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

kernel=$("$here/kernel.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/root/proc" "$work/root/dev"
cp "$init" "$work/root/init"
cp "$payload" "$work/root/payload"
chmod 755 "$work/root/init" "$work/root/payload"
# The kernel's built-in initramfs has /dev/console too; this is for kernels
# built without it (only root can make the node).
mknod "$work/root/dev/console" c 5 1 2>/dev/null || true
(cd "$work/root" && find . | cpio -o -H newc --quiet -R 0:0 | gzip -1) \
  >"$work/initramfs.cpio.gz"

append="console=ttyAMA0 cryptomgr.notests=1 quiet rdinit=/init panic=-1"
[ $# -eq 0 ] || append="$append -- $*"

start=$(date +%s.%N)
set +e
timeout "${ZEM_VM_TIMEOUT:-300}" qemu-system-aarch64 \
  -M virt,gic-version=3 -cpu max,pauth-impdef=on \
  -icount shift=0,sleep=off -m 512M \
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
