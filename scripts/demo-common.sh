# Sourced by the demo scripts (scripts/demo.sh, scripts/demo-gui.sh): the two
# sample builds of "demo-game", the stand-in's scenario in which version 1.0
# is released, and starting the stand-in launcher service on loopback.
# Expects $root (the source folder) and $demo (the demo's own folder).

# Writes $demo/game-1.0, $demo/game-1.1 and $demo/scenario.json; sets $prev
# and $cur to the two builds.
demo_make_samples() {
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
}

# Starts launcher-standin with $demo/scenario.json, stops it when the script
# exits, and points the programs at it (hosts, CA, a private data folder for
# the daily log).
demo_start_standin() {
  echo "== Starting the stand-in launcher service"
  # The default hosts (api.launcher.localhost:8443, upload.launcher.localhost:8443)
  # reach port 8443 on loopback; when that port is taken the service picks one.
  local port=8443
  if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then port=0; fi
  "$root/build/tools/launcher-standin/launcher-standin" --port "$port" \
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
}

# demo_make_patch ENVIRONMENT: runs $demo/bin/sbflPtc against the stand-in to
# write $demo/patch-1.1, the patch folder of 1.1 against the released 1.0.
demo_make_patch() {
  echo
  echo "== sbflPtc: patch folder for 1.1 against the released 1.0"
  mkdir -p "$demo/patch-1.1"
  "$demo/bin/sbflPtc" -runbatch -e="$1" -appid=demo-game -v=1.0 \
    -prePath="$prev" -nextPath="$cur" -patchPath="$demo/patch-1.1"
}
