// What a conversion run tells while it runs and when it ends: the
// per-frame progress lines on stdout, and with --stats (also on with -q and
// --size) a summary line on stderr, with the PSNR against the 8-bit
// source. When stderr is a terminal, --stats shows one line there updated
// in place instead of the per-frame lines. It only measures: what is coded
// does not depend on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/command_line.h"
#include "stream/stream_format.h"

namespace qmx {

class RunReport {
 public:
  explicit RunReport(const ConversionRun& run);

  // Before a frame is read: "name : " on stdout, or the live line.
  void frame_started(std::string_view name);
  // After it is coded, on a frame of `pixel_count` pixels; the squared error
  // against the source, when the source was kept.
  void frame_coded(int level, std::size_t payload_length, std::size_t pixel_count,
                   std::optional<std::uint64_t> squared_error);
  // The stream's size and rate, from its header.
  void stream_started(int width, int height, std::int32_t frame_rate);
  // At the end of a successful run: the summary line, with --stats.
  void finish();
  // Whether the live line replaces the per-frame lines.
  bool live() const { return live_; }

 private:
  std::string totals() const;
  double seconds_taken() const;

  bool stats_;
  bool live_;  // the live line on stderr replaces the per-frame lines
  std::chrono::steady_clock::time_point started_;
  std::uint64_t frames_ = 0;
  std::uint64_t stream_bytes_ = kStreamOverheadBytes;
  std::uint64_t raw_bytes_ = 0;
  std::uint64_t pixels_ = 0;
  std::uint64_t squared_error_ = 0;
  double worst_psnr_ = 0;
  bool measured_ = false;  // every frame so far had its error measured
  std::int32_t frame_rate_ = 0;
};

}  // namespace qmx
