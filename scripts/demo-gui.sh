#!/usr/bin/env bash
# The uploader window against the stand-in launcher service, in one command:
# installs what is missing, builds, makes the sample builds and the patch
# folder of scripts/demo.sh, starts the stand-in on loopback and opens
# SkyharborLauncherFileUploader with its form filled in (a prepared
# uploader.cpl in its working folder): press Start to upload demo-game 1.1
# with its patch folder to SANDBOX and follow the processing to 100 percent.
# The service stops when the window is closed.
#
#   scripts/demo-gui.sh [--dev]     (--dev is passed on to the window)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ -z "${DISPLAY:-}" ]; then
  echo "demo-gui: no display (DISPLAY is not set); scripts/screenshots.sh shows the window under Xvfb" >&2
  exit 1
fi

bash scripts/install-deps.sh
bash scripts/build.sh

demo="$root/build/demo-gui"
rm -rf "$demo"
mkdir -p "$demo/bin/ico" "$demo/data" "$demo/work"

# The window, its icon and the archiver together, so that the work folders it
# makes beside itself stay inside the demo.
cp build/apps/uploader_cli/SkyharborLauncherFileUploader build/apps/patchmaker_cli/sbflPtc \
   build/tools/bz/bz.exe "$demo/bin/"
cp build/apps/uploader_cli/ico/uploader_tool.ico "$demo/bin/ico/"

source scripts/demo-common.sh
demo_make_samples
demo_start_standin

demo_make_patch SANDBOX

# The window reads uploader.cpl from its current folder.
cat > "$demo/work/uploader.cpl" <<JSON
{"app_id":"demo-game","app_version":"1.1","enviorment":"SANDBOX","is_release":false,"path":{"not_first_time_upload":true,"patch_folder":"$demo/patch-1.1","upload_folder":"$cur"},"platform":0}
JSON

echo
echo "== SkyharborLauncherFileUploader: press Start, close the window to end the demo"
(cd "$demo/work" && "$demo/bin/SkyharborLauncherFileUploader" "$@")

echo
echo "== The stand-in stored the upload in $demo/storage:"
(cd "$demo/storage" 2>/dev/null && find . -type f -printf '%P  %s bytes\n' | sort) || echo "(nothing was uploaded)"
echo "Requests it received: $demo/requests.jsonl"
