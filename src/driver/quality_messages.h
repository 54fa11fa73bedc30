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
inline constexpr std::string_view kBadThreads =
    "error: --threads needs a whole number of threads from 1 to 256: --threads=4\n";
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

inline std::string target_not_reached(std::int64_t frame, double target, double reached, int cap) {
  return formatted(
      "note: frame %lld cannot reach %.2f dB within the error cap of %d levels: its closest coding has "
      "%.2f dB (later frames that cannot are not reported; a larger -t raises the cap)\n",
      static_cast<long long>(frame), target, cap, reached);
}

}  // namespace qmx::text
