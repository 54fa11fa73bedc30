// What a conversion run tells while it runs and when it ends: the
// per-frame progress lines on stdout, and with --stats (also on with -q and
// --size) a summary line on stderr, with the PSNR against the 8-bit
// source. When stderr is a terminal, --stats shows one line there updated
// in place instead of the per-frame lines, fitted to the terminal's width.
// It only measures: what is coded does not depend on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driver/conversion_run.h"
#include "stream/stream_format.h"

namespace qmx {

// One field of the live line, after the frame's name.
struct LiveField {
  std::string text;
  int keep = 0;  // of the fields that do not fit, the lowest goes first
};

// The live line "name : field, field, ..." in at most `width` bytes (a
// byte takes at most one column, whatever the console's encoding). While
// it is too long the field of the lowest `keep` is dropped; when the
// fields left all have a keep above `name_keep`, the name first gives up
// its front (the folders, where the frame's own name is at the end),
// down to a short tail marked "...". A name that still does not fit alone
// is cut to its tail.
std::string fit_live_line(std::string_view name, std::span<const LiveField> fields, int name_keep,
                          std::size_t width);

// The console's width in columns: the terminal's own when it tells one
// (above 0), else the COLUMNS variable when it holds a plain number above
// 0, else 80.
int console_columns(int terminal_columns, const char* columns_variable);

// "0:42 left", "12:05 left", "1:02:03 left": whole seconds, rounded.
std::string time_left_text(double seconds);

class RunConsole {
 public:
  explicit RunConsole(const ConversionRun& run);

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
  std::string live_line(std::string_view name) const;
  double seconds_taken() const;

  bool stats_;
  bool live_;  // the live line on stderr replaces the per-frame lines
  std::chrono::steady_clock::time_point started_;
  // The frames of a file series, which the time left is reckoned on; none
  // for standard input.
  std::optional<std::uint64_t> series_frames_;
  std::optional<std::chrono::steady_clock::time_point> first_frame_started_;
  std::uint64_t frames_ = 0;
  std::uint64_t stream_bytes_ = 0;  // as written so far
  std::uint64_t raw_bytes_ = 0;
  std::uint64_t pixels_ = 0;
  std::uint64_t squared_error_ = 0;
  double worst_psnr_ = 0;
  bool measured_ = false;  // every frame so far had its error measured
  std::int32_t frame_rate_ = 0;
};

}  // namespace qmx
