#!/usr/bin/env bash
# The README's picture of the image's coverage: the demonstration run from the flash image
# with --coverage, rendered by genhtml, one firmware file's page taken by headless Chromium.
# Usage: tools/coverage/demo_screenshot.sh [SOURCE_PAGE [FROM_LINE [OUT.png]]]
#   SOURCE_PAGE: the page's path under the report (default firmware/User/sdcard.cpp.gcov.html),
#   shown from FROM_LINE on (default 144: the command responses' checks, whose error paths the
#   demonstration never takes) below the page's header and totals
# Needs build/bin/board and build/bin/firmware.elf (make firmware board) and Chromium, which
# only this picture needs, so the bootstrap leaves it out.
set -euo pipefail
command -v chromium >/dev/null || { echo "$0: needs chromium (apt-get install chromium)" >&2; exit 2; }
cd "$(dirname "$0")/../.."
page=${1:-firmware/User/sdcard.cpp.gcov.html}
from=${2:-144}
png=${3:-docs/coverage/demo_sdcard.png}
work=build/coverage-image
rm -rf "$work"
mkdir -p "$work" "$(dirname "$png")"
tools/sdcard/make_demo_card.sh "$work/sdcard.img" >/dev/null
timeout 300 build/bin/board --image build/bin/firmware.elf --sd "$work/sdcard.img" \
  --console /dev/null --coverage "$work/demo.info" --coverage-branches
# The C library's and libgcc's sources are not on this machine: their pages are left bare.
genhtml -q --branch-coverage --demangle-cpp --ignore-errors source --prefix "$PWD" \
  --title "board --image firmware.elf: the demonstration" -o "$work/html" "$work/demo.info"
# The page as genhtml made it, without its source lines before FROM_LINE (a headless
# screenshot takes the top of a page: it does not scroll to an anchor).
shown="$work/html/$(dirname "$page")/shown.html"
awk -v from="$from" '
  match($0, /^<a name="[0-9]+">/) { n = substr($0, 10, RLENGTH - 11) + 0; inside = 1 }
  /<\/pre>/ { inside = 0 }
  !(inside && n < from)' "$work/html/$page" >"$shown"
timeout 120 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars \
  --window-size=1000,600 --screenshot="$png" "file://$(pwd -P)/$shown" 2>/dev/null
echo "coverage: $work/html/index.html; the page pictured in $png"
