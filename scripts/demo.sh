#!/usr/bin/env bash
# The main job on a built-in default: installs what is missing, builds, then
# publishes a patch of a small sample game to the stand-in launcher service on
# loopback:
#   1. two versions of a sample game are generated under build/demo/;
#   2. launcher-standin starts with a scenario in which version 1.0 of
#      "demo-game" is released (its file list is computed from the 1.0 folder);
#   3. sbflPtc validates the 1.0 folder against that list and writes the patch
#      folder for 1.1;
#   4. sbflupl describes, packs and uploads 1.1 with that patch folder and
#      follows the service's processing to 100 percent;
#   5. the script shows where the stand-in stored the upload.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
bash scripts/build.sh

demo="$root/build/demo"
rm -rf "$demo"
mkdir -p "$demo/bin" "$demo/data"

# Programs are copied together so that the work folders they create beside
# themselves, and the archiver the uploader starts, stay inside the demo.
cp build/apps/patchmaker_cli/sbflPtc build/apps/uploader_cli/sbflupl \
   build/tools/bz/bz.exe "$demo/bin/"

echo "== Sample builds: $demo/game-1.0 and $demo/game-1.1"
prev="$demo/game-1.0"
cur="$demo/game-1.1"
mkdir -p "$prev/bin" "$prev/data/levels" "$prev/config"
head -c 3145728 /dev/urandom > "$prev/bin/game.exe"
head -c 1048576 /dev/urandom > "$prev/data/levels/level1.pak"
printf 'Sample game, version 1.0\n' > "$prev/readme.txt"
: > "$prev/config/empty.cfg"
cp -a "$prev/." "$cur/"
# 1.1: a patched executable, a new level, a new readme.
printf 'patched code' | dd of="$cur/bin/game.exe" bs=1 seek=100000 conv=notrunc status=none
printf 'more patched code' | dd of="$cur/bin/game.exe" bs=1 seek=2000000 conv=notrunc status=none
head -c 524288 /dev/urandom > "$cur/data/levels/level2.pak"
printf 'Sample game, version 1.1\n' > "$cur/readme.txt"

cat > "$demo/scenario.json" <<'JSON'
{
  "applications": {
    "demo-game": {
      "commandline": "-windowed",
      "versions": [{"version": "1.0", "release": 1}],
      "builds": {"1.0": {"folder": "game-1.0"}}
    }
  },
  "processing": {"percents": [50, 100], "message": "Processing the uploaded build"}
}
JSON

echo "== Starting the stand-in launcher service"
# The default hosts (api.launcher.localhost:8443, upload.launcher.localhost:8443)
# reach port 8443 on loopback; when that port is taken the service picks one.
port=8443
if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then port=0; fi
build/tools/launcher-standin/launcher-standin --port "$port" \
  --scenario "$demo/scenario.json" --storage "$demo/storage" \
  --record "$demo/requests.jsonl" > "$demo/standin.out" 2> "$demo/standin.err" &
standin=$!
trap 'kill "$standin" 2>/dev/null || true; wait "$standin" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q '^listening on' "$demo/standin.out" 2>/dev/null && break
  sleep 0.1
done
grep '^listening on' "$demo/standin.out" || { cat "$demo/standin.err"; exit 1; }
port=$(sed -n 's/^listening on https:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$demo/standin.out")

export LAUNCHER_API_HOST="api.launcher.localhost:$port"
export LAUNCHER_UPLOAD_HOST="upload.launcher.localhost:$port"
export LAUNCHER_CA_FILE="$root/build/tools/launcher-standin/certs/ca.pem"
export XDG_DATA_HOME="$demo/data"   # the daily log file goes here

echo
echo "== sbflPtc: patch folder for 1.1 against the released 1.0"
mkdir -p "$demo/patch-1.1"
"$demo/bin/sbflPtc" -runbatch -e=LIVE -appid=demo-game -v=1.0 \
  -prePath="$prev" -nextPath="$cur" -patchPath="$demo/patch-1.1"
echo "-- patch folder:"
(cd "$demo/patch-1.1" && find . -type f -printf '%P  %s bytes\n' | sort)

echo
echo "== sbflupl: upload 1.1 with its patch folder"
"$demo/bin/sbflupl" -runbatch -e=LIVE -appid=demo-game -v=1.1 -p=W \
  --filepath="$cur" --filepatchpath="$demo/patch-1.1" --notfirstupload

echo
echo "== The stand-in stored the upload in $demo/storage:"
(cd "$demo/storage" && find . -type f -printf '%P  %s bytes\n' | sort)
echo "Requests it received: $demo/requests.jsonl"
