// The console texts of the quality options (-q, --size, --stats), in
// English. Those with figures are made by the functions below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/formatted.h"

namespace qmx::text {

inline constexpr std::string_view kBadSize =
    "error: --size needs a size in bytes above 0, optionally followed by K or M (KiB, MiB): "
    "--size=1500000, --size=800K, --size=2M\n";
inline constexpr std::string_view kSizeWithStdin =
    "error: --size needs a numbered file series: with --stdin the number of frames is not known in advance\n";
inline constexpr std::string_view kTargetWithSize =
    "error: -q and --size cannot be used together: give either a picture quality or a stream size\n";

inline std::string size_below_smallest(std::uint64_t limit, std::uint64_t smallest, int cap) {
  return formatted(
      "error: --size=%llu is below the smallest stream these frames can make: %llu bytes, with every pixel "
      "coded for the fewest bytes that the error cap of %d levels allows (a larger -t allows a smaller stream)\n",
      static_cast<unsigned long long>(limit), static_cast<unsigned long long>(smallest), cap);
}

inline std::string size_not_filled(std::uint64_t limit, std::uint64_t largest) {
  return formatted(
      "note: the closest picture these frames can have takes only %llu bytes, less than 95%% of --size=%llu\n",
      static_cast<unsigned long long>(largest), static_cast<unsigned long long>(limit));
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
