// Rate control for a PSNR target over a whole movie (-q): one lambda for
// every frame, found on the first frame and held while the stream, were
// the frames left like the recent ones, would end near the target (the
// PSNR of the mean squared error over all frames, against the 8-bit
// source); it moves only when that end leaves a narrow band, by a bounded
// step: the fewest bytes for a total error come from one price of a byte
// for every frame, and lambda that follows each frame's content spends
// bytes where they buy the least. A frame that comes out more than
// kFloorBelow dB under the target is coded again at a lower lambda (a few
// tries at most, and one far step down where a lower lambda changed
// nothing; a coding that lands far above the floor is searched back
// towards it), so that a cut or a frame that nothing reuses cannot
// collapse: just over the floor where few frames show its error, higher
// the more frames reuse it; the frames after it start at the lambda that
// would have put it at the floor, where that is under the movie's. The
// first picture of a still stretch that comes out far above what the
// movie allows from here on is searched upwards, a few tries at most, and
// the movie's lambda moves to where that search ended.
//
// The controller only chooses lambdas: the caller codes the frame at each
// (code_for_quality takes the coding as a function) and keeps the last
// coding. Its state is a plain value passed from frame to frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "common/rgb565.h"

namespace qmx {

// How far under the target a frame may come out before it is coded again.
inline constexpr double kFloorBelow = 1.0;

// What -q asks of a run.
struct QualityGoal {
  double target_psnr = 0;       // dB, of the whole stream
  std::size_t pixel_count = 0;  // of a frame
  std::int64_t frame_count = 0;  // frames the run codes; 0 when not known in advance (a pipe)
};

// One coding of a frame.
struct FrameTrial {
  double lambda = 0;
  std::size_t payload_length = 0;  // 0: the coder refused its arguments
  std::uint64_t squared_error = 0;
};

// The controller's state between frames.
struct QualityState {
  double lambda = 0;   // the movie's lambda; 0 before the first frame
  double first_frame_lambda = 0;  // where the first frame's search ended
  double slope = 0.8;  // d log(error) / d log(lambda), learnt from frames coded twice
  // The recent frames as measured: decaying sums of their first codings'
  // errors (at most the floor's) and of the logs of the lambdas those
  // were coded at, and the sum of their weights.
  double expected_error = 0;
  double expected_log_lambda = 0;
  double expected_weight = 0;
  std::int64_t frames = 0;
  double squared_error = 0;  // over all frames so far
  // A lambda at which a frame under the floor, coded again lower, came out
  // the same: frames coded at no more than this are not coded again. 0
  // once a frame meets the floor.
  double futile_lambda = 0;
  // Where the frame taken last would have come out at the floor, when
  // that lies under the movie's lambda; 0 otherwise. The next frames are
  // first coded no higher than the aim of the floor by it.
  double floor_lambda = 0;
  // What the closing report tells from.
  std::int64_t fewest_bytes_frames = 0;     // coded in their fewest bytes (repeats included)
  std::int64_t greatest_lambda_frames = 0;  // coded at the greatest lambda, not in their fewest bytes
  // Frames coded as close as they get (at the least lambda, or where a
  // lower one changed nothing), and their error.
  std::int64_t closest_frames = 0;
  double closest_error = 0;
};

// The most codings of one frame.
inline constexpr std::size_t kMaxTries = 6;

// The lambda of a frame's first coding: the movie's, or lower where the
// frame before came out under the floor there (then where the floor's aim
// for `reach`, as for next_lambda, would lie by that frame).
double first_lambda(const QualityGoal& goal, const QualityState& state, double reach = 1);

// After the codings `tries` of a frame, in order: the lambda of one more,
// or 0 when the last one is to be kept. `reach` is about how many frames
// show the frame's error: 1 for the frame alone, more where the frames
// after it reuse its pixels (the mean of its reuse weights).
double next_lambda(const QualityGoal& goal, const QualityState& state, std::span<const FrameTrial> tries,
                   double reach = 1);

// Takes a frame's kept coding (the last of `tries`) into the state, and
// corrects the movie's lambda for the frames to come.
void take_frame(const QualityGoal& goal, QualityState& state, std::span<const FrameTrial> tries);

// Takes a frame that repeats the previous picture (see repeat_previous):
// it counts in the stream's error but says nothing about lambda.
void take_repeat(QualityState& state, const FrameTrial& repeat);

// Codes one frame for the goal: `code(lambda)` codes it at that lambda into
// the caller's buffers and returns its FrameTrial; the last coding made is
// the one kept, and returned. `reach` as for next_lambda.
template <typename Code>
FrameTrial code_for_quality(const QualityGoal& goal, QualityState& state, Code&& code, double reach = 1) {
  std::array<FrameTrial, kMaxTries> tries{};
  std::size_t count = 0;
  double lambda = first_lambda(goal, state, reach);
  while (lambda > 0) {
    tries[count] = code(lambda);
    if (tries[count].payload_length == 0) return tries[count];
    ++count;
    lambda = count < kMaxTries ? next_lambda(goal, state, std::span(tries).first(count), reach) : 0;
  }
  take_frame(goal, state, std::span(tries).first(count));
  return tries[count - 1];
}

// How many frames back lies the state that a frame's codings are decided
// from: frame i of a run (counted from 0) is decided from the state after
// frame max(i - kDecisionDelay, 0), frame 0 from the state before any.
// The frames in between can be coded meanwhile, on other threads, and the
// stream is the same at any number of them.
inline constexpr std::int64_t kDecisionDelay = 4;

// The controller's states along a run: after every frame taken so far,
// and after each of the last kDecisionDelay frames taken, oldest first.
struct QualityCarry {
  QualityState latest;
  std::deque<QualityState> recent;
};

// The state frame `index` of the run is decided from. Valid while the
// frames before max(index - kDecisionDelay + 1, 1) have been taken and
// index is not before the next frame to take.
QualityState deciding_state(const QualityCarry& carry, std::int64_t index);

// Whether deciding_state can give frame `index`'s state: the frame it is
// decided from has been taken.
bool decidable(const QualityCarry& carry, std::int64_t index);

// take_frame and take_repeat into the carry.
void take_frame(const QualityGoal& goal, QualityCarry& carry, std::span<const FrameTrial> tries);
void take_repeat(QualityCarry& carry, const FrameTrial& repeat);

// The codings of one frame, in order: the last is the one kept.
struct FrameTries {
  std::array<FrameTrial, kMaxTries> tries{};
  std::size_t count = 0;
  std::span<const FrameTrial> made() const { return std::span(tries).first(count); }
};

// Codes one frame for the goal, its lambdas decided from `state` (as
// code_for_quality does, but the frame is not taken): the codings made.
// A coding the coder refused (payload_length 0) ends them, and is the
// last.
template <typename Code>
FrameTries code_frame_tries(const QualityGoal& goal, const QualityState& state, Code&& code, double reach = 1) {
  FrameTries made;
  double lambda = first_lambda(goal, state, reach);
  while (lambda > 0) {
    made.tries[made.count] = code(lambda);
    ++made.count;
    if (made.tries[made.count - 1].payload_length == 0) break;
    lambda = made.count < kMaxTries ? next_lambda(goal, state, made.made(), reach) : 0;
  }
  return made;
}

// code_for_quality for the next frame of a run carried in `carry`: its
// lambdas decided from its deciding_state, the frame then taken.
template <typename Code>
FrameTrial code_for_quality(const QualityGoal& goal, QualityCarry& carry, Code&& code, double reach = 1) {
  const FrameTries made = code_frame_tries(goal, deciding_state(carry, carry.latest.frames), code, reach);
  if (made.count == 0) return {};
  const FrameTrial kept = made.tries[made.count - 1];
  if (kept.payload_length > 0) take_frame(goal, carry, made.made());
  return kept;
}

// The fewest payload bytes any coding of a frame of `pixel_count` pixels
// can have: every pixel in runs of one code.
std::size_t fewest_payload_bytes(std::size_t pixel_count);

// Whether a coding is within 1/32 of the fewest bytes: a dearer byte has
// next to nothing left to save there.
bool at_fewest_bytes(const FrameTrial& coding, std::size_t pixel_count);

// Whether `source` repeats `previous_source` exactly (both of one frame's
// size): the previous picture is then a coding of this frame with the
// previous frame's error, in the fewest bytes.
bool repeats_previous(std::span<const Rgb888> source, std::span<const Rgb888> previous_source);

// Codes a frame as the previous picture unchanged (every pixel copies the
// one at its place): `rebuilt` receives `previous`, `payload` (at least
// kPayloadCapacity bytes) the payload, `code_room` holds `pixel_count`
// codes. `previous_error` is the error the picture had, and has again.
FrameTrial repeat_previous(std::span<const Rgb565> previous, std::span<Rgb565> rebuilt,
                           std::span<std::uint8_t> payload, std::span<std::uint8_t> code_room,
                           std::size_t pixel_count, std::uint64_t previous_error);

// What the end of a run has to say about its target.
enum class QualityOutcome {
  met,                    // within the window, or nothing to add
  unreachable,            // below the target: the frames cannot get closer
  above_at_fewest_bytes,  // well above: the frames are already at their fewest bytes
  above_by_cap,           // well above: the error cap keeps the error small
};
struct QualityReport {
  QualityOutcome outcome = QualityOutcome::met;
  double psnr = 0;          // the stream's
  double highest_psnr = 0;  // unreachable: the PSNR of the frames coded as close as they get
};
// How much above the target a stream may end before the report says why.
inline constexpr double kReportAbove = 1.0;
QualityReport report_quality(const QualityGoal& goal, const QualityState& state);
inline QualityReport report_quality(const QualityGoal& goal, const QualityCarry& carry) {
  return report_quality(goal, carry.latest);
}

}  // namespace qmx
