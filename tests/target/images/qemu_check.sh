#!/usr/bin/env bash
# qemu_check.sh EXCEPTIONS_ELF: runs the exceptions image on QEMU's STM32F405 machine (an
# independent Cortex-M model, same USART1 address) and checks its console lines. QEMU never
# exits on its own: the run ends at the "done" line, or fails after a bound.
set -euo pipefail
elf=${1:?usage: qemu_check.sh exceptions.elf}
[ -f "$elf" ] || { echo "no image $elf"; exit 1; }
bound=30
err=$(mktemp)
exec 3< <(exec timeout $bound qemu-system-arm -M netduinoplus2 -display none -monitor none \
  -serial stdio -kernel "$elf" </dev/null 2>"$err")
qemu=$!
trap 'kill $qemu 2>/dev/null || true; rm -f "$err"' EXIT

got=()
while IFS= read -r -t $bound line <&3; do
  line=${line%$'\r'}
  got+=("$line")
  [ "$line" = done ] && break
done

# The chip implements four priority bits; QEMU's model of this machine may implement all
# eight (7.2 does). Either count is a correct answer from the model that printed it.
expected=("exceptions" "fp ok" "nest: L1 H L2" "chain: A B" "align ok" "prio bits 4"
  "primask ok" "basepri ok" "psp ok" "done")
fail=0
for i in "${!expected[@]}"; do
  want=${expected[$i]} have=${got[$i]-<missing>}
  [ "$want" = "prio bits 4" ] && [ "$have" = "prio bits 8" ] && continue
  if [ "$have" != "$want" ]; then
    printf 'line %d: got "%s", expected "%s"\n' $((i + 1)) "$have" "$want"
    fail=1
  fi
done
if [ $fail -ne 0 ]; then
  echo "--- QEMU console:"; printf '%s\n' "${got[@]}"
  echo "--- QEMU stderr:"; cat "$err"
  exit 1
fi
echo "exceptions image: ${#expected[@]} lines as expected under QEMU"
