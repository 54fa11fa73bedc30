// The neighbour-predictor frame coder: turns one frame into a FramePayload
// (see coder/stream_format.h). It touches no files and prints nothing.
#pragma once

#include <cstddef>
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "coder/stream_format.h"
#include "common/rgb565.h"

namespace qmx {

inline constexpr int kLevelPacked = 1;  // packed code section only
inline constexpr int kLevelRuns = 2;    // run-length section when it is smaller

// What the optimizing coder keeps of the frames that the default coder
// alone would have made, to measure its own against them.
struct DefaultSequence {
  int width = 0;  // 0: no sequence yet
  int height = 0;
  // The caller's previous frame is the sequence's last picture.
  bool in_step = false;
  // This frame's default coding against the caller's previous frame is
  // the sequence's picture.
  bool plain_is_default = false;
  std::unique_ptr<Rgb565[]> previous = std::make_unique_for_overwrite<Rgb565[]>(kMaxPixels);
  std::unique_ptr<Rgb565[]> picture = std::make_unique_for_overwrite<Rgb565[]>(kMaxPixels);
  std::unique_ptr<std::uint8_t[]> payload = std::make_unique_for_overwrite<std::uint8_t[]>(kPayloadCapacity);
};

// The pixels that share one literal's value under -O: the sums of their
// components and the box of values within the tolerance of them all.
struct LiteralShare {
  std::int32_t sum[3] = {0, 0, 0};
  std::int32_t count = 0;
  std::int16_t low[3] = {0, 0, 0};
  std::int16_t high[3] = {31, 63, 31};

  // Whether a pixel with these components leaves the box not empty.
  bool admits(const std::array<int, 3>& component, int tolerance) const {
    for (std::size_t k = 0; k < 3; ++k)
      if (std::max<int>(low[k], component[k] - tolerance) > std::min<int>(high[k], component[k] + tolerance))
        return false;
    return true;
  }
  void add(const std::array<int, 3>& component, int tolerance) {
    for (std::size_t k = 0; k < 3; ++k) {
      sum[k] += component[k];
      low[k] = static_cast<std::int16_t>(std::max<int>(low[k], component[k] - tolerance));
      high[k] = static_cast<std::int16_t>(std::min<int>(high[k], component[k] + tolerance));
    }
    ++count;
  }
  // The rounded mean, within the box.
  Rgb565 value() const {
    int chosen[3];
    for (std::size_t k = 0; k < 3; ++k)
      chosen[k] = std::clamp((2 * sum[k] + count) / (2 * count), static_cast<int>(low[k]), static_cast<int>(high[k]));
    return static_cast<Rgb565>(chosen[0] << 11 | chosen[1] << 5 | chosen[2]);
  }
};

// The coders' work buffers, sized for the largest frame. Each caller owns
// one, so that coders on separate threads share nothing. The memory is
// reserved here and touched only as far as frames use it.
struct CoderWork {
  // Codes, with room for a whole run of 16 past the last one.
  std::unique_ptr<std::uint8_t[]> codes = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPixels + 16);
  std::unique_ptr<Rgb565[]> literals = std::make_unique_for_overwrite<Rgb565[]>(kMaxPixels);
  // The default coder's run bytes, before they go into the payload.
  std::unique_ptr<std::uint8_t[]> runs = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPixels + 1);
  // One row's sets of fitting codes.
  std::unique_ptr<std::uint16_t[]> masks = std::make_unique_for_overwrite<std::uint16_t[]>(kMaxWidth);
  // The optimizing coder's trial coding beside the default one, and the
  // source it is measured against.
  std::unique_ptr<Rgb565[]> source = std::make_unique_for_overwrite<Rgb565[]>(kMaxPixels);
  std::unique_ptr<Rgb565[]> trial_frame = std::make_unique_for_overwrite<Rgb565[]>(kMaxPixels);
  std::unique_ptr<std::uint8_t[]> trial_payload = std::make_unique_for_overwrite<std::uint8_t[]>(kPayloadCapacity);
  // -O's lossless coding, weighed beside the other two.
  std::unique_ptr<std::uint8_t[]> lossless_payload = std::make_unique_for_overwrite<std::uint8_t[]>(kPayloadCapacity);
  DefaultSequence default_sequence;
  // -O's literal refinement: each pixel's literal, each literal's pixels.
  std::unique_ptr<std::int32_t[]> literal_roots = std::make_unique_for_overwrite<std::int32_t[]>(kMaxPixels);
  std::vector<LiteralShare> literal_shares;  // grown on first use
};

// Codes `working` (width x height pixels, row-major) against `previous`
// (the previous frame as rebuilt, or empty for none) and writes the payload.
// Matched pixels of `working` take their neighbour's value, so afterwards
// it holds the frame exactly as a player rebuilds it. `payload` needs
// kPayloadCapacity bytes. Returns the payload length, or 0 when the
// arguments are out of range (size 0 or above 320 x 240, short buffers,
// negative tolerance).
std::size_t encode_frame(std::span<const Rgb565> previous, std::span<Rgb565> working,
                         std::span<std::uint8_t> payload, int width, int height, int level,
                         int tolerance, CoderWork& work);

// The same with the coder's own work buffers, kept for the whole process
// (not for use on several threads at once).
std::size_t encode_frame(std::span<const Rgb565> previous, std::span<Rgb565> working,
                         std::span<std::uint8_t> payload, int width, int height, int level,
                         int tolerance);

// Like encode_frame at level 2, but the codes are chosen to make long runs
// (the player accepts any code that fits): never a longer payload than
// encode_frame's for the same input, nor than the lossless coding's of
// this coder (tolerance 0, against the same previous frame), the same
// tolerance bound, and `working` again holds the frame as a player
// rebuilds it. `source_8bit`, the frame's 8-bit pixels when there are
// any, is what the picture's error is measured against; without it the
// error is estimated from `working`.
std::size_t encode_frame_optimized(std::span<const Rgb565> previous, std::span<Rgb565> working,
                                   std::span<std::uint8_t> payload, int width, int height,
                                   int tolerance, CoderWork& work, std::span<const Rgb888> source_8bit = {});

// The code choice alone: one code per pixel into `codes`, the values of the
// literal pixels into `literals`; returns the literal count. Same contract
// for `previous` and `working` as encode_frame; both outputs need
// width x height entries.
std::size_t choose_codes(std::span<const Rgb565> previous, std::span<Rgb565> working,
                         int width, int height, int tolerance, std::span<std::uint8_t> codes,
                         std::span<Rgb565> literals);

// Writes section_length, the code section and the literal list. At level 2
// the run-length section is kept when it is shorter than n / 2 bytes, else
// the packed section replaces it; a frame with an odd pixel count always
// keeps its run-length section, which alone can carry every code.
std::size_t write_payload(std::span<const std::uint8_t> codes, std::span<const Rgb565> literals,
                          int level, std::span<std::uint8_t> payload);

// One byte per run of 1..16 equal codes, code << 4 | (length - 1), and a
// 0x00 pad when the run count is odd.
std::size_t pack_codes_runs(std::span<const std::uint8_t> codes, std::span<std::uint8_t> out);

// Two codes per byte, high nibble first, a 0x00 pad when n / 2 is odd.
std::size_t pack_codes_nibbles(std::span<const std::uint8_t> codes, std::span<std::uint8_t> out);

}  // namespace qmx
