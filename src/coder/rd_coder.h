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

#include "coder/coder_result.h"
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
  std::size_t payload_length = 0;  // 0 with a fault
  CoderFault fault = CoderFault::none;
  std::uint64_t squared_error = 0;
  double lambda = 0;               // the multiplier the coding was made with
  constexpr bool ok() const { return fault == CoderFault::none; }
};

// Work buffers, sized for the largest frame. Each caller owns one.
struct RdWork {
  RdWork();
  ~RdWork();
  RdWork(const RdWork&) = delete;
  RdWork& operator=(const RdWork&) = delete;

  struct Buffers;
  std::unique_ptr<Buffers> buffers;
  // Rows whose inputs repeat a row coded before with this work (the same
  // prices, sources, weights and neighbours) take that row's coding
  // instead of being coded again: the same bytes and pixels, faster.
  // Off, every row is coded.
  bool reuse_rows = true;
  std::uint64_t rows_reused = 0;  // rows taken so, over the work's life
};

// Lets a frame be coded while the previous one is still being coded: a
// code of the previous frame reaches at most one row down, so row y needs
// only its rows 0..y+1. Before the coder reads row y of `previous` it asks
// for rows [0, min(y + 2, height)). The first trial of the frame hands
// over each of its rows, in order, once no later row can change it: as
// coded, or, with the whole frame's literal refit, once every literal it
// shows is settled (copied by no later row, or past the rows that move its
// value: no row waits more than 32 rows), with the value the refit gives it.
// The frame's other trial (the other section form) comes after the first
// has read every row, and asks for nothing.
class RdRowGate {
 public:
  // Returns once rows [0, rows) of `previous` hold their final values;
  // false abandons the coding (encode_frame_rd then gives the fault
  // CoderFault::abandoned).
  virtual bool previous_rows(int rows) = 0;
  // Row y of the first trial as rebuilt, `width` pixels.
  virtual void row_coded(int y, std::span<const Rgb565> row) = 0;
  // Code the packed section's trial first (where both are tried): the
  // stream is the same either way, only which trial comes first changes.
  bool packed_first = false;

 protected:
  ~RdRowGate() = default;
};

// Codes one frame at `lambda` (the price of one payload byte in
// squared-error units; its range in coder/lambda_range.h). `previous` is the
// previous frame as rebuilt, or empty for none; `source` holds width x
// height 8-bit pixels; `rebuilt` receives the frame as the player rebuilds
// it and `payload` (at least kPayloadCapacity bytes) the FramePayload.
// `weights`, empty or one per pixel, weighs each pixel's squared error (see
// kRdWeightOne): the coding minimises the weighted error + lambda x bytes.
// `targets`, empty or one per pixel, are what each pixel's error is
// measured against in that sum (for example the mean of the sources of
// the pixels that will show its value); the cap stays around `source`.
// The reported error is the plain one against `source`. With a `gate`,
// rows of `previous` are read only once the gate lets them be. Arguments
// out of range, or a gate that gives the coding up, give a fault and no
// payload.
RdFrameResult encode_frame_rd(std::span<const Rgb565> previous, std::span<const Rgb888> source,
                              std::span<Rgb565> rebuilt, std::span<std::uint8_t> payload, int width, int height,
                              double lambda, int cap, RdWork& work, std::span<const std::uint16_t> weights = {},
                              std::span<const Rgb888> targets = {}, RdRowGate* gate = nullptr);


}  // namespace qmx
