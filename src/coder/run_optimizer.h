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
#include "coder/rd_coder.h"
#include "common/rgb565.h"
#include "stream/stream_format.h"

namespace qmx {

// The run that the default coder alone makes of the same frames, which
// the optimizing coder measures each of its frames against.
struct DefaultRun {
  int width = 0;  // 0: no run yet
  int height = 0;
  int tolerance = 0;
  // The caller's previous frame is the default run's previous frame.
  bool in_step = false;
  std::unique_ptr<Rgb565[]> previous = std::make_unique_for_overwrite<Rgb565[]>(kMaxPixels);
  std::unique_ptr<Rgb565[]> picture = std::make_unique_for_overwrite<Rgb565[]>(kMaxPixels);
  std::unique_ptr<std::uint8_t[]> payload = std::make_unique_for_overwrite<std::uint8_t[]>(kPayloadCapacity);
};

// The rate-distortion codings that -O makes where no other coding keeps
// its bounds: the coder's work, their pictures and payloads.
struct WeighedWork {
  RdWork coder;
  // Two codings: the best so far and the one being made.
  std::unique_ptr<Rgb565[]> frame[2] = {std::make_unique_for_overwrite<Rgb565[]>(kMaxPixels),
                                        std::make_unique_for_overwrite<Rgb565[]>(kMaxPixels)};
  std::unique_ptr<std::uint8_t[]> payload[2] = {std::make_unique_for_overwrite<std::uint8_t[]>(kPayloadCapacity),
                                                std::make_unique_for_overwrite<std::uint8_t[]>(kPayloadCapacity)};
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
  // The lossless coding of the default run's picture, which puts the two
  // in step again.
  std::unique_ptr<std::uint8_t[]> resync_payload = std::make_unique_for_overwrite<std::uint8_t[]>(kPayloadCapacity);
  DefaultRun default_run;
  std::unique_ptr<WeighedWork> weighed;  // made on first use
  // The literal refinement: each pixel's literal, each literal's pixels.
  std::unique_ptr<std::int32_t[]> literal_roots = std::make_unique_for_overwrite<std::int32_t[]>(kMaxPixels);
  std::vector<LiteralShare> literal_shares;  // grown on first use
};

// Like encode_frame at level 2, but the codes are chosen to make long runs
// (the player accepts any code that fits), within the same tolerance
// bound, and `working` again holds the frame as a player rebuilds it. At
// tolerance 0 the picture is the source's and the payload never longer
// than encode_frame's. Above it each frame is weighed against the default
// run, the frame that encode_frame makes of the same source in the chain
// of frames it alone would have made, which `work` carries from call to
// call (give it the frames of one sequence in order; an empty `previous`,
// another size or another tolerance starts a new one): no longer payload
// than that frame and an error against the source at most 0.3 dB of PSNR
// above its error. While the two chains are in step that frame itself is
// at hand, so the promise always holds there; once they part the error
// bound always holds, and the bytes for every frame where one of the
// codings weighed meets both (see the coder). `source_8bit`, the frame's
// 8-bit pixels (width x height of them), is what the picture's error is
// measured against. Arguments out of range give a fault, as encode_frame.
CoderResult encode_frame_optimized(std::span<const Rgb565> previous, std::span<Rgb565> working,
                                   std::span<std::uint8_t> payload, int width, int height,
                                   int tolerance, OptimizerWork& work, std::span<const Rgb888> source_8bit);

}  // namespace qmx
