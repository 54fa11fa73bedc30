/*
 * Counts frames, bytes, pixels and squared error while a conversion runs, and turns them into
 * progress text and a closing summary. frame_started opens a frame's line and frame_coded
 * completes it, so the two are called in pairs; on the live line the totals show the frames coded
 * before the named one. stream_started supplies the picture size and rate that the raw share and
 * the seconds of video are reckoned from.
 */
#include "driver/run_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "coder/picture_measure.h"
#include "stream/stream_format.h"
#include "common/console.h"
#include "common/formatted.h"
#include "driver/quality_messages.h"

namespace qmx {

RunReport::RunReport(const ConversionRun& run)
    : stats_(run.stats), live_(run.stats && ::isatty(STDERR_FILENO) == 1), started_(run.started) {}

void RunReport::frame_started(std::string_view name) {
  if (live_)
    show_status_line(std::string(name) + " : " + totals());
  else
    write_stdout(std::string(name) + " : ");
}

void RunReport::stream_started(int width, int height, std::int32_t frame_rate) {
  // Two bytes a pixel for one frame, so 320 x 240 gives 153600; widened before multiplying so the
  // product is not formed in int.
  raw_bytes_ = std::uint64_t{2} * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  // The player reads the low 16 bits of the rate, as the header holds it.
  frame_rate_ = frame_rate & 0xFFFF;
}

void RunReport::frame_coded(int level, std::size_t payload_length, std::size_t pixel_count,
                            std::optional<std::uint64_t> squared_error) {
  if (!live_) {
    // Rounded down, and of the payload alone: 50000 bytes for 76800 pixels is 32%. pixel_count
    // must not be 0.
    const std::size_t percent = payload_length * 100 / (pixel_count * 2);
    write_stdout("level " + std::to_string(level) + " : " + std::to_string(percent) + "%\n");
  }
  // Must come before the increment: only the first frame can turn this on, and one frame without
  // an error turns it off for the rest of the run.
  measured_ = squared_error.has_value() && (frames_ == 0 || measured_);
  ++frames_;
  stream_bytes_ += frame_record_bytes(payload_length);
  pixels_ += pixel_count;
  if (squared_error) {
    squared_error_ += *squared_error;
    const double psnr = psnr_of(*squared_error, pixel_count);
    // frames_ is already incremented, so 1 means the first frame, which replaces the initial 0
    // that min would otherwise keep.
    worst_psnr_ = frames_ == 1 ? psnr : std::min(worst_psnr_, psnr);
  }
}

double RunReport::seconds_taken() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

// Frames, seconds of video, frames/s, bytes and PSNR so far.
std::string RunReport::totals() const {
  const double seconds = seconds_taken();
  // The rate is 0 until stream_started, and also when its low 16 bits are 0, as for 65536; the
  // video time then shows as 0.0.
  std::string line = formatted("%llu frames, %.1f s of video, %.1f frames/s, %llu bytes",
                                     static_cast<unsigned long long>(frames_),
                                     frame_rate_ > 0 ? static_cast<double>(frames_) / frame_rate_ : 0.0,
                                     seconds > 0 ? static_cast<double>(frames_) / seconds : 0.0,
                                     static_cast<unsigned long long>(stream_bytes_));
  if (measured_) line += formatted(", PSNR %.2f dB", psnr_of(squared_error_, pixels_));
  return line;
}

void RunReport::finish() {
  if (!stats_) return;
  const double seconds = seconds_taken();
  // Zero when no frame was coded, hence the guard on the percentage below.
  const std::uint64_t raw = raw_bytes_ * frames_;
  std::string line = formatted(
      "stats: %llu frames, %llu bytes (%.2f%% of raw), %.2f s of video at %d frames/s, %.2f s taken "
      "(%.1f frames/s)",
      static_cast<unsigned long long>(frames_), static_cast<unsigned long long>(stream_bytes_),
      raw > 0 ? 100.0 * static_cast<double>(stream_bytes_) / static_cast<double>(raw) : 0.0,
      frame_rate_ > 0 ? static_cast<double>(frames_) / frame_rate_ : 0.0, frame_rate_, seconds,
      seconds > 0 ? static_cast<double>(frames_) / seconds : 0.0);
  // The overall figure comes from the summed error over all pixels, not from averaging the frames'
  // PSNRs.
  if (measured_)
    line += formatted(", PSNR %.2f dB overall, %.2f dB worst frame", psnr_of(squared_error_, pixels_),
                            worst_psnr_);
  write_stderr(line + "\n");
}

}  // namespace qmx
