// The console texts of the quality options (-q, --size, --stats), in
// English. Those with figures are made by the functions below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/formatted.h"

namespace qmx::text {

// -q with a well-formed value outside the targets it takes; --size
// beyond what 64 bits count.
inline constexpr std::string_view kTargetOutOfRange =
    "error: -q takes a PSNR from 20 to 60 dB: below 20 little of the picture is left, and above 60 the "
    "picture is all but lossless (-t0 without -q gives the nearest 16-bit colour)\n";
inline constexpr std::string_view kSizeTooLarge =
    "error: --size is too large: a size must fit in 64 bits (at most 18446744073709551615 bytes)\n";

// -O beside -q or --size, whose coder has no -O of its own.
inline constexpr std::string_view kOptimizeIgnored =
    "warning: -O has no effect with -q or --size: their coder already weighs each code's bytes "
    "against its error\n";

inline constexpr std::string_view kBadSize =
    "error: --size needs a size in bytes above 0, optionally followed by K or M (KiB, MiB): "
    "--size=1500000, --size=800K, --size=2M\n";
inline constexpr std::string_view kSizeWithPipe =
    "error: --size codes the frames more than once, and standard input is not a regular file that can be "
    "read again: give a file series, or redirect a file (--stdin OUTPUT < clip.y4m) rather than a pipe\n";
inline constexpr std::string_view kSizeOutputNotPlain =
    "error: --size writes its passes beside the output and renames the one it keeps over it at the end: the "
    "output must be a regular file or a new name, not a device, a FIFO or a socket\n";
inline constexpr std::string_view kSizeFolderHint =
    "hint: --size writes its passes beside the output, so its folder must be writable\n";
inline constexpr std::string_view kBadThreads =
    "error: --threads needs a whole number of threads from 1 to 256: --threads=4\n";
inline constexpr std::string_view kTargetWithSize =
    "error: -q and --size cannot be used together: give either a picture quality or a stream size\n";

// The least bytes that any coding of `frames` frames of `width` x
// `height` can take, from `per_frame` for each.
inline std::string size_floor_words(std::uint64_t frames, int width, int height, std::uint64_t per_frame,
                                    std::uint64_t floor) {
  return formatted(
      "%llu bytes for %llu frames of %d x %d (no frame takes less than %llu bytes: its record, the code "
      "section's length word and a run byte for every 16 pixels)",
      static_cast<unsigned long long>(floor), static_cast<unsigned long long>(frames), width, height,
      static_cast<unsigned long long>(per_frame));
}

// The smallest stream under the cap overflows, but the floor of any coding
// fits: the cap is the limit.
inline std::string size_below_smallest(std::uint64_t limit, std::uint64_t smallest, int cap,
                                       const std::string& floor_words) {
  std::string line = formatted(
      "error: --size=%llu is below the smallest stream these frames can make: %llu bytes, with every pixel "
      "coded for the fewest bytes that the error cap of %d levels allows",
      static_cast<unsigned long long>(limit), static_cast<unsigned long long>(smallest), cap);
  if (!floor_words.empty()) line += "; a larger -t allows smaller streams, down to " + floor_words;
  return line + "\n";
}

// Not even the floor of any coding fits: only fewer frames help.
inline std::string size_below_floor(std::uint64_t limit, const std::string& floor_words,
                                    std::uint64_t frames_that_fit) {
  return formatted(
      "error: --size=%llu is below the least any coding of these frames takes: %s; at most %llu frames fit "
      "in %llu bytes, so give fewer frames (a larger frame increment, a shorter range, or video at a lower "
      "frame rate): a larger -t cannot help\n",
      static_cast<unsigned long long>(limit), floor_words.c_str(), static_cast<unsigned long long>(frames_that_fit),
      static_cast<unsigned long long>(limit));
}

inline double share_of(std::uint64_t bytes, std::uint64_t limit) {
  return 100.0 * static_cast<double>(bytes) / static_cast<double>(limit);
}

// The kept stream fills less than 95% of the limit: the closest picture
// takes no more ...
inline std::string size_not_filled(std::uint64_t limit, std::uint64_t largest) {
  return formatted(
      "note: the closest picture these frames can have takes only %llu bytes, %.1f%% of --size=%llu\n",
      static_cast<unsigned long long>(largest), share_of(largest, limit), static_cast<unsigned long long>(limit));
}

// ... or the next better picture, one price of a byte lower, overflows ...
inline std::string size_gap(std::uint64_t limit, std::uint64_t kept, std::uint64_t next) {
  return formatted(
      "note: the stream takes only %llu bytes, %.1f%% of --size=%llu: the next better picture these frames "
      "allow takes %llu bytes, and none lies between\n",
      static_cast<unsigned long long>(kept), share_of(kept, limit), static_cast<unsigned long long>(limit),
      static_cast<unsigned long long>(next));
}

// ... or the search ran out of passes.
inline std::string size_passes_used_up(std::uint64_t limit, std::uint64_t kept, std::size_t passes) {
  return formatted("note: after %zu passes the closest fit found takes %llu bytes, %.1f%% of --size=%llu\n", passes,
                   static_cast<unsigned long long>(kept), share_of(kept, limit),
                   static_cast<unsigned long long>(limit));
}

// A pass, as it goes (on a terminal) and when it ends.
inline std::string size_pass_progress(std::size_t pass, double lambda, std::uint64_t frame,
                                      std::uint64_t frames, double rate, double seconds_left) {
  std::string line = formatted("size pass %zu (lambda %.12g): frame %llu", pass, lambda,
                               static_cast<unsigned long long>(frame));
  if (frames > 0) line += formatted(" of %llu", static_cast<unsigned long long>(frames));
  if (rate > 0) line += formatted(", %.1f frames/s", rate);
  if (seconds_left >= 0) line += formatted(", %.0f s left in this pass", seconds_left);
  return line;
}
inline std::string size_pass_done(std::size_t pass, double lambda, std::uint64_t bytes, std::uint64_t limit,
                                  std::uint64_t frames, double seconds) {
  return formatted("size pass %zu (lambda %.12g): %llu bytes, %.1f%% of --size=%llu, %s (%llu frames in %.2f s, %.1f frames/s)",
                   pass, lambda, static_cast<unsigned long long>(bytes), share_of(bytes, limit),
                   static_cast<unsigned long long>(limit), bytes <= limit ? "fits" : "over",
                   static_cast<unsigned long long>(frames), seconds,
                   seconds > 0 ? static_cast<double>(frames) / seconds : 0.0);
}

// Which pass was kept, and what the search cost.
inline std::string size_kept(std::size_t pass, double lambda, std::size_t passes, std::uint64_t frames_coded,
                             double seconds) {
  return formatted("size: pass %zu kept (lambda %.12g); %zu passes coded %llu frames in %.2f s (%.1f frames/s)\n", pass,
                   lambda, passes, static_cast<unsigned long long>(frames_coded), seconds,
                   seconds > 0 ? static_cast<double>(frames_coded) / seconds : 0.0);
}

// A pass that could not go on, and a stop signal during the search: the
// output has not been touched.
inline std::string size_pass_failed(std::size_t pass, const std::string& output) {
  return formatted("note: --size stopped in pass %zu: %s is left as it was\n", pass, output.c_str());
}
inline std::string size_interrupted(std::size_t pass, const std::string& output) {
  return formatted("interrupted: --size stopped in pass %zu: %s is left as it was\n", pass, output.c_str());
}

// -q at the end of a run whose stream came out below its target with
// frames coded for the least error: what these frames reach.
inline std::string target_unreachable(double target, double reached, double highest, int cap) {
  if (cap == 0)
    return formatted(
        "note: %.2f dB is more than these frames can reach with the error cap of 0 levels: coded for the least "
        "error they have %.2f dB, the stream %.2f dB (-t1 lets each component take its nearest level)\n",
        target, highest, reached);
  return formatted(
      "note: %.2f dB is more than these frames can reach in 16-bit colour: coded for the least error they have "
      "%.2f dB, the stream %.2f dB\n",
      target, highest, reached);
}

// -q at the end of a run that came out more than 1 dB above its target.
inline std::string target_passed_at_fewest_bytes(double target, double reached) {
  return formatted(
      "note: the stream has %.2f dB, more than 1 dB above the target of %.2f dB: its frames are already at their "
      "fewest bytes (a still or dark picture)\n",
      reached, target);
}
inline std::string target_passed_by_cap(double target, double reached, int cap) {
  return formatted(
      "note: the stream has %.2f dB, more than 1 dB above the target of %.2f dB: the error cap of %d levels keeps "
      "the error small (a larger -t allows fewer bytes)\n",
      reached, target, cap);
}

}  // namespace qmx::text
