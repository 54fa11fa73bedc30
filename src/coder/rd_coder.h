// The rate-distortion coder (-q, --size): the player only copies
// neighbours and reads literals, so any code that a neighbour allows and
// any literal value make a valid stream. This coder chooses them for the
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

// The largest lambda the coder takes; a larger one codes the same (a byte
// then outweighs any error a frame can have).
inline constexpr double kMaxRdLambda = 1e6;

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

// Work buffers and the state carried from frame to frame (the last
// frame's lambda), sized for the largest frame. Each caller owns one.
struct RdWork {
  RdWork();
  ~RdWork();
  RdWork(const RdWork&) = delete;
  RdWork& operator=(const RdWork&) = delete;

  struct Buffers;
  std::unique_ptr<Buffers> buffers;
  // Where the search for a frame's lambda starts; 0 before the first frame.
  double lambda = 0;
  // How strongly the error answers to lambda (d log error / d log lambda),
  // learnt from the passes of earlier frames.
  double slope = 0.8;
};

// Lets a frame be coded while the previous one is still being coded: a
// code of the previous frame reaches at most one row down, so row y needs
// only its rows 0..y+1. Before the coder reads row y of `previous` it asks
// for rows [0, min(y + 2, height)). The first trial of the frame hands
// over each of its rows once final: as coded, or, since the whole frame's
// literal refit may change any row, all of them after it. The frame's
// other trial (the other section form) comes after the first has read
// every row, and asks for nothing. The literal candidates depend on the
// source alone; the reuse weights (given by the caller) read the whole
// previous frame, so a caller that has them waits for it first.
class RdRowGate {
 public:
  // Returns once rows [0, rows) of `previous` hold their final values;
  // false abandons the coding (encode_frame_rd then returns a zero length).
  virtual bool previous_rows(int rows) = 0;
  // Row y of the first trial as rebuilt, `width` pixels.
  virtual void row_coded(int y, std::span<const Rgb565> row) = 0;
  // Code the packed section's trial first (where both are tried): the
  // stream is the same either way, only which trial comes first changes.
  bool packed_first = false;

 protected:
  ~RdRowGate() = default;
};

// Codes one frame at a fixed `lambda` (the price of one payload byte in
// squared-error units). `previous` is the previous frame as rebuilt, or
// empty for none; `source` holds width x height 8-bit pixels; `rebuilt`
// receives the frame as the player rebuilds it and `payload` (at least
// kPayloadCapacity bytes) the FramePayload. `weights`, empty or one per
// pixel, weighs each pixel's squared error (see kRdWeightOne): the coding
// minimises the weighted error + lambda x bytes; the reported error is
// the plain one. With a `gate`, rows of `previous` are read only once the
// gate lets them be.
RdFrameResult encode_frame_rd(std::span<const Rgb565> previous, std::span<const Rgb888> source,
                              std::span<Rgb565> rebuilt, std::span<std::uint8_t> payload, int width, int height,
                              double lambda, int cap, RdWork& work, std::span<const std::uint16_t> weights = {},
                              RdRowGate* gate = nullptr);

// Codes one frame with the fewest bytes the search finds at a PSNR of at
// least `target_psnr` (dB) against `source`, searching lambda from the
// one the last frame took. `reached` tells whether the target was met;
// when it cannot be, the frame gets the closest coding the search found.
struct RdTargetResult {
  RdFrameResult coding;
  bool reached = false;
  int passes = 0;  // codings of the frame the search made
};
RdTargetResult encode_frame_to_psnr(std::span<const Rgb565> previous, std::span<const Rgb888> source,
                                    std::span<Rgb565> rebuilt, std::span<std::uint8_t> payload, int width,
                                    int height, double target_psnr, int cap, RdWork& work);

}  // namespace qmx
