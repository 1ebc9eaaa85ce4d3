#!/usr/bin/env bash
# demo.sh BIN: a short session with the partition, as a newcomer would type
# it, on a fresh store in a temporary folder (removed at the end): the first
# boot, secure-boot keys made with openssl and enrolled, an ordinary
# variable across a reboot, and a power cut in the middle of a write.
#
# BIN is the bin/ folder of a build (build/bin). Each `varctl` below is
# BIN/varctl; an Arm build's varctl is started through PROGRAM_EMULATOR, as
# the build's own programs start each other. Every command is shown before
# it runs, with what it printed; the demo stops with status 1 as soon as a
# command ends otherwise than shown.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1/varctl" ]; then
  printf 'usage: %s BIN   (BIN: the bin/ folder of a build, holding varctl)\n' "$0" >&2
  exit 2
fi
BIN="$(cd "$1" && pwd)"

# An ELF program for 32-bit Arm, little-endian (class 1, data 1, machine 40).
is_arm_program() {
  local header
  header="$(od -An -tx1 -N20 "$1" | tr -d ' \n')"
  [ "${header:0:12}" = 7f454c460101 ] && [ "${header:36:4}" = 2800 ]
}

VARCTL=("$BIN/varctl")
if [ -n "${PROGRAM_EMULATOR:-}" ] && is_arm_program "$BIN/varctl"; then
  # The emulator's command, its words separated by spaces.
  read -r -a emulator <<<"$PROGRAM_EMULATOR"
  VARCTL=("${emulator[@]}" "$BIN/varctl")
fi
varctl() { "${VARCTL[@]}" "$@"; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/varctl-demo.XXXXXX")"
trap 'rm -rf -- "$WORK"' EXIT
cd "$WORK"

# A vendor GUID of the demo's own, for its ordinary variables.
VENDOR=6C1B7C4E-1D52-4B53-9A41-220E7D33815C

step() { printf '\n== %s ==\n' "$*"; }
say() { printf '%s\n' "$@"; }

# The words as they would be typed: quoted only where the shell needs it.
typed() {
  local word line=""
  for word in "$@"; do
    if [[ ! "$word" =~ ^[A-Za-z0-9_./:=,@%+-]+$ ]]; then
      word="'${word//\'/\'\\\'\'}'"
    fi
    line+="${line:+ }$word"
  done
  printf '%s' "$line"
}

# expect STATUS COMMAND...: shows the command, runs it and shows what it
# printed (stdout and stderr together, as a terminal does), and stops the
# demo unless it ended with STATUS. What it printed is left in OUTPUT.
OUTPUT=""
expect() {
  local wanted="$1" status=0
  shift
  printf '$ %s\n' "$(typed "$@")"
  OUTPUT="$("$@" 2>&1)" || status=$?
  if [ -n "$OUTPUT" ]; then
    printf '%s\n' "$OUTPUT"
  fi
  if [ "$status" -ne 0 ]; then
    printf '(exit status %s)\n' "$status"
  fi
  if [ "$status" -ne "$wanted" ]; then
    printf 'demo: that command was to end with status %s, not %s\n' "$wanted" "$status" >&2
    exit 1
  fi
}
run() { expect 0 "$@"; }

# which_value VALUE OLD NEW: what a read after a power cut found.
which_value() {
  case "$1" in
    "$2") printf 'the old value, whole' ;;
    "$3") printf 'the new value, whole' ;;
    *)
      printf 'demo: after the power cut Greeting reads %s, neither %s nor %s\n' "$1" "$2" "$3" >&2
      exit 1
      ;;
  esac
}

say "varctl is $BIN/varctl; the demo works in $WORK (removed at the end)."
say "Each varctl run is one boot of the partition on the store file it names."

step "1. A first boot on a fresh store"
say "A missing store file is made as a blank 48 KiB RPMB device; the partition formats it."
run varctl --store store.bin list
run wc -c store.bin
say "No platform key is enrolled yet: the platform is in setup mode."
run varctl --store store.bin secure-boot

step "2. Keys and certificates for secure boot, made with openssl"
for key in PK KEK db; do
  case "$key" in
    PK) subject="/CN=Demo Platform Key" ;;
    KEK) subject="/CN=Demo Key Exchange Key" ;;
    db) subject="/CN=Demo Image Signing Key" ;;
  esac
  run openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -quiet -out "$key.key"
  run openssl req -new -x509 -key "$key.key" -subj "$subject" -days 3650 -out "$key.crt"
done

