#!/usr/bin/env bash
# A screenshot of each library board's HTML page, taken by headless Chromium:
#   pictures.sh PEIBOARD OUT_DIR   (OUT_DIR/NAME.html and OUT_DIR/NAME.png)
# WIDTH and HEIGHT set the window (the page is cut at its height).
set -euo pipefail
peiboard=$1
out=$2
width=${WIDTH:-1100}
height=${HEIGHT:-2400}
mkdir -p "$out"
picture() {
  local name=$1
  "$peiboard" boot "$name" --html "$out/$name.html" > /dev/null
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size="$width,$height" \
    --screenshot="$out/$name.png" "file://$(realpath "$out/$name.html")" 2> /dev/null
  echo "$out/$name.png"
}
export -f picture
export peiboard out width height
"$peiboard" boards | awk '{print $1}' | xargs -P "$(nproc)" -I{} bash -c 'picture {}'
