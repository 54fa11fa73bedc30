#!/usr/bin/env bash
# Runs every command of the README's sections "Quality for bytes", "From a
# video", "Watching the result" and "Checking quality" that needs no display,
# as a user would copy them, with the built programs on the PATH: once on a
# short BT.709 video, as phones and cameras make them, and once on a BT.601
# video of the same pictures. Both must give the same colours: every
# quality check of the one within 0.5 dB of the other's. The exact quality
# check must read what --stats reads, and the numbered series piped in by
# `cat` must give the stream of the same files read by prefix.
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

# One second of 16:9 pictures at 30 frames/s (ffmpeg's fractal zoom:
# detail everywhere, so that the tolerance's error averages out alike on
# both videos), as RGB, then coded as a
# camera or phone would (4:2:0, limited range) with each matrix, and
# tagged with it.
ffmpeg -v error -f lavfi -i mandelbrot=size=640x360:rate=30 -t 1 -pix_fmt rgb24 -c:v ffv1 pictures.mkv
ffmpeg -v error -i pictures.mkv -vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p \
  -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv -c:v libx264 -crf 10 bt709.mp4
ffmpeg -v error -i pictures.mkv -vf scale=out_color_matrix=bt601:out_range=tv,format=yuv420p \
  -colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m -color_range tv -c:v libx264 -crf 10 bt601.mp4

commands=$(awk '/^## Quality for bytes/ {on = 1} /^## Checking and unpacking/ {on = 0}
  on && /^    +(mkdir|ffmpeg|bmp2qmx|qmx2bmp|cat|for) / && !/ffplay|mpv/ {sub(/^ +/, ""); print}' "$readme")
count=$(printf '%s\n' "$commands" | grep -c . || true)
[ "$count" -ge 8 ] || { echo "found only $count commands in $readme"; exit 1; }

# The README's exact quality checks of movie.qmx and cropped.qmx.
check_pad=$(grep -m1 -- 'qmx2bmp movie.qmx - .*\]psnr' <<< "$commands")
check_crop=$(grep -m1 -- 'qmx2bmp cropped.qmx - .*\]psnr' <<< "$commands")
[ -n "$check_pad" ] && [ -n "$check_crop" ] || { echo "no exact quality checks in $readme"; exit 1; }

# run_all MATRIX: every command on MATRIX.mp4 as input.mp4, in a folder of
# its own. Each stream made from the video is checked as soon as it is
# made, with the README's check (of the crop where the video was
# cropped); the averages go into MATRIX/averages.
run_all() {
  mkdir "$1"
  cd "$1"
  cp "../$1.mp4" input.mp4
  # The numbered series that the cat commands pipe in: 12 frames, so that
  # the shell's order (0, 1, 10, 11, 2, ...) would differ from theirs.
  ffmpeg -v error -i input.mp4 -frames:v 12 -vf scale=160:90 -pix_fmt bgr24 -start_number 0 ABC_%d.BMP
  ffmpeg -v error -i input.mp4 -frames:v 12 -vf scale=160:90 -pix_fmt bgr24 -start_number 1 frame_%04d.bmp
  while IFS= read -r command; do
    echo "\$ $command"
    output=$(bash -o pipefail -c "$command" 2>&1 < /dev/null) || { echo "$output"; echo "FAILED"; exit 1; }
    printf '%s\n' "$output" | tail -2
    if [[ "$command" =~ (--stdin|frames/f_)\ ([a-z0-9_]+\.qmx)( 0 .*)?$ ]] && [[ "$command" != cat* && "$command" != for* ]]; then
      local stream=${BASH_REMATCH[2]} check=$check_pad
      [[ "$command" == *crop=* ]] && check=$check_crop
      check=${check/qmx2bmp movie.qmx/qmx2bmp $stream}
      check=${check/qmx2bmp cropped.qmx/qmx2bmp $stream}
      average=$(bash -o pipefail -c "$check" 2>&1 | grep -o 'average:[0-9.]*' | cut -d: -f2)
      echo "  $stream: PSNR $average dB"
      echo "$stream $average" >> averages
    fi
  done <<< "$commands"
  cd ..
}
run_all bt709
run_all bt601

# What the commands made: 15 frames of 320 x 240 at 15 frames/s each way,
# a preview, and quality figures.
for stream in movie.qmx cropped.qmx movie_y4m.qmx; do
  info=$(qmx2bmp --info "bt709/$stream")
  grep -q "320 x 240 pixels, 15 frames/s" <<< "$info" || { echo "$stream: $info"; exit 1; }
  grep -q "^15 frames, " <<< "$info" || { echo "$stream: $info"; exit 1; }
done
[ -s bt709/preview.mp4 ]

# The same colours from either matrix, stream by stream.
[ "$(wc -l < bt709/averages)" -ge 5 ] || { echo "only $(wc -l < bt709/averages) streams checked"; exit 1; }
paste -d' ' bt709/averages bt601/averages | awk '{
    printf "%s: PSNR %s dB from the BT.709 video, %s dB from the BT.601 one\n", $1, $2, $4
    if ($2 == "" || $4 == "" || $2 - $4 > 0.5 || $4 - $2 > 0.5) bad = 1
  } END {exit bad}' || { echo "the colours of the BT.709 video differ"; exit 1; }

# The exact check reads what --stats reads, on the stream that the first
# recipe of "From a video" makes.
cd bt709
recipe=$(grep -m1 -- '-c:v bmp -f image2pipe - | bmp2qmx -r15 --stdin movie.qmx$' <<< "$commands")
stats=$(bash -o pipefail -c "${recipe/bmp2qmx /bmp2qmx --stats }" 2>&1 < /dev/null | grep -o 'PSNR [0-9.]*' | cut -d' ' -f2)
exact=$(bash -o pipefail -c "$check_pad" 2>&1 | grep -o 'average:[0-9.]*' | cut -d: -f2)
# Through Y4M the colours are rounded once more: close, not exact.
y4m_check=${check_pad/qmx2bmp movie.qmx - | ffmpeg -f image2pipe -framerate 15 -c:v bmp -i -/qmx2bmp --y4m movie.qmx | ffmpeg -i -}
through_y4m=$(bash -o pipefail -c "$y4m_check" 2>&1 | grep -o 'average:[0-9.]*' | cut -d: -f2)
echo "--stats $stats dB, exact check $exact dB, the same through qmx2bmp --y4m $through_y4m dB"
awk -v a="$stats" -v b="$exact" 'BEGIN {exit !(a - b <= 0.011 && b - a <= 0.011)}' || { echo "not exact"; exit 1; }
awk -v a="$through_y4m" -v b="$exact" 'BEGIN {exit !(a - b < 0.3 && b - a < 0.3)}' || { echo "the Y4M check is far off"; exit 1; }

# The series in number order, as the prefix reads it.
bmp2qmx ABC_ by_prefix.qmx 0 11 > /dev/null
cmp series.qmx by_prefix.qmx
cd ..
echo "all $count README commands ran"
