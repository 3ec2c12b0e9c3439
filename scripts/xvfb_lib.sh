# Shared by the xvfb demo scripts (sourced, not run).

# Exits with a hint when a tool is missing: need_tools NAME TOOL...
need_tools() {
  local who=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "$who: $tool is missing; run scripts/deps.sh" >&2
      exit 1
    }
  done
}

# Prints the id of the game's window on $DISPLAY once it appears, trying $1 times 0.2 s apart
# (default 50); fails when it does not.
game_window() {
  local tries=${1:-50} window
  for _ in $(seq "$tries"); do
    window=$(xdotool search --name '^Kestrova$' 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && { echo "$window"; return 0; }
    sleep 0.2
  done
  return 1
}
