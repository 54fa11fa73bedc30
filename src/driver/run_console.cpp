#include "driver/run_console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "coder/picture_measure.h"
#include "stream/stream_format.h"
#include "common/console.h"
#include "common/formatted.h"
#include "driver/frame_series.h"
#include "driver/quality_messages.h"

namespace qmx {
namespace {

// How long the live line's fields stay as the terminal narrows: the
// seconds of video and the rate follow from the frames and time, and the
// frame's own name already tells how far the run is; the PSNR and the
// time left are what a waiting user looks at.
constexpr int kKeepVideoSeconds = 1;
constexpr int kKeepRate = 2;
constexpr int kKeepFrames = 3;
constexpr int kKeepBytes = 4;
constexpr int kKeepNameFolders = 5;
constexpr int kKeepPsnr = 6;
constexpr int kKeepTimeLeft = 7;

// The shortest tail a name is cut to while fields are still shown.
constexpr std::size_t kShortName = 16;
constexpr std::string_view kCut = "...";

// The last bytes of `name`, at most `length` of them, marked with kCut
// when cut. A cut does not start inside a UTF-8 sequence.
std::string tail_of(std::string_view name, std::size_t length) {
  if (name.size() <= length) return std::string(name);
  if (length <= kCut.size()) return std::string(kCut.substr(0, length));
  std::size_t from = name.size() - (length - kCut.size());
  while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;
  return std::string(kCut) + std::string(name.substr(from));
}

// The terminal's columns, or 0 when standard error is no terminal or does
// not tell.
int terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

std::string fit_live_line(std::string_view name, std::span<const LiveField> fields, int name_keep,
                          std::size_t width) {
  std::vector<bool> shown(fields.size(), true);
  // The line with the fields still shown; with `cut_name`, the name cut to
  // the room they leave, though not below kShortName.
  const auto line = [&](bool cut_name) {
    std::string rest;
    std::string_view separator = " : ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!shown[i]) continue;
      (rest += separator) += fields[i].text;
      separator = ", ";
    }
    if (!cut_name) return std::string(name) + rest;
    return tail_of(name, std::max(width > rest.size() ? width - rest.size() : 0, kShortName)) + rest;
  };
  std::vector<std::size_t> order(fields.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return fields[a].keep < fields[b].keep; });
  for (const std::size_t i : order) {
    // The name's front goes before any field that is kept longer.
    std::string text = line(fields[i].keep > name_keep);
    if (text.size() <= width) return text;
    shown[i] = false;
  }
  return tail_of(name, width);
}

int console_columns(int terminal_columns, const char* columns_variable) {
  if (terminal_columns > 0) return terminal_columns;
  if (columns_variable != nullptr) {
    const std::string_view text(columns_variable);
    int value = 0;
    bool plain = !text.empty() && text.size() <= 6;
    for (const char c : text) {
      if (c < '0' || c > '9') plain = false;
      if (plain) value = value * 10 + (c - '0');
    }
    if (plain && value > 0) return value;
  }
  return 80;
}

std::string time_left_text(double seconds) {
  // A year is as far as an estimate means anything.
  const long long whole = std::llround(std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, 366.0 * 24 * 3600));
  if (whole < 3600) return formatted("%lld:%02lld left", whole / 60, whole % 60);
  return formatted("%lld:%02lld:%02lld left", whole / 3600, whole / 60 % 60, whole % 60);
}

RunConsole::RunConsole(const ConversionRun& run)
    : stats_(run.stats),
      live_(run.stats && ::isatty(STDERR_FILENO) == 1),
      started_(run.started),
      // The player reads the low 16 bits of the rate, as the header holds
      // it; piped video may bring its own, set with the header.
      frame_rate_(run.frame_rate & 0xFFFF) {
  if (!run.from_stdin) series_frames_ = frame_count(frame_series(run));
}

void RunConsole::frame_started(std::string_view name) {
  if (!first_frame_started_) first_frame_started_ = std::chrono::steady_clock::now();
  if (live_)
    show_status_line(live_line(name));
  else
    write_stdout(std::string(name) + " : ");
}

