// The neighbour-predictor frame coder: chooses a code for every pixel of
// one frame and hands codes and literals to stream/payload.h, which lays
// out the FramePayload. It touches no files and prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "coder/coder_result.h"
#include "common/rgb565.h"
#include "stream/stream_format.h"

namespace qmx {

// The default coder's work buffers, sized for the largest frame. Each
// caller owns one, so that coders on separate threads share nothing. The
// memory is reserved here and touched only as far as frames use it.
struct CoderWork {
  // Codes rebuilt from the runs for the packed section, with room for a
  // whole run past the last one.
  std::unique_ptr<std::uint8_t[]> codes = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPixels + kLongestRun);
  std::unique_ptr<Rgb565[]> literals = std::make_unique_for_overwrite<Rgb565[]>(kMaxPixels);
  // The run bytes, before they go into the payload.
  std::unique_ptr<std::uint8_t[]> runs = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPixels + 1);
  // One row's sets of fitting codes.
  std::unique_ptr<std::uint16_t[]> masks = std::make_unique_for_overwrite<std::uint16_t[]>(kMaxWidth);
};

// Codes `working` (width x height pixels, row-major) against `previous`
// (the previous frame as rebuilt, or empty for none) and writes the payload.
// Matched pixels of `working` take their neighbour's value, so afterwards
// it holds the frame exactly as a player rebuilds it. `payload` needs
// kPayloadCapacity bytes; `level` is kLevelRuns or kLevelPacked. Gives
// the payload length, or the fault when the arguments are out of range
// (size 0 or above 320 x 240, short buffers, negative tolerance).
CoderResult encode_frame(std::span<const Rgb565> previous, std::span<Rgb565> working,
                         std::span<std::uint8_t> payload, int width, int height, int level,
                         int tolerance, CoderWork& work);

// The same with the coder's own work buffers, kept for the whole process
// (not for use on several threads at once).
CoderResult encode_frame(std::span<const Rgb565> previous, std::span<Rgb565> working,
                         std::span<std::uint8_t> payload, int width, int height, int level,
                         int tolerance);

// The code choice alone: one code per pixel into `codes`, the values of the
// literal pixels into `literals`; gives the literal count. Same contract
// for `previous` and `working` as encode_frame; both outputs need
// width x height entries.
CodeChoice choose_codes(std::span<const Rgb565> previous, std::span<Rgb565> working,
                         int width, int height, int tolerance, std::span<std::uint8_t> codes,
                         std::span<Rgb565> literals);

}  // namespace qmx
