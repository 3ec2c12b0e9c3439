#!/usr/bin/env bash
# Installs what is missing, builds, and starts the game. Options go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
exec build/apps/kestrova "$@"
