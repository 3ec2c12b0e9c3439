#!/usr/bin/env bash
# Two real kestrova windows, each on a virtual X display, meet in a private room on a kestrova-server
# on loopback: the first clicks "Private" and "CREATE CODE", the second "Private", "Join with a
# code", types the code the first one's log names and clicks "JOIN"; the first clicks "START",
# and both seats play themselves for a while. Both windows keep screenshots. Stops by itself.
#
#   scripts/xvfb_online_demo.sh [output folder]     (default build/xvfb-online-demo)
#   BUILD_DIR=build-x PLAY_SECONDS=60 scripts/xvfb_online_demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# Each window has a virtual display of its own, so that clicks never land on the other one.
run() {
  local bin=$1 server=$2 out=$3 play=$4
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
      --width 720 --height 1280 --autoplay --screenshot-dir "$out/$who/frames" \
      --screenshot-period 4 --quit-after $((play + 40)) --log-level info \
      >"$out/$who/game.log" 2>&1 &
    pids+=($!)
    i=$((i + 1))
  done
  for i in 0 1; do
    local w=""
    for _ in $(seq 100); do
      w=$(DISPLAY=${displays[$i]} xdotool search --name '^Kestrova$' 2>/dev/null | head -n1 || true)
      [ -n "$w" ] && break
      sleep 0.2
    done
    [ -n "$w" ] || { echo "xvfb_online_demo: window $i did not appear" >&2; return 1; }
    windows+=("$w")
  done
  # A 720 x 1280 window shows the design 1:1: x from the left, y from the top.
  click() {
    DISPLAY=${displays[$1]} xdotool mousemove --window "${windows[$1]}" "$2" "$3" click 1
    sleep "${4:-0.8}"
  }
  sleep 2                # the login screens
  click 0 360 925 0.2    # Play as guest
  click 1 360 925        # Play as guest
  sleep 4                # sign-in, the room service, the menu
  click 0 585 715        # Private
  click 0 360 940 2      # CREATE CODE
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
  sleep "$play"
  wait "${pids[@]}" || true
  kill "$server_pid" "${xservers[@]}" 2>/dev/null || true
}

out=${1:-build/xvfb-online-demo}
build_dir=${BUILD_DIR:-build}
play_seconds=${PLAY_SECONDS:-45}
bin=$build_dir/apps/kestrova
server=$build_dir/apps/kestrova-server
[ -x "$bin" ] && [ -x "$server" ] || scripts/build.sh "$build_dir"
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || {
    echo "xvfb_online_demo: $tool is missing; run scripts/deps.sh" >&2
    exit 1
  }
done
rm -rf "$out"
mkdir -p "$out"
# A secret of this run only, shared by the server and both games.
SECRET=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
export SECRET
printf 'token_secret = %s\n' "$SECRET" >"$out/server.conf"

run "$bin" "$server" "$out" "$play_seconds"

for who in host guest; do
  echo "xvfb_online_demo: $(ls "$out/$who/frames" | wc -l) screenshots in $out/$who/frames"
done
