// Frames coded at one lambda, or for a PSNR target, on several threads,
// each stream byte for byte the one a single thread writes. For a target,
// each frame is given the controller's state it is decided from
// (quality_control.h), so that its codings depend on nothing that other
// threads are still coding but the frame before's picture; every coding
// of a frame follows that picture as it is published, and is kept once
// the picture it read is final. Frame j goes to worker j mod N. A code
// of the previous frame reaches at most one row down, so row y of a frame
// is coded as soon as its predecessor has published rows 0..y+1: the
// frames advance as a wavefront.
//
// A frame publishes the rows of its first trial as it codes them. They
// are a guess: the frame's other section form may win, or the frame was
// coded against a guess of its predecessor's that did not hold. Whenever
// what a frame publishes changes, it does so under a new epoch, and its
// successor, which reads only rows of the epoch it started from, codes
// again. A frame is final once its predecessor is final in the epoch it
// was coded against; the caller takes the frames in order, final.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "coder/coder_result.h"
#include "common/rgb565.h"
#include "rate/quality_control.h"

namespace qmx {

// One frame to code: its 8-bit pixels, its size, its pixels' error
// weights (rd_coder.h; empty: all alike, or made by the workers, see
// FrameWorkers), and what it is coded against when it is the first frame
// handed over (nothing for frame number 0, else a black picture); every
// later frame is coded against the one before it.
struct WorkerInput {
  std::vector<Rgb888> source;
  std::vector<std::uint16_t> weights;
  int width = 0;
  int height = 0;
  bool first_against_black = false;
  // With workers that make the weights: hand them back with the frame
  // (WorkerOutput::weights).
  bool give_weights = false;
  // With workers for a PSNR target: the goal, and the state that the
  // frame's codings are decided from (quality_control.h), given by
  // FrameWorkers::decide rather than here.
  QualityGoal goal;
  QualityState state;
};

// A frame coded, final.
struct WorkerOutput {
  std::span<const std::uint8_t> payload;  // the FramePayload, empty with a fault
  std::uint64_t squared_error = 0;
  CoderFault fault = CoderFault::none;  // the coder's: arguments out of range
  // For a PSNR target: the frame's codings in order, the last kept, or
  // the one repeat of the picture before (see repeat_previous).
  std::span<const FrameTrial> tries;
  bool repeat = false;
  // The frame's error weights as given, or as made where asked for
  // (WorkerInput::give_weights); empty: all alike, or not asked for.
  std::span<const std::uint16_t> weights;
};

// With `look_ahead` > 0 the workers make each frame's weights themselves
// (input.weights unused): they keep the reuse weights' first-pass chain
// of the frames handed over and weigh a frame by the links of the
// look_ahead frames after it (reuse_weights.h). Each chain frame is coded
// by whichever thread is free first (a worker, or the caller's thread
// while it waits in oldest()), one row behind the chain frame before. A
// frame is coded once that many frames follow it, or once close() ends
// the frames.
//
// Made with WeighOnly, the workers make each frame's weights and code
// nothing: every frame comes out with its weights and no payload.
struct WeighOnly {};

class FrameWorkers {
 public:
  // `threads` (at least 1) workers coding at `lambda` with error cap
  // `cap`; a lambda of 0 codes each frame for its input's goal, as
  // code_frame_tries does, once decide() has given it its state, and a
  // frame whose source repeats the one before, coded in about its fewest
  // bytes, as that picture again, as the driver's one-thread run does.
  FrameWorkers(int threads, double lambda, int cap, int look_ahead = 0);
  // `threads` workers that make the weights of the `look_ahead` (> 0)
  // frames after each frame, as above, and code none.
  FrameWorkers(WeighOnly, int threads, int look_ahead);
  ~FrameWorkers();
  FrameWorkers(const FrameWorkers&) = delete;
  FrameWorkers& operator=(const FrameWorkers&) = delete;

  // Whether another frame can be handed over before the oldest is taken.
  bool may_submit() const;
  // The next frame's input, to fill (its vectors keep their capacity
  // from frame to frame); then submit(). Only while may_submit().
  WorkerInput& next_input();
  void submit();
  // With a lambda of 0: the state that the next frame not yet decided, in
  // the order handed over, is decided from. A frame handed over can wait
  // for it while the chain moves on: its weights need the frames after it.
  void decide(const QualityState& state);
  // No more frames: the last frames' windows end at the last frame handed
  // over, and every frame handed over is coded.
  void close();
  // Frames to be coded and not yet taken.
  std::size_t in_hand() const;

  // Waits for the oldest frame not yet taken to be final. Valid until
  // release_oldest(). Only while in_hand() > 0.
  WorkerOutput oldest();
  void release_oldest();

  struct Shared;

 private:
  std::unique_ptr<Shared> shared_;
};

}  // namespace qmx
