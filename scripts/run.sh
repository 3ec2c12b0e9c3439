#!/usr/bin/env bash
# Installs what is missing, builds the game (only what it needs), and starts it. Options go to
# the program; relative paths in them are taken from the folder this was started in.
set -euo pipefail
caller=$PWD
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
if [ ! -f "$root/build/build.ninja" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$root/build" --parallel "$(nproc)" --target kestrova
cd "$caller"
exec "$root/build/apps/kestrova" "$@"
