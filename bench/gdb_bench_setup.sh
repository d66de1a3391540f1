# Sourced by the gdb benchmarks with their arguments [BOARD] [IMAGE]: root, board and image
# checked, a work folder removed at exit, the demonstration's card in it ($work/card.img).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
board=${1:-$root/build/bin/board}
image=${2:-$root/build/bin/firmware.elf}
[ -x "$board" ] || { echo "no board command at $board"; exit 1; }
[ -f "$image" ] || { echo "no image at $image (make firmware builds it)"; exit 1; }
command -v gdb-multiarch >/dev/null || { echo "gdb-multiarch not installed"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/tools/sdcard/make_demo_card.sh" "$work/card.img" >/dev/null 2>&1
