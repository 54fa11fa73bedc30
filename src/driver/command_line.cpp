#include "driver/command_line.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include "driver/messages.h"
#include "driver/quality_messages.h"

namespace qmx {

static_assert(kLeastTargetPsnr == 20 && kMostTargetPsnr == 60,
              "the -q range message, --help, the README and the manual page state the range");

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

// -q's value: decimal digits, perhaps with a fraction ("35", "37.5",
// "40."), and nothing else, so that "1e2" or "35x" cannot pass for a
// smaller number. Empty when the text has any other shape.
std::optional<double> parse_decimal(std::string_view text) {
  const std::size_t whole_digits = std::min(text.find_first_not_of("0123456789"), text.size());
  if (whole_digits == 0) return std::nullopt;
  if (whole_digits < text.size()) {
    if (text[whole_digits] != '.') return std::nullopt;
    if (text.find_first_not_of("0123456789", whole_digits + 1) != std::string_view::npos) return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// --size's value: decimal digits, then K or M for KiB or MiB, and nothing
// else. Empty for 0 or text of another shape; a size beyond 64 bits is
// refused by its own message.
struct SizeValue {
  std::optional<std::uint64_t> bytes;
  bool too_large = false;
};

SizeValue parse_size(std::string_view text) {
  std::uint64_t unit = 1;
  if (text.ends_with('K') || text.ends_with('k')) unit = std::uint64_t{1} << 10;
  if (text.ends_with('M') || text.ends_with('m')) unit = std::uint64_t{1} << 20;
  if (unit != 1) text.remove_suffix(1);
  if (text.empty()) return {};
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return {};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Past the limit the digits are still checked for their shape.
    if (too_large || value > (kMost - digit) / 10)
      too_large = true;
    else
      value = value * 10 + digit;
  }
  if (!too_large && value > kMost / unit) too_large = true;
  if (too_large) return {std::nullopt, true};
  if (value == 0) return {};
  return {value * unit, false};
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
  ConversionOptions& options = result.options;
  int positional = 0;
  for (const std::string_view arg : args) {
    if (arg == "--help") return stop(CommandAction::help);
    if (arg == "--version") return stop(CommandAction::version);
    if (arg == "-O") {
      options.optimize = true;
      continue;
    }
    if (arg == "--stats") {
      options.stats = true;
      continue;
    }
    if (arg.starts_with("--size=") || arg == "--size") {
      const SizeValue size = parse_size(arg.substr(arg.find('=') == std::string_view::npos ? arg.size() : 7));
      if (size.too_large) return stop(CommandAction::error, text::kSizeTooLarge);
      if (!size.bytes) return stop(CommandAction::error, text::kBadSize);
      options.size_limit = size.bytes;
      continue;
    }
    if (arg.starts_with("--threads=") || arg == "--threads") {
      // Digits and nothing else.
      const std::string_view digits = arg.size() > 10 ? arg.substr(10) : std::string_view();
      const std::optional<std::int32_t> count = digits.find_first_not_of("0123456789") == std::string_view::npos
                                                    ? parse_number(digits)
                                                    : std::nullopt;
      if (!count || *count < 1 || *count > kMostThreads) return stop(CommandAction::error, text::kBadThreads);
      options.threads = *count;
      continue;
    }
    if (arg == "--stdin") {
      if (positional > 1) return stop(CommandAction::error, text::kTooManyArguments);
      options.from_stdin = true;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') {
      // Only the second character selects the option: -help is -h.
      const char letter = arg.size() > 1 ? arg[1] : '\0';
      if (letter == 'h' || letter == 'H') return stop(CommandAction::usage);
      if (letter == 'q' || letter == 'Q') {
        options.target_psnr = parse_decimal(arg.substr(2));
        if (!options.target_psnr) return stop(CommandAction::error, text::kBadNumber);
        if (*options.target_psnr < kLeastTargetPsnr || *options.target_psnr > kMostTargetPsnr)
          return stop(CommandAction::error, text::kTargetOutOfRange);
        continue;
      }
      if (letter == 't' || letter == 'T' || letter == 'r' || letter == 'R') {
        const std::optional<std::int32_t> value = parse_number(arg.substr(2));
        if (!value) return stop(CommandAction::error, text::kBadNumber);
        (letter == 't' || letter == 'T' ? options.tolerance : options.frame_rate) = *value;
        if (letter == 'r' || letter == 'R') options.frame_rate_given = true;
        if (letter == 't' || letter == 'T') options.tolerance_given = true;
        continue;
      }
      return stop(CommandAction::error, text::kBadOption);
    }
    // With --stdin the one positional argument is the output stream.
    if (options.from_stdin && positional >= 1) return stop(CommandAction::error, text::kTooManyArguments);
    switch (positional++) {
      case 0: options.source_prefix = arg; break;
      case 1: options.output_path = arg; break;
      case 2:
      case 3:
      case 4: {
        const std::optional<std::int32_t> value = parse_number(arg);
        // A step of 0 would never reach the end frame.
        if (!value || (positional == 5 && *value == 0))
          return stop(CommandAction::error, text::kBadFrame);
        (positional == 3 ? options.start_frame : positional == 4 ? options.end_frame : options.frame_step) =
            *value;
        break;
      }
      default: return stop(CommandAction::error, text::kTooManyArguments);
    }
  }
  if (options.target_psnr && options.size_limit) return stop(CommandAction::error, text::kTargetWithSize);
  if (options.target_psnr || options.size_limit) options.stats = true;
  if (options.from_stdin) {
    if (positional < 1) return stop(CommandAction::error, text::kTooFewArguments);
    options.output_path = std::move(options.source_prefix);
    options.source_prefix.clear();
    return result;
  }
  if (positional < 4) return stop(CommandAction::error, text::kTooFewArguments);
  return result;
}

}  // namespace qmx
