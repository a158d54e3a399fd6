#!/usr/bin/env bash
# Screenshots of the two windows for the README, made under a private Xvfb
# display (no desktop needed): docs/uploader-window.png and
# docs/patchmaker-window.png. A window whose program is not built is skipped.
# Each program runs from a temporary folder with a sample settings file, so
# the form shows sample values rather than this machine's folders, and the
# picture shows one help sign's tool tip, in Korean as the staff read it.
# Needs Xvfb, xwininfo (x11-utils), xdotool and ImageMagick's import and
# convert.
#
#   scripts/screenshots.sh            (after scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# ImageMagick is needed only here, so it is not part of the project's set-up.
if ! command -v import >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends imagemagick
fi
for tool in Xvfb xwininfo xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kova-screenshots-XXXXXX")
xvfb=""
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private display; the server picks its number and writes it to the fd.
# The screen is just the windows' size, so that a tool tip, which is kept on
# the screen, stays on the window's picture too.
exec 5> "$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp -noreset 2> "$work/xvfb.err" &
xvfb=$!
exec 5>&-
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.err" >&2; exit 1; }
export DISPLAY=":$(tr -dc '0-9' < "$work/display")"
export HOME="$work/home" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME" "$XDG_DATA_HOME" docs

# The colour of the help sign's disc (apps/gui_common/icon_pixels.cpp).
help_colour='#2A62C9'

# help_sign PNG N: "X Y", the middle of the N-th help sign (top to bottom,
# then left to right) in the picture PNG.
help_sign() {
  convert "$1" txt:- | awk -v colour="$help_colour" -v wanted="$2" '
    n < wanted && index($0, colour) {
      split($1, at, "[,:]"); x = at[1]; y = at[2]
      for (i = 1; i <= n; i++) if (x - sx[i] < 16 && sx[i] - x < 16 && y - sy[i] < 16) next
      n++; sx[n] = x; sy[n] = y
    }
    END { if (n == wanted) print sx[n], sy[n] + 7 }'
}

# shoot PROGRAM ICON PNG HELP: runs PROGRAM from its own copy, waits for its
# window, rests the pointer on its HELP-th help sign and writes the picture
# of the window, with the tool tip over it, to PNG.
shoot() {
  local program=$1 icon=$2 png=$3 help=$4
  if [ ! -x "$program" ]; then
    echo "screenshots: $program is not built, skipped"
    return
  fi
  local name bin
  name=$(basename "$program")
  bin="$work/$name"
  mkdir -p "$bin/ico"
  cp "$program" "$bin/"
  cp "$(dirname "$program")/ico/$icon.ico" "$bin/ico/" 2>/dev/null || true
  (cd "$work/settings" && exec "$bin/$name") > "$work/$name.out" 2>&1 &
  app=$!
  local id=""
  for _ in $(seq 1 200); do
    id=$(xwininfo -root -tree 2>/dev/null | awk '/Compiled on/ {print $1; exit}')
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "screenshots: no window from $name" >&2; cat "$work/$name.out" >&2; exit 1; }
  sleep 1   # let the window draw itself
  import -window "$id" "$work/plain.png"
  local geometry where
  geometry=$(xwininfo -id "$id" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
                                        /Width:/ {w=$NF} /Height:/ {h=$NF} END {print w "x" h "+" x "+" y}')
  where=$(help_sign "$work/plain.png" "$help")
  if [ -n "$where" ]; then
    read -r hx hy <<< "$where"
    local ox=${geometry#*+}
    xdotool mousemove "$(( ${ox%%+*} + hx ))" "$(( ${geometry##*+} + hy ))"
    sleep 2   # the tool tip shows after the pointer rests
  fi
  import -window root -crop "$geometry" +repage "$png"
  echo "screenshots: $png"
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  app=""
}

# Sample settings: what a studio's staff would have filled in.
mkdir -p "$work/settings"
cat > "$work/settings/uploader.cpl" <<'JSON'
{"app_id":"demo-game","app_version":"1.1","enviorment":"SANDBOX","is_release":false,"path":{"not_first_time_upload":true,"patch_folder":"/home/studio/demo-game/patch-1.1","upload_folder":"/home/studio/demo-game/game-1.1"},"platform":0}
JSON
cat > "$work/settings/patchfilemaker.cpl" <<'JSON'
{"app_id":"demo-game","app_version":"1.0","enviorment":"SANDBOX","path":{"current_ver":"/home/studio/demo-game/game-1.1","patch":"/home/studio/demo-game/patch-1.1","previous_ver":"/home/studio/demo-game/game-1.0"}}
JSON

# The uploader with the tip of "Is Release", the patch maker with that of
# "Previous Version Path".
shoot "$root/build/apps/uploader_cli/SkyharborLauncherFileUploader" uploader_tool "$root/docs/uploader-window.png" 5
shoot "$root/build/apps/patchmaker_cli/SkyharborLauncherPatchFileMaker" patch_file_maker "$root/docs/patchmaker-window.png" 1