void RunConsole::stream_started(int width, int height, std::int32_t frame_rate) {
  raw_bytes_ = std::uint64_t{2} * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  frame_rate_ = frame_rate & 0xFFFF;
  stream_bytes_ += kStreamHeaderSize;
}

void RunConsole::frame_coded(int level, std::size_t payload_length, std::size_t pixel_count,
                            std::optional<std::uint64_t> squared_error) {
  if (!live_) {
    const std::size_t percent = payload_length * 100 / (pixel_count * 2);
    write_stdout("level " + std::to_string(level) + " : " + std::to_string(percent) + "%\n");
  }
  measured_ = squared_error.has_value() && (frames_ == 0 || measured_);
  ++frames_;
  stream_bytes_ += frame_record_bytes(payload_length);
  pixels_ += pixel_count;
  if (squared_error) {
    squared_error_ += *squared_error;
    const double psnr = psnr_of(*squared_error, pixel_count);
    worst_psnr_ = frames_ == 1 ? psnr : std::min(worst_psnr_, psnr);
  }
}

double RunConsole::seconds_taken() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

// The frame about to be read, then frames, seconds of video, frames/s,
// bytes and PSNR so far, and for a file series the time left, by the
// frames so far; fitted to the terminal.
std::string RunConsole::live_line(std::string_view name) const {
  const double seconds = seconds_taken();
  const auto frames = static_cast<unsigned long long>(frames_);
  std::vector<LiveField> fields;
  if (series_frames_)
    fields.push_back({formatted("%llu of %s", frames, count_of(*series_frames_, "frame").c_str()), kKeepFrames});
  else
    fields.push_back({count_of(frames_, "frame"), kKeepFrames});
  fields.push_back({formatted("%.1f s of video", frame_rate_ > 0 ? static_cast<double>(frames_) / frame_rate_ : 0.0),
                    kKeepVideoSeconds});
  fields.push_back({formatted("%.1f frames/s", seconds > 0 ? static_cast<double>(frames_) / seconds : 0.0), kKeepRate});
  fields.push_back({count_of(stream_bytes_, "byte"), kKeepBytes});
  if (measured_) fields.push_back({formatted("PSNR %.2f dB", psnr_of(squared_error_, pixels_)), kKeepPsnr});
  if (series_frames_ && frames_ > 0 && first_frame_started_ && *series_frames_ >= frames_) {
    const double per_frame =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *first_frame_started_).count() /
        static_cast<double>(frames_);
    fields.push_back({time_left_text(per_frame * static_cast<double>(*series_frames_ - frames_)), kKeepTimeLeft});
  }
  // One column short of the width: a line that reaches the last column
  // makes some terminals wrap, and the next line would start a row below.
  const int columns = console_columns(terminal_columns(), std::getenv("COLUMNS"));
  return fit_live_line(name, fields, kKeepNameFolders, static_cast<std::size_t>(columns - 1));
}

void RunConsole::finish() {
  if (!stats_) return;
  stream_bytes_ += kRecordHeaderSize;  // the end record
  const double seconds = seconds_taken();
  const std::uint64_t raw = raw_bytes_ * frames_;
  std::string line = formatted(
      "stats: %s, %llu bytes (%.2f%% of raw), %.2f s of video at %d frames/s, %.2f s taken (%.1f frames/s)",
      count_of(frames_, "frame").c_str(), static_cast<unsigned long long>(stream_bytes_),
      raw > 0 ? 100.0 * static_cast<double>(stream_bytes_) / static_cast<double>(raw) : 0.0,
      frame_rate_ > 0 ? static_cast<double>(frames_) / frame_rate_ : 0.0, frame_rate_, seconds,
      seconds > 0 ? static_cast<double>(frames_) / seconds : 0.0);
  if (measured_)
    line += formatted(", PSNR %.2f dB overall, %.2f dB worst frame", psnr_of(squared_error_, pixels_),
                            worst_psnr_);
  write_stderr(line + "\n");
}

}  // namespace qmx
