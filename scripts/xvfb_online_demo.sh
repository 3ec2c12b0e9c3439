#!/usr/bin/env bash
# Two real kestrova windows, each on a virtual X display, meet in a private room on a kestrova-server
# on loopback: both tap "Play as guest"; the first clicks "Private" and "CREATE CODE", the second
# "Private", "Join with a code", types the code the first one's log names and clicks "JOIN"; the
# first clicks "START", and both seats play themselves to the results window. Both windows keep
# screenshots. It fails unless both windows end the match with the same finish order. Stops by
# itself.
#
#   scripts/xvfb_online_demo.sh [output folder]     (default build/xvfb-online-demo)
#   BUILD_DIR=build-x SPEED=10 PLAY_SECONDS=120 scripts/xvfb_online_demo.sh
#
# SPEED: game seconds per real second during the match (default 1); PLAY_SECONDS: how long the
# match may take in real time (default 600).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/xvfb_lib.sh

# Waits up to $3 seconds for the pattern $2 in the file $1.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "xvfb_online_demo: no '$2' in $1 after $3 s" >&2
  return 1
}

# Each window has a virtual display of its own, so that clicks never land on the other one.
run() {
  local bin=$1 server=$2 out=$3 play=$4 speed=$5
  "$server" --listen 127.0.0.1:0 --config "$out/server.conf" >"$out/server.log" 2>&1 &
  local server_pid=$!
  local port=""
  for _ in $(seq 50); do
    port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$out/server.log" | grep -o '[0-9]*$' || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "xvfb_online_demo: the server did not start" >&2; return 1; }

  local displays=() xservers=() pids=() windows=()
  for who in host guest; do
    Xvfb -displayfd 3 -screen 0 720x1280x24 -nolisten tcp 3>"$out/$who.display" 2>/dev/null &
    xservers+=($!)
  done
  for who in host guest; do
    for _ in $(seq 50); do
      [ -s "$out/$who.display" ] && break
      sleep 0.1
    done
    displays+=(":$(cat "$out/$who.display")")
  done
  local i=0
  for who in host guest; do
    mkdir -p "$out/$who/frames"
    printf 'token_secret = %s\n' "$SECRET" >"$out/$who/kestrova.conf"
    DISPLAY=${displays[$i]} "$bin" --data-dir "$out/$who" --server "ws://127.0.0.1:$port" \
      --width 720 --height 1280 --autoplay --speed "$speed" --screenshot-dir "$out/$who/frames" \
      --screenshot-period 4 --quit-after $((play + 60)) --log-level info \
      >"$out/$who/game.log" 2>&1 &
    pids+=($!)
    i=$((i + 1))
  done
  for i in 0 1; do
    local w
    w=$(DISPLAY=${displays[$i]} game_window 100) ||
      { echo "xvfb_online_demo: window $i did not appear" >&2; return 1; }
    windows+=("$w")
  done
  # A 720 x 1280 window shows the design 1:1: x from the left, y from the top.
  click() {
    DISPLAY=${displays[$1]} xdotool mousemove --window "${windows[$1]}" "$2" "$3" click 1
    sleep "${4:-0.8}"
  }
  sleep 2                # the login screens' first frames
  click 0 360 925 0.2    # Play as guest
  click 1 360 925        # Play as guest
  for who in host guest; do
    wait_for "$out/$who/game.log" "on the master server and in the lobby" 30 || return 1
  done
  sleep 1                # the menu's first frames
  click 0 585 715        # Private
  click 0 360 940        # CREATE CODE
  wait_for "$out/host/game.log" "creating private room [0-9]" 20 || return 1
  sleep 1                # the code on the screen
  local code
  code=$(grep -o 'creating private room [0-9]*' "$out/host/game.log" | tail -n1 | grep -o '[0-9]*$' || true)
  [ -n "$code" ] || { echo "xvfb_online_demo: the host made no room" >&2; return 1; }
  echo "xvfb_online_demo: private room $code"
  click 1 585 715        # Private
  click 1 360 1070       # Join with a code
  click 1 360 610        # the code field
  DISPLAY=${displays[1]} xdotool type --window "${windows[1]}" --delay 120 "$code"
  sleep 0.5
  click 1 230 810 3      # JOIN
  click 0 210 1040       # START
  local status=0
  for who in host guest; do
    wait_for "$out/$who/game.log" "match over: finish order" "$play" || status=1
  done
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  kill "$server_pid" "${xservers[@]}" 2>/dev/null || true
  wait "$server_pid" "${xservers[@]}" 2>/dev/null || true
  [ "$status" -eq 0 ] || return 1
  local host_order guest_order
  host_order=$(grep -o 'match over: finish order .*' "$out/host/game.log" | head -n1)
  guest_order=$(grep -o 'match over: finish order .*' "$out/guest/game.log" | head -n1)
  echo "xvfb_online_demo: host  $host_order"
  echo "xvfb_online_demo: guest $guest_order"
  [ "$host_order" = "$guest_order" ] || {
    echo "xvfb_online_demo: the two windows ended the match differently" >&2
    return 1
  }
}

out=${1:-build/xvfb-online-demo}
build_dir=${BUILD_DIR:-build}
play_seconds=${PLAY_SECONDS:-600}
speed=${SPEED:-1}
bin=$build_dir/apps/kestrova
server=$build_dir/apps/kestrova-server
[ -x "$bin" ] && [ -x "$server" ] || scripts/build.sh "$build_dir"
need_tools xvfb_online_demo Xvfb xdotool
rm -rf "$out"
mkdir -p "$out"
# A secret of this run only, shared by the server and both games.
SECRET=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
export SECRET
printf 'token_secret = %s\n' "$SECRET" >"$out/server.conf"

status=0
run "$bin" "$server" "$out" "$play_seconds" "$speed" || status=1

for who in host guest; do
  echo "xvfb_online_demo: $(ls "$out/$who/frames" | wc -l) screenshots in $out/$who/frames"
done
exit "$status"
