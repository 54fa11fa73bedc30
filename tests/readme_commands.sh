#!/usr/bin/env bash
# Runs every command of the README's sections "Quality for bytes", "From a
# video", "Watching the result" and "Checking quality" that needs no display,
# as a user would copy them, on a short test video, with the built programs
# on the PATH.
#   readme_commands.sh README.md BIN_DIR
set -euo pipefail
readme=$(realpath "$1")
export PATH="$(realpath "$2"):$PATH"
if ! command -v ffmpeg >/dev/null; then
  echo "ffmpeg is not installed (Debian: ffmpeg)"
  [ -n "${CI:-}" ] && exit 1
  exit 77  # skipped
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A 2-second 16:9 video at 30 frames/s, as a camera or phone would give.
ffmpeg -v error -f lavfi -i testsrc2=size=640x360:rate=30 -t 2 -pix_fmt yuv420p input.mp4

commands=$(awk '/^## Quality for bytes/ {on = 1} /^## Checking and unpacking/ {on = 0}
  on && /^    +(mkdir|ffmpeg|bmp2qmx|qmx2bmp) / && !/ffplay|mpv/ {sub(/^ +/, ""); print}' "$readme")
count=$(printf '%s\n' "$commands" | grep -c . || true)
[ "$count" -ge 5 ] || { echo "found only $count commands in $readme"; exit 1; }
while IFS= read -r command; do
  echo "\$ $command"
  output=$(bash -o pipefail -c "$command" 2>&1 < /dev/null) || { echo "$output"; echo "FAILED"; exit 1; }
  printf '%s\n' "$output" | tail -2
done <<< "$commands"

# What the commands made: 30 frames of 320 x 240 at 15 frames/s each way,
# a preview, and quality figures.
for stream in movie.qmx cropped.qmx movie_bmp.qmx; do
  info=$(qmx2bmp --info "$stream")
  grep -q "320 x 240 pixels, 15 frames/s" <<< "$info" || { echo "$stream: $info"; exit 1; }
  grep -q "^30 frames, " <<< "$info" || { echo "$stream: $info"; exit 1; }
done
[ -s preview.mp4 ]
echo "all $count README commands ran"