step "3. Enrolling PK, KEK and db"
say "Each is a time-based authenticated write that varctl sign makes offline:" \
  "PK signed by its own key, KEK by PK, db by the KEK."
run varctl sign PK --cert PK.crt --key PK.key --list-of PK.crt --out PK.auth
run varctl --store store.bin set PK --attrs NV,BS,RT,AT --file PK.auth
run varctl sign KEK --cert PK.crt --key PK.key --list-of KEK.crt --out KEK.auth
run varctl --store store.bin set KEK --attrs NV,BS,RT,AT --file KEK.auth
run varctl sign db --guid image-security --cert KEK.crt --key KEK.key --list-of db.crt --out db.auth
run varctl --store store.bin set db --guid image-security --attrs NV,BS,RT,AT --file db.auth
say "A write signed by a key that guards nothing is refused:"
run varctl sign db --guid image-security --append --cert db.crt --key db.key --list-of db.crt \
  --out self.auth
expect 1 varctl --store store.bin set db --guid image-security --attrs NV,BS,RT,AT,AP --file self.auth

step "4. The secure-boot state"
say "With PK enrolled the platform is in user mode, and secure boot is on."
run varctl --store store.bin secure-boot

step "5. An ordinary variable"
say "Greeting is non-volatile (NV); Scratch is volatile and lives for one boot only."
run varctl --store store.bin set Greeting --guid "$VENDOR" --attrs NV,BS,RT --string hello
run varctl --store store.bin get Greeting --guid "$VENDOR" --raw
run varctl --store store.bin set Scratch --guid "$VENDOR" --attrs BS,RT --string gone

step "6. A reboot"
say "A new varctl run is a new boot on the same store: what is NV persisted, the rest is gone."
run varctl --store store.bin list
run varctl --store store.bin get Greeting --guid "$VENDOR" --raw
expect 1 varctl --store store.bin get Scratch --guid "$VENDOR"

step "7. A power cut in the middle of a write"
say "--cut-after-writes 3 lets three RPMB writes of the run through and cuts the power at the" \
  "fourth: it is not applied and the partition is killed as by a reset (exit status 4)." \
  "--rpmb-log shows each RPMB request."
expect 4 varctl --store store.bin set Greeting --guid "$VENDOR" --attrs NV,BS,RT --string goodbye \
  --cut-after-writes 3 --rpmb-log
say "The next boot finds the store as the cut left it:"
run varctl --store store.bin get Greeting --guid "$VENDOR" --raw
found="$(which_value "$OUTPUT" hello goodbye)"
say "recovered: $OUTPUT ($found)"

step "8. The same write, cut after each of its RPMB writes in turn"
say "The write marks the old record as being replaced, writes the new record and marks it" \
  "whole, then deletes the old one; a boot reads the old value until the new record is whole." \
  "Each cut on a copy of the store, read back in a new boot:"
say "$ cp store.bin cut.bin" \
  "$ $(typed varctl --store cut.bin set Greeting --guid "$VENDOR" --attrs NV,BS,RT --string goodbye \
    --cut-after-writes N)" \
  "$ $(typed varctl --store cut.bin get Greeting --guid "$VENDOR" --raw)"
for ((cut = 0; ; cut++)); do
  if [ "$cut" -gt 100 ]; then
    say "demo: the write was still cut after 100 RPMB writes" >&2
    exit 1
  fi
  cp store.bin cut.bin
  status=0
  varctl --store cut.bin set Greeting --guid "$VENDOR" --attrs NV,BS,RT --string goodbye \
    --cut-after-writes "$cut" >/dev/null 2>&1 || status=$?
  if ! value="$(varctl --store cut.bin get Greeting --guid "$VENDOR" --raw 2>&1)"; then
    say "demo: after a cut at RPMB write $((cut + 1)) Greeting cannot be read: $value" >&2
    exit 1
  fi
  if [ "$status" -eq 0 ]; then
    say "N=$cut: no cut, the write needs $cut RPMB writes; Greeting reads $value"
    break
  fi
  if [ "$status" -ne 4 ]; then
    say "demo: the write cut after $cut RPMB writes ended with status $status, not 4" >&2
    exit 1
  fi
  found="$(which_value "$value" hello goodbye)"
  say "N=$cut: power cut (exit status 4); Greeting reads $value ($found)"
done

step "Done"
say "The demo's folder $WORK goes now. To go on by hand:" \
  "  $BIN/varctl --help" "  $BIN/varctl --store my-store.bin list"
