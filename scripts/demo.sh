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

source scripts/demo-common.sh
demo_make_samples
demo_start_standin

demo_make_patch LIVE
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
