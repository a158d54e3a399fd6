#!/usr/bin/env bash
# Installs what is missing and builds; later steps of the demo run the tools
# against the stand-in launcher service on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
echo "Built into build/."
