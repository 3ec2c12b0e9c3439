#!/usr/bin/env bash
# Plays the real kestrova window on a virtual X display: signs in as a guest on the login
# screen, clicks "Screenshot" and "Play offline" in the menu, picks the two-player table, lets
# the local seat play itself for a while, and keeps the window's screenshots. Stops by itself
# (the game quits after --quit-after, and a timeout guards the whole run).
#
#   scripts/xvfb_demo.sh [output folder]     (default build/xvfb-demo)
#   BUILD_DIR=build-x PLAY_SECONDS=30 scripts/xvfb_demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/xvfb_lib.sh

# Runs inside the virtual display: the game, and the clicks into its window.
inner() {
  local bin=$1 out=$2 play=$3
  "$bin" --data-dir "$out/data" --width 720 --height 1280 --seed 7 --autoplay \
    --screenshot-dir "$out/frames" --screenshot-period 3 --quit-after $((play + 15)) \
    --log-level info >"$out/game.log" 2>&1 &
  local game=$! window
  window=$(game_window) || {
    echo "xvfb_demo: the game window did not appear" >&2
    kill "$game" 2>/dev/null || true
    return 1
  }
  # A 720 x 1280 window shows the design 1:1: x from the left, y from the top.
  click() {
    xdotool mousemove --window "$window" "$1" "$2" click 1
    sleep "${3:-0.6}"
  }
  sleep 2               # start-up: the login screen
  click 360 925 2       # Play as guest: sign-in and the first menu frames
  click 125 1100 1      # Screenshot: TestScreenshot.png in the data folder
  click 360 830 1       # Play offline
  click 360 470 1       # the two-player table
  sleep "$play"         # the local seat plays itself
  wait "$game" || true
}

if [ "${1:-}" = "--inner" ]; then
  shift
  inner "$@"
  exit $?
fi

out=${1:-build/xvfb-demo}
build_dir=${BUILD_DIR:-build}
play_seconds=${PLAY_SECONDS:-45}
bin=$build_dir/apps/kestrova
[ -x "$bin" ] || scripts/build.sh "$build_dir"
need_tools xvfb_demo xvfb-run xdotool
rm -rf "$out"
mkdir -p "$out/data" "$out/frames"

timeout $((play_seconds + 60)) xvfb-run -a -s "-screen 0 720x1280x24" \
  "$0" --inner "$bin" "$out" "$play_seconds"

echo "xvfb_demo: $(ls "$out/frames" | wc -l) screenshots in $out/frames"
if [ -f "$out/data/TestScreenshot.png" ]; then
  echo "xvfb_demo: the menu's own screenshot is $out/data/TestScreenshot.png"
fi
