#!/usr/bin/env bash
# Screenshots of the two windows for the README, made under a private Xvfb
# display (no desktop needed): docs/uploader-window.png and
# docs/patchmaker-window.png. A window whose program is not built is skipped.
# Each program runs from a temporary folder with a sample settings file, so
# the form shows sample values rather than this machine's folders.
# Needs Xvfb, xwininfo (x11-utils) and ImageMagick's import.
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
for tool in Xvfb xwininfo import; do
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
exec 5> "$work/display"
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -noreset 2> "$work/xvfb.err" &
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

# shoot PROGRAM ICON PNG: runs PROGRAM from its own copy, waits for its window
# and writes the window's picture to PNG.
shoot() {
  local program=$1 icon=$2 png=$3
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
  import -window "$id" "$png"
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

shoot "$root/build/apps/uploader_cli/SkyharborLauncherFileUploader" uploader_tool "$root/docs/uploader-window.png"
shoot "$root/build/apps/patchmaker_cli/SkyharborLauncherPatchFileMaker" patch_file_maker "$root/docs/patchmaker-window.png"
