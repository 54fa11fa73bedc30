# Sourced by the thread benchmarks: the clips they run by default, into
# the array `clips`: coffee_pan, motorcycle_grain and slideshow of
# /work/clips, and a long clip of LONG_FRAMES (default 1800) sample photo
# frames, made once in LONG_DIR by make_samples as LONG_DIR/long_N.BMP.
#   default_clips BUILD_DIR
default_clips() {
  local build=$1 frames=${LONG_FRAMES:-1800}
  for c in coffee_pan motorcycle_grain slideshow; do clips+=("/work/clips/$c/${c}_"); done
  if [ ! -f "$LONG_DIR/long_$((frames - 1)).BMP" ]; then
    cmake --build "$build" --target make_samples >/dev/null
    mkdir -p "$LONG_DIR"
    "$build/make_samples" "$LONG_DIR" --frames "$frames" --kind photo >/dev/null
    rm -f "$LONG_DIR"/pal_*.BMP
    for ((i = 0; i < frames; i++)); do mv "$LONG_DIR/rgb_$i.BMP" "$LONG_DIR/long_$i.BMP"; done
  fi
  clips+=("$LONG_DIR/long_")
}
