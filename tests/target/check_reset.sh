#!/usr/bin/env bash
# Checks the reset entry on the flash image with the cross binutils: it copies the data image
# from its load address, clears .bss and opens the FPU (CPACR, CP10 and CP11 full access)
# before main is called; and the link layout puts the sections where those bounds say.
set -euo pipefail
elf=${1:?usage: check_reset.sh firmware.elf}
fail=0
# awk reads to the end: leaving early would kill the producer with SIGPIPE (see pipefail).
sym() { arm-none-eabi-nm "$elf" | awk -v n="$1" '$3 == n && !found { print $1; found = 1 }'; }
section() {  # name -> "size vma lma"
  arm-none-eabi-objdump -h "$elf" | awk -v n="$1" '$2 == n && !found { print $3, $4, $5; found = 1 }'
}
hex() { printf '%08x' $((16#$1)); }

for s in _sidata _sdata _edata _sbss _ebss Reset_Handler main; do
  [ -n "$(sym $s)" ] || { echo "symbol $s missing"; exit 1; }
done

# The layout: .data is loaded at _sidata and lives at _sdata.._edata; .bss is _sbss.._ebss.
read -r dsize dvma dlma < <(section .data)
read -r bsize bvma _ < <(section .bss)
check() {  # what, actual, expected
  if [ "$2" != "$3" ]; then echo "$1 is 0x$2, expected 0x$3"; fail=1; fi
}
check ".data load address" "$(hex "$dlma")" "$(hex "$(sym _sidata)")"
check ".data address" "$(hex "$dvma")" "$(hex "$(sym _sdata)")"
check "_edata" "$(hex "$(sym _edata)")" "$(printf '%08x' $((16#$dvma + 16#$dsize)))"
check ".bss address" "$(hex "$bvma")" "$(hex "$(sym _sbss)")"
check "_ebss" "$(hex "$(sym _ebss)")" "$(printf '%08x' $((16#$bvma + 16#$bsize)))"

# The reset entry's code, to its end (the table points at Reset_Handler, whatever its alias).
start=$((16#$(sym Reset_Handler)))
size=$(arm-none-eabi-nm -S "$elf" | awk -v n=Reset_Handler 'NF == 4 && $4 == n { print $2 }')
[ -n "$size" ] || { echo "Reset_Handler has no size"; exit 1; }
code=$(arm-none-eabi-objdump -d --start-address=$start --stop-address=$((start + 16#$size)) "$elf" |
  awk '/^ *[0-9a-f]+:/')
main_at=$(awk '/bl/ && /<main>/ { sub(":", "", $1); print $1; exit }' <<<"$code")
[ -n "$main_at" ] || { echo "Reset_Handler does not call main"; exit 1; }
before_main() { [ $((16#$1)) -lt $((16#$main_at)) ]; }
# The address of the first load of a literal word holding `value` (hex), if any.
loaded() {
  local lit
  lit=$(awk -v v="0x$(printf '%08x' $((16#$1)))" '$3 == ".word" && $4 == v { sub(":", "", $1); print $1; exit }' <<<"$code")
  [ -n "$lit" ] && awk -v l="($lit " '/ldr/ && index($0, l) { sub(":", "", $1); print $1; exit }' <<<"$code"
}

# Every bound the copy and the clearing need is loaded before main.
for s in _sidata _sdata _edata _sbss _ebss; do
  at=$(loaded "$(sym $s)") || true
  if [ -z "$at" ]; then echo "Reset_Handler never loads $s"; fail=1
  elif ! before_main "$at"; then echo "Reset_Handler loads $s only after calling main"; fail=1; fi
done

# The FPU: CPACR (0xE000ED88, or the SCB base 0xE000ED00 and offset 0x88) gets CP10 and CP11
# full access (0x00F00000) before main.
base=$(loaded e000ed88 || true)
[ -n "$base" ] || { base=$(loaded e000ed00 || true); grep -q '#136\]' <<<"$code" || base=; }
fpu=$(awk '/orr/ && /0xf00000/ { sub(":", "", $1); print $1; exit }' <<<"$code")
if [ -z "$base" ] || [ -z "$fpu" ]; then
  echo "Reset_Handler does not set CP10 and CP11 in CPACR"; fail=1
elif ! before_main "$fpu"; then
  echo "Reset_Handler opens the FPU only after main"; fail=1
fi
[ $fail -eq 0 ] && echo "reset entry: data copied from _sidata, .bss cleared, FPU on, then main"
exit $fail
