// The rate-distortion coder (-q, --size): it codes one frame at the lambda
// that rate control (rate/) chooses. The player only copies neighbours and
// reads literals, so any code that a neighbour allows and any literal value
// make a valid stream. This coder chooses them for the
// fewest payload bytes at the least error against the frame's 8-bit
// source: it minimises  squared error + lambda x payload bytes  row by row
// with a trellis over the codes, each pixel kept within `cap` levels of
// its source's truncated 16-bit value.
//
// The error is measured as a viewer sees it: the rebuilt 5- and 6-bit
// components widened to 8 bits by repeating their top bits, against the
// source's 8-bit red, green and blue, summed over pixels and components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "coder/picture_measure.h"
#include "common/rgb565.h"

namespace qmx {


// Per-pixel error weights in sixteenths: kRdWeightOne prices a pixel's
// squared error once, as an empty span of weights does for every pixel; a
// weight is taken within [1, kRdMaxWeight] (1/16 to 64 times).
inline constexpr std::uint16_t kRdWeightOne = 16;
inline constexpr std::uint16_t kRdMaxWeight = 64 * kRdWeightOne;

// What one coding of a frame gave.
struct RdFrameResult {
  std::size_t payload_length = 0;  // 0: arguments out of range
  std::uint64_t squared_error = 0;
  double lambda = 0;               // the multiplier the coding was made with
};

// Work buffers, sized for the largest frame. Each caller owns one.
struct RdWork {
  RdWork();
  ~RdWork();
  RdWork(const RdWork&) = delete;
  RdWork& operator=(const RdWork&) = delete;

  struct Buffers;
  std::unique_ptr<Buffers> buffers;
};

// Codes one frame at `lambda` (the price of one payload byte in
// squared-error units; its range in rate/lambda_range.h). `previous` is the
// previous frame as rebuilt, or empty for none; `source` holds width x
// height 8-bit pixels; `rebuilt` receives the frame as the player rebuilds
// it and `payload` (at least kPayloadCapacity bytes) the FramePayload.
// `weights`, empty or one per pixel, weighs each pixel's squared error (see
// kRdWeightOne): the coding minimises the weighted error + lambda x bytes;
// the reported error is the plain one.
RdFrameResult encode_frame_rd(std::span<const Rgb565> previous, std::span<const Rgb888> source,
                              std::span<Rgb565> rebuilt, std::span<std::uint8_t> payload, int width, int height,
                              double lambda, int cap, RdWork& work, std::span<const std::uint16_t> weights = {});


}  // namespace qmx
