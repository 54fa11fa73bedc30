// The optimizing coder (-O): its entry point and its work area, which holds
// the default coder's work beside its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "coder/frame_coder.h"
#include "coder/picture_measure.h"
#include "common/rgb565.h"
#include "stream/stream_format.h"

namespace qmx {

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

// The optimizing coder's work buffers: the default coder's, which it runs
// beside its own, and its own trial coding.
struct OptimizerWork {
  CoderWork coder;
  // The trial coding's codes and literals, its picture, and the source it
  // is measured against.
  std::unique_ptr<std::uint8_t[]> codes = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPixels);
  std::unique_ptr<Rgb565[]> literals = std::make_unique_for_overwrite<Rgb565[]>(kMaxPixels);
  std::unique_ptr<Rgb565[]> source = std::make_unique_for_overwrite<Rgb565[]>(kMaxPixels);
  std::unique_ptr<Rgb565[]> trial_frame = std::make_unique_for_overwrite<Rgb565[]>(kMaxPixels);
  std::unique_ptr<std::uint8_t[]> trial_payload = std::make_unique_for_overwrite<std::uint8_t[]>(kPayloadCapacity);
  // The lossless coding, weighed beside the other two.
  std::unique_ptr<std::uint8_t[]> lossless_payload = std::make_unique_for_overwrite<std::uint8_t[]>(kPayloadCapacity);
  DefaultSequence default_sequence;
  // The literal refinement: each pixel's literal, each literal's pixels.
  std::unique_ptr<std::int32_t[]> literal_roots = std::make_unique_for_overwrite<std::int32_t[]>(kMaxPixels);
  std::vector<LiteralShare> literal_shares;  // grown on first use
};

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
                                   int tolerance, OptimizerWork& work, std::span<const Rgb888> source_8bit = {});

}  // namespace qmx
