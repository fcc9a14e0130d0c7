#!/usr/bin/env bash
# Proves that the AVX2 and AVX-512 kernel tiers stay inside their own objects,
# so that the engine runs on a baseline x86-64-v2 CPU:
#  1. every object of the engine's static library other than the two wide tier
#     objects is free of VEX and EVEX encoded instructions (any AVX instruction,
#     any ymm, zmm or opmask register) and of the other instructions a baseline
#     CPU lacks (BMI1/2, LZCNT/TZCNT, MOVBE);
#  2. each tier object keeps exactly one global symbol, its kernel table, so the
#     linker cannot merge any of its inline or template functions with another
#     object's;
#  3. in each linked binary given, no global or weak function (the ones a linker
#     may have merged from several objects) contains such instructions: the wide
#     code is only ever reached through the tier tables.
#
# Usage: check_tier_isolation.sh OBJDUMP NM LIBRARY [BINARY...]
set -euo pipefail

objdump=$1
nm=$2
library=$3
shift 3

status=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  status=1
}

# Reads `objdump -d` output and prints "<where> <function>: <instruction>" for
# instructions a baseline CPU cannot run, in the objects or functions selected
# by the awk variables `skip_member` (a regular expression of archive members
# to ignore) and `globals_file` (only functions at these addresses).
wide_filter='
function wide(ins,   m) {
  if (ins ~ /%[yz]mm[0-9]/ || ins ~ /%k[0-7]/) return 1
  m = ins
  sub(/^[ \t]*/, "", m)
  sub(/[ \t].*$/, "", m)
  # VEX/EVEX mnemonics start with "v" (but not verr/verw or the VMX ones).
  if (m ~ /^v/ && m !~ /^(verr|verw|vmcall|vmlaunch|vmresume|vmxoff|vmxon|vmread|vmwrite|vmptrld|vmptrst|vmclear|vmfunc)$/) return 1
  if (m ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx|lzcnt|tzcnt|movbe)[lqw]?$/) return 1
  return 0
}
BEGIN {
  if (globals_file != "")
    while ((getline line < globals_file) > 0) { split(line, f, " "); global[f[1]] = 1 }
  member = ""; func = ""; keep = 1; reported = 0
}
/^In archive/ { next }
/^[^ \t].*:[ \t]+file format/ { member = $1; sub(/:$/, "", member); keep = (skip_member == "" || member !~ skip_member); next }
/^[0-9a-f]+ <.*>:$/ {
  addr = $1; sub(/^0+/, "", addr)
  func = $0; sub(/^[0-9a-f]+ </, "", func); sub(/>:$/, "", func)
  if (globals_file != "") keep = (addr in global)
  next
}
/^[ \t]+[0-9a-f]+:\t/ {
  if (!keep) next
  ins = $0; sub(/^[ \t]+[0-9a-f]+:\t/, "", ins)
  if (wide(ins) && reported < 20) { print member " " func ": " ins; reported++ }
}
'

# 1. The library's baseline objects.
tiers=$("$nm" -A --defined-only "$library" 2>/dev/null | awk '/ velvane_nam_kernels_(avx2|avx512)$/ { split($1, p, ":"); print p[2] }' | sort -u)
[ -n "$tiers" ] || fail "no wide tier objects found in $library"
skip=$(printf '%s\n' "$tiers" | sed 's/[.]/[.]/g' | paste -sd'|')
bad=$("$objdump" -d --no-show-raw-insn "$library" | awk -v skip_member="^(${skip})\$" -v globals_file="" "$wide_filter")
[ -z "$bad" ] || fail "AVX or other post-baseline instructions outside the tier objects of $library:
$bad"

# 2. One global symbol per tier object (every tier, the baseline one included).
members=$("$nm" -A --defined-only "$library" 2>/dev/null | awk '/ velvane_nam_kernels_[a-z0-9]+$/ { split($1, p, ":"); print p[2] }' | sort -u)
for m in $members; do
  globals=$("$nm" -A --defined-only -g "$library" 2>/dev/null | awk -v m="$m" '{ split($1, p, ":"); if (p[2] == m) print $NF }')
  count=$(printf '%s\n' "$globals" | grep -c .)
  if [ "$count" -ne 1 ] || ! printf '%s\n' "$globals" | grep -q '^velvane_nam_kernels_'; then
    fail "$m defines $count global symbols (expected only its kernel table): $(printf '%s ' $globals | head -c 400)"
  fi
done

# 3. Global and weak functions of the linked binaries.
for binary in "$@"; do
  globals_file=$(mktemp)
  "$nm" --defined-only "$binary" | awk '$2 ~ /^[TWi]$/ { a = $1; sub(/^0+/, "", a); print a }' > "$globals_file"
  bad=$("$objdump" -d --no-show-raw-insn "$binary" | awk -v skip_member="" -v globals_file="$globals_file" "$wide_filter")
  rm -f "$globals_file"
  [ -z "$bad" ] || fail "global functions of $binary contain AVX or other post-baseline instructions:
$bad"
done

if [ $status -eq 0 ]; then
  printf 'tier isolation holds: %s%s\n' "$(basename "$library")" "$(printf ', %s' "${@##*/}")"
fi
exit $status
