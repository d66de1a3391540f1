#!/usr/bin/env bash
# Checks the flash image's vector table with the cross binutils: the stack top, the reset entry
# and every device slot (its own handler where a module defines one, else Default_Handler).
set -euo pipefail
elf=${1:?usage: check_vectors.sh firmware.elf}
nm=arm-none-eabi-nm
objcopy=arm-none-eabi-objcopy
fail=0
# awk reads nm's output to the end: leaving early would kill nm with SIGPIPE, which pipefail
# turns into a failure once the symbol table outgrows the pipe buffer.
sym() { $nm "$elf" | awk -v n="$1" '$3 == n && !found { print $1; found = 1 }'; }
symtype() { $nm "$elf" | awk -v n="$1" '$3 == n && !found { print $2; found = 1 }'; }

# The interrupt count and the first device slot, from the one interrupt list.
list="$(dirname "$0")/../../platform/include/platform/irq_list.h"
irqs=$(awk '$2 == "PLATFORM_IRQ_COUNT" { print $3 }' "$list")
first=$(awk '$2 == "PLATFORM_FIRST_IRQ_EXCEPTION" { print $3 }' "$list")
entries=$((first + irqs))

table=$(mktemp)
trap 'rm -f "$table"' EXIT
$objcopy -O binary --only-section=.isr_vector "$elf" "$table"
size=$(stat -c %s "$table")
[ "$size" -eq $((entries * 4)) ] || { echo "vector table is $size bytes, not $((entries * 4))"; exit 1; }
[ "$(sym g_pfnVectors)" = "08000000" ] || { echo "g_pfnVectors is not at the start of flash"; fail=1; }
mapfile -t words < <(od -An -v -t x4 -w4 "$table" | tr -d ' ')

expect() {  # slot, expected value (hex), what
  if [ $((16#${words[$1]})) -ne $(( $2 )) ]; then
    printf 'entry %d is 0x%s, expected 0x%08X (%s)\n' "$1" "${words[$1]}" $(( $2 )) "$3"; fail=1
  fi
}
expect 0 "0x$(sym pulStack) + 2044" "pulStack + 2044"
expect 1 "0x$(sym Reset_Handler) | 1" "Reset_Handler"
default=$((16#$(sym Default_Handler) | 1))
for n in $(seq 0 $((irqs - 1))); do
  slot=$((first + n))
  case $n in
    37) name=USART1_IRQHandler ;;
    49) name=SDIO_IRQHandler ;;
    *) name= ;;
  esac
  if [ -n "$name" ] && [ "$(symtype "$name")" = "T" ]; then
    expect $slot "0x$(sym $name) | 1" "$name"
  else
    expect $slot $default "Default_Handler"
  fi
done
[ $fail -eq 0 ] && echo "vector table: $entries entries as expected"
exit $fail
