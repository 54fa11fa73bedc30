#include "driver/command_line.h"

#include <limits>
#include <optional>

#include "driver/messages.h"
#include "driver/quality_messages.h"

namespace qmx {
namespace {

// The leading decimal digits of `text`; what follows them is ignored.
// Empty when the text does not start with a digit or the value does not
// fit a signed 32-bit number.
std::optional<std::int32_t> parse_number(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// A number by the same rule, which may go on with a decimal fraction:
// "35.5" is 35.5, and again what follows is ignored.
std::optional<double> parse_decimal(std::string_view text) {
  const std::optional<std::int32_t> whole = parse_number(text);
  if (!whole) return std::nullopt;
  double value = *whole;
  const std::size_t point = text.find_first_not_of("0123456789");
  if (point == std::string_view::npos || text[point] != '.') return value;
  double scale = 0.1;
  for (const char c : text.substr(point + 1)) {
    if (c < '0' || c > '9') break;
    value += (c - '0') * scale;
    scale /= 10;
  }
  return value;
}

// --size's value: decimal digits, then K or M for KiB or MiB, and nothing
// else. Empty for 0 or a size that does not fit 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t unit = 1;
  if (text.ends_with('K') || text.ends_with('k')) unit = std::uint64_t{1} << 10;
  if (text.ends_with('M') || text.ends_with('m')) unit = std::uint64_t{1} << 20;
  if (unit != 1) text.remove_suffix(1);
  if (text.empty() || text.size() > 15) return std::nullopt;  // 15 digits fit 64 bits with the unit
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0) return std::nullopt;
  return value * unit;
}

CommandLine stop(CommandAction action, std::string_view error_text = {}) {
  CommandLine result;
  result.action = action;
  result.error_text = error_text;
  return result;
}

}  // namespace

CommandLine parse_command_line(std::span<const std::string_view> args) {
  if (args.empty()) return stop(CommandAction::usage);
  CommandLine result;
  ConversionRun& run = result.run;
  int positional = 0;
  for (const std::string_view arg : args) {
    if (arg == "--help") return stop(CommandAction::help);
    if (arg == "--version") return stop(CommandAction::version);
    if (arg == "-O") {
      run.optimize = true;
      continue;
    }
    if (arg == "--stats") {
      run.stats = true;
      continue;
    }
    if (arg.starts_with("--size=") || arg == "--size") {
      run.size_limit = parse_size(arg.substr(arg.find('=') == std::string_view::npos ? arg.size() : 7));
      if (!run.size_limit) return stop(CommandAction::error, text::kBadSize);
      continue;
    }
    if (arg == "--stdin") {
      if (positional > 1) return stop(CommandAction::error, text::kTooManyArguments);
      run.from_stdin = true;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') {
      // Only the second character selects the option: -help is -h.
      const char letter = arg.size() > 1 ? arg[1] : '\0';
      if (letter == 'h' || letter == 'H') return stop(CommandAction::usage);
      if (letter == 'q' || letter == 'Q') {
        run.target_psnr = parse_decimal(arg.substr(2));
        if (!run.target_psnr) return stop(CommandAction::error, text::kBadNumber);
        continue;
      }
      if (letter == 't' || letter == 'T' || letter == 'r' || letter == 'R') {
        const std::optional<std::int32_t> value = parse_number(arg.substr(2));
        if (!value) return stop(CommandAction::error, text::kBadNumber);
        (letter == 't' || letter == 'T' ? run.tolerance : run.frame_rate) = *value;
        if (letter == 'r' || letter == 'R') run.frame_rate_given = true;
        if (letter == 't' || letter == 'T') run.tolerance_given = true;
        continue;
      }
      return stop(CommandAction::error, text::kBadOption);
    }
    // With --stdin the one positional argument is the output stream.
    if (run.from_stdin && positional >= 1) return stop(CommandAction::error, text::kTooManyArguments);
    switch (positional++) {
      case 0: run.source_prefix = arg; break;
      case 1: run.output_path = arg; break;
      case 2:
      case 3:
      case 4: {
        const std::optional<std::int32_t> value = parse_number(arg);
        // A step of 0 would never reach the end frame.
        if (!value || (positional == 5 && *value == 0))
          return stop(CommandAction::error, text::kBadFrame);
        (positional == 3 ? run.start_frame : positional == 4 ? run.end_frame : run.frame_step) =
            *value;
        break;
      }
      default: return stop(CommandAction::error, text::kTooManyArguments);
    }
  }
  if (run.target_psnr && run.size_limit) return stop(CommandAction::error, text::kTargetWithSize);
  if (run.target_psnr || run.size_limit) run.stats = true;
  if (run.from_stdin) {
    if (positional < 1) return stop(CommandAction::error, text::kTooFewArguments);
    run.output_path = std::move(run.source_prefix);
    run.source_prefix.clear();
    return result;
  }
  if (positional < 4) return stop(CommandAction::error, text::kTooFewArguments);
  return result;
}

}  // namespace qmx
