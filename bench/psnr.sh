# shellcheck shell=bash
# Sourced by the quality scripts. stream_psnr QMX2BMP STREAM PREFIX: prints
# "average worst frames" for a stream against the 24-bit BMP series PREFIX0.BMP,
# PREFIX1.BMP, ...: the PSNR of the mean squared error over all frames, the
# worst frame's PSNR, and how many frames were compared. Both sides are
# compared in planar RGB (format=gbrp), as the player's frames widened to
# 8 bits against the source; ffmpeg's "average" is the PSNR of the mean MSE
# and its "min" that of the largest.
stream_psnr() {
  local stats
  stats=$(mktemp)
  "$1" "$2" - |
    ffmpeg -nostats -f image2pipe -c:v bmp -i - -start_number 0 -i "${3}%d.BMP" \
      -lavfi "[0:v]format=gbrp[coded];[1:v]format=gbrp[source];[coded][source]psnr=stats_file=$stats" \
      -f null - 2>&1 | grep -o 'average:[^ ]* min:[^ ]*' | sed 's/average://; s/min://' | tr '\n' ' '
  wc -l < "$stats"
  rm -f "$stats"
}

# stream_ssim QMX2BMP STREAM PREFIX: prints the SSIM of a stream against the
# same series, from ffmpeg's ssim filter on both sides in planar RGB (its
# "All": the mean over the frames and the three components).
stream_ssim() {
  "$1" "$2" - |
    ffmpeg -nostats -f image2pipe -c:v bmp -i - -start_number 0 -i "${3}%d.BMP" \
      -lavfi "[0:v]format=gbrp[coded];[1:v]format=gbrp[source];[coded][source]ssim" \
      -f null - 2>&1 | sed -n 's/.*SSIM .* All:\([0-9.]*\).*/\1/p'
}
