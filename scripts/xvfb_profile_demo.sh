#!/usr/bin/env bash
# The profile window in the real kestrova window on a virtual X display: signs in as a guest on
# the login screen, clicks the own picture in the menu, the gallery choice, the first picture of
# a folder holding one of the project's screenshots, and Save; then starts the game again on the
# same data folder, where the menu wears that picture from the stored record. Keeps both runs'
# screenshots. Stops by itself.
#
#   scripts/xvfb_profile_demo.sh [output folder]     (default build/xvfb-profile)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/xvfb_lib.sh

inner() {
  local bin=$1 out=$2
  "$bin" --data-dir "$out/data" --width 720 --height 1280 --seed 7 --pictures "$out/pictures" \
    --screenshot-dir "$out/frames" --screenshot-period 1 --quit-after 14 \
    --log-level info >"$out/game.log" 2>&1 &
  local game=$! window
  window=$(game_window) || {
    echo "xvfb_profile_demo: the game window did not appear" >&2
    kill "$game" 2>/dev/null || true
    return 1
  }
  # A 720 x 1280 window shows the design 1:1: x from the left, y from the top.
  click() {
    xdotool mousemove --window "$window" "$1" "$2" click 1
    sleep 1.5
  }
  sleep 2
  click 360 925   # Play as guest on the login screen
  click 95 85     # the own picture in the player panel: the profile window
  click 573 679   # the last choice: the picture chooser
  click 111 325   # its first picture
  click 360 1000  # Save
  wait "$game" || true
  # Again on the same data folder: it signs in by itself, and the picture comes back from the
  # record.
  "$bin" --data-dir "$out/data" --width 720 --height 1280 --screenshot-dir "$out/frames-again" \
    --screenshot-period 1 --quit-after 3 >"$out/game-again.log" 2>&1 || true
}

if [ "${1:-}" = "--inner" ]; then
  shift
  inner "$@"
  exit $?
fi

out=${1:-build/xvfb-profile}
build_dir=${BUILD_DIR:-build}
bin=$build_dir/apps/kestrova
[ -x "$bin" ] || scripts/build.sh "$build_dir"
need_tools xvfb_profile_demo xvfb-run xdotool
rm -rf "$out"
mkdir -p "$out/data" "$out/frames" "$out/frames-again" "$out/pictures"
cp docs/screenshots/match.png "$out/pictures/a-match.png"

timeout 90 xvfb-run -a -s "-screen 0 720x1280x24" "$0" --inner "$bin" "$out"
echo "xvfb_profile_demo: screenshots in $out/frames (the window) and $out/frames-again (restart)"
