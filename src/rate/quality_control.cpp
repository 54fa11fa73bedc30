#include "rate/quality_control.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "coder/rd_coder.h"
#include "coder/lambda_range.h"
#include "stream/payload.h"
#include "stream/stream_format.h"

namespace qmx {
namespace {

// The movie aims a little above the target: the stream may end 0.2 dB
// under it or 0.5 dB over.
constexpr double kAimAbove = 0.1;
// The first frame's search stops inside this window around the target.
constexpr double kFirstBelow = 0.1;
constexpr double kFirstAbove = 0.35;
// A frame coded again for the floor, while the stream keeps to its
// budget, aims kFloorMargin over the floor, more by kFloorMarginPerReach
// for each frame beyond itself that shows its error (up to the target),
// and is searched no further once it is over the floor and within
// kFloorMarginClose (dB) above that aim; its first step down from under
// the floor is by kFloorMarginStep at least. The bytes a frame spends far
// above the floor (a fade, whose error falls steeply at a low lambda)
// are bytes the frames at the movie's lambda would spend better.
constexpr double kFloorMargin = 0.1;
constexpr double kFloorMarginPerReach = 0.225;
constexpr double kFloorMarginClose = 0.3;
constexpr double kFloorMarginStep = 1.25;
// While the stream is behind its budget, the aim is kFloorAim under the
// target (or the aim by reach, where higher), within kFloorClose, and
// the first step down is by kFloorStep at least.
constexpr double kFloorAim = 0.6;
constexpr double kFloorClose = 0.6;
constexpr double kFloorStep = 1.5;
// The least factor a lower or raised coding of a frame moves lambda by.
constexpr double kLambdaStep = 1.08;
// After the first frame the movie's lambda stays while the stream, were
// the frames left to come like the recent ones, would end within
// kBandBelow under and kBandAbove over the target; outside, it moves to
// end kBandAim over it, by at most kBandStep a frame. Lambda moving with
// every frame's content spends bytes where they buy the least: one price
// of a byte for the movie is what gives the fewest bytes for its error.
constexpr double kBandBelow = 0.1;
constexpr double kBandAbove = 0.15;
constexpr double kBandAim = 0.05;
constexpr double kBandStep = 1.15;
// With fewer frames than this left, each has more of the stream's error
// to correct: the step grows as they run out.
constexpr double kUrgentFrames = 8;
// The recent frames' weight (of about three frames) before they tell.
constexpr double kLeastMeasuredWeight = 2.4;
constexpr double kAimedLeast = -0.5;
constexpr double kAimedMost = 1.0;
// How fast the recent frames' error forgets earlier frames (about the
// last five count).
constexpr double kExpectedDecay = 0.8;
// d log(error) / d log(lambda) of a frame coded against the previous
// picture, until frames coded twice tell it: flatter than a first
// picture's, whose search sets the slope of the first frame.
constexpr double kInterSlope = 0.3;
// A frame whose reach is at least this (of 1 + kReuseLookAhead at most)
// has nearly every pixel shown by every frame of the look-ahead: the
// first picture of a still stretch, whose error the stretch repeats.
constexpr double kStillReach = 4.5;
// A frame first coded lower than the movie's lambda, for the floor by the
// frames before it, that comes out this far (dB) above the floor's aim is
// coded once more nearer it.
constexpr double kLiftedAbove = 1.0;
// Without a frame count the debt so far is paid over this many frames, or
// as many as were coded, whichever is more.
constexpr std::int64_t kLeastHorizon = 30;
constexpr double kLeastSlope = 0.2;
constexpr double kMostSlope = 3.0;
// A lambda raised this far over the first frame's while the stream stays
// well above its target: a dearer byte no longer buys error back.
constexpr double kRaisedForNothing = 16;
// The first picture of a still stretch whose first coding comes out this
// far above the PSNR the movie allows from here on is coded once more, at
// a lambda raised for a little above that PSNR (at most kCeilingStep
// times), and the movie's lambda follows: its error is the stretch's, so
// a picture coded far better than the movie needs fixes those bytes on
// every frame that shows it.
constexpr double kCeilingAbove = 2.0;
constexpr double kCeilingAim = 0.5;
// A frame that several frames show (by its reuse weights) is coded again
// nearer the allowed PSNR: kCeilingAbove and kCeilingAim divided by how
// many, the first no less than this.
constexpr double kCeilingLeast = 0.5;
constexpr double kCeilingSlope = 0.8;
constexpr double kCeilingStep = 4;
constexpr std::size_t kCeilingTries = 3;
// A raised coding whose error rose less than this (dB) is followed by a
// step of kCeilingStep, or ends the search once over the floor; the
// movie's lambda follows a raised coding only where its error rose at
// least kCeilingAdopt.
constexpr double kCeilingUnchanged = 0.1;
constexpr double kCeilingAdopt = 0.25;
// Within this of the aim (dB) the search upwards ends.
constexpr double kCeilingClose = 0.3;
// The first frame's search steps this far up from a higher lambda that
// changed nothing.
constexpr double kFarStep = 16;

// The squared error of a frame at `psnr` dB.
double error_at(const QualityGoal& goal, double psnr) {
  return 3.0 * static_cast<double>(goal.pixel_count) * 255.0 * 255.0 / std::pow(10.0, psnr / 10.0);
}

// The most squared error a frame may have before it is coded again.
double floor_error_of(const QualityGoal& goal) { return error_at(goal, goal.target_psnr - kFloorBelow); }

double error_of(const FrameTrial& t) { return std::max(1.0, static_cast<double>(t.squared_error)); }

// Whether coding `after`, made after `before` at another lambda, changed
// next to nothing: at a lower lambda the error hardly fell, at a higher
// one the bytes hardly did.
bool changed_nothing(const FrameTrial& before, const FrameTrial& after) {
  if (after.lambda < before.lambda) return error_of(after) >= 0.99 * error_of(before);
  return static_cast<double>(after.payload_length) >= 0.998 * static_cast<double>(before.payload_length);
}

// The slope between two codings of one frame at different lambdas, if they
// tell one.
double slope_between(const FrameTrial& a, const FrameTrial& b, double otherwise) {
  if (a.lambda == b.lambda || a.squared_error == b.squared_error) return otherwise;
  const double s = std::log(error_of(a) / error_of(b)) / std::log(a.lambda / b.lambda);
  return std::clamp(s, kLeastSlope, kMostSlope);
}

double clamp_lambda(double lambda) { return std::clamp(lambda, kLeastLambda, kMaxLambda); }

// The first frame: a search for the lambda that puts it inside the window
// around the target, by the slope between the last two codings, kept
// between the largest lambda that reached the target and the smallest that
// missed it.
double next_first_frame_lambda(const QualityGoal& goal, const QualityState& state, std::span<const FrameTrial> tries) {
  const FrameTrial& last = tries.back();
  const double e = error_of(last);
  const double most_error = error_at(goal, goal.target_psnr - kFirstBelow);
  const double least_error = error_at(goal, goal.target_psnr + kFirstAbove);
  if (e <= most_error && e >= least_error) return 0;
  if (e < least_error && (last.lambda >= kMaxLambda || at_fewest_bytes(last, goal.pixel_count))) return 0;
  // A higher lambda that changed nothing has not yet reached the bytes
  // that answer to it (a flat picture, held by the cap): a far higher one
  // may. A lower one that changed nothing ends the search.
  if (tries.size() >= 2 && changed_nothing(tries[tries.size() - 2], last)) {
    if (last.lambda < tries[tries.size() - 2].lambda || tries.size() + 1 == kMaxTries) return 0;
    return clamp_lambda(last.lambda * kFarStep);
  }
  if (e > most_error && last.lambda <= kLeastLambda) return 0;
  double reached = 0;  // the largest lambda within the target
  double missed = 0;   // the smallest beyond it
  for (const FrameTrial& t : tries) {
    if (error_of(t) <= most_error)
      reached = std::max(reached, t.lambda);
    else
      missed = missed == 0 ? t.lambda : std::min(missed, t.lambda);
  }
  // The last coding allowed is kept: a frame below the floor is coded once
  // more at the lambda that reached the target, where there is one.
  if (tries.size() + 1 == kMaxTries) {
    const bool below_floor = e > floor_error_of(goal);
    return below_floor && reached > 0 ? reached : 0;
  }
  const double slope = tries.size() >= 2 ? slope_between(last, tries[tries.size() - 2], state.slope) : state.slope;
  const double aim = error_at(goal, goal.target_psnr + kAimAbove);
  double next = last.lambda * std::clamp(std::pow(aim / e, 1.0 / slope), 1.0 / 16, 16.0);
  if ((reached > 0 && next <= reached) || (missed > 0 && next >= missed)) {
    if (reached > 0 && missed > 0)
      next = std::sqrt(reached * missed);
    else if (reached > 0)
      next = reached * 2;
    else
      next = missed / 2;
  }
  next = clamp_lambda(next);
  return next == last.lambda ? 0 : next;
}

// The mean error a frame may have from here on, for the stream to end at
// the aim: the budget left over the frames left, or, without a frame count,
// the debt so far paid over a horizon.
double budget_error(const QualityGoal& goal, const QualityState& state) {
  const double aim = error_at(goal, goal.target_psnr + kAimAbove);
  const double frames = static_cast<double>(state.frames);
  double allowed = aim;
  if (goal.frame_count > state.frames) {
    const double left = static_cast<double>(goal.frame_count - state.frames);
    allowed = (static_cast<double>(goal.frame_count) * aim - state.squared_error) / left;
  } else if (goal.frame_count == 0) {
    const double horizon = static_cast<double>(std::max(state.frames, kLeastHorizon));
    allowed = aim - (state.squared_error - frames * aim) / horizon;
  }
  return allowed;
}

// The budget, never aimed outside the window.
double allowed_error(const QualityGoal& goal, const QualityState& state) {
  return std::clamp(budget_error(goal, state), error_at(goal, goal.target_psnr + kAimedMost),
                    error_at(goal, goal.target_psnr + kAimedLeast));
}

// A frame whose first coding came out far above the allowed PSNR: a
// search upwards from it for the lambda of a little above that PSNR,
// between the codings that ended above and below it; the coding nearest
// it, and not under the floor, is kept (coded once more if it was not the
// last).
double next_raised_lambda(const QualityGoal& goal, const QualityState& state, std::span<const FrameTrial> tries,
                          double reach) {
  const FrameTrial& last = tries.back();
  const double e = error_of(last);
  const double floor_error = floor_error_of(goal);
  const double allowed = allowed_error(goal, state);
  // A frame that more frames show moves the stream further.
  const double shown = std::max(1.0, reach);
  const double aim = allowed / std::pow(10.0, kCeilingAim / shown / 10);
  if (tries.size() == 1) {
    if (last.lambda >= kMaxLambda || at_fewest_bytes(last, goal.pixel_count)) return 0;
    if (e * std::pow(10.0, std::max(kCeilingLeast, kCeilingAbove / shown) / 10) >= allowed) return 0;
    // By a slope no flatter than a photograph's: a step too far lands
    // under the floor.
    const double slope = std::max(state.slope, kCeilingSlope);
    return clamp_lambda(last.lambda * std::clamp(std::pow(aim / e, 1.0 / slope), kLambdaStep, kCeilingStep));
  }
  for (std::size_t i = 0; i + 1 < tries.size(); ++i)
    if (tries[i].lambda == last.lambda) return 0;  // the nearest, coded again
  // A raise that saved next to no byte: what the frame spends answers to
  // no lambda within reach (a flat picture held by the cap), so a search
  // further up would only code it again for nothing. The last is kept.
  if (changed_nothing(tries[tries.size() - 2], last) && e <= floor_error) return 0;
  // A raised lambda that left the error as it was: the next a far step up.
  const bool unchanged = error_of(last) < error_of(tries[tries.size() - 2]) * std::pow(10.0, kCeilingUnchanged / 10);
  const FrameTrial* nearest = nullptr;
  double below = 0;  // the largest lambda whose error is under the aim
  double above = 0;  // the smallest whose error is over it
  for (const FrameTrial& t : tries) {
    if (error_of(t) <= aim)
      below = std::max(below, t.lambda);
    else
      above = above == 0 ? t.lambda : std::min(above, t.lambda);
    if (error_of(t) <= floor_error &&
        (nearest == nullptr || std::abs(std::log(error_of(t) / aim)) < std::abs(std::log(error_of(*nearest) / aim))))
      nearest = &t;
  }
  const bool close = std::abs(std::log(e / aim)) <= std::log(std::pow(10.0, kCeilingClose / 10));
  if (!close && tries.size() <= kCeilingTries && last.lambda < kMaxLambda && !at_fewest_bytes(last, goal.pixel_count)) {
    if (above > 0) return std::sqrt(below * above);
    if (unchanged) return e <= floor_error ? 0 : clamp_lambda(last.lambda * kCeilingStep);
    const double slope = slope_between(last, tries[tries.size() - 2], state.slope);
    return clamp_lambda(last.lambda * std::clamp(std::pow(aim / e, 1.0 / slope), kLambdaStep, kCeilingStep));
  }
  return nearest != &last ? nearest->lambda : 0;
}

// Where a frame coded again for the floor aims, how far above that aim a
// coding over the floor may be kept, and how far lambda falls at least.
struct FloorAim {
  double error = 0;
  double close = 0;  // dB
  double least_step = 0;  // the least factor lambda falls by below a coding under the floor
};

// A frame that few others show may sit just over the floor: the bytes
// that lift it higher buy error that no later frame carries. One that more
// frames reuse aims higher by its reach (the mean of its reuse weights),
// up to the target. While the stream is behind its budget (the frames to
// come would have to average more than 0.2 dB above the target) every
// frame at the floor deepens the debt: the aim is then the safer one.
FloorAim floor_aim(const QualityGoal& goal, const QualityState& state, double reach) {
  const double margin = std::clamp(kFloorMargin + kFloorMarginPerReach * (reach - 1), kFloorMargin, kFloorBelow);
  if (budget_error(goal, state) >= error_at(goal, goal.target_psnr + 2 * kAimAbove))
    return {error_at(goal, goal.target_psnr - kFloorBelow + margin), kFloorMarginClose, kFloorMarginStep};
  return {error_at(goal, goal.target_psnr - std::min(kFloorAim, kFloorBelow - margin)), kFloorClose, kFloorStep};
}

// A frame coded lower for the floor whose last coding is over it: while
// the largest lambda over the floor came out well above the floor's aim
// and tries are left, one more between it and the smallest lambda under
// the floor (by the line through the two in log error against log
// lambda); the largest lambda over the floor is kept, coded once more if
// it was not the last.
double next_floor_refined(const QualityGoal& goal, const QualityState& state, std::span<const FrameTrial> tries,
                          double reach) {
  const double floor_error = floor_error_of(goal);
  const FloorAim aim = floor_aim(goal, state, reach);
  const FrameTrial* over = nullptr;   // the largest lambda over the floor
  const FrameTrial* under = nullptr;  // the smallest under it
  for (const FrameTrial& t : tries) {
    if (error_of(t) <= floor_error) {
      if (over == nullptr || t.lambda > over->lambda) over = &t;
    } else if (under == nullptr || t.lambda < under->lambda) {
      under = &t;
    }
  }
  if (over == nullptr) return 0;
  const FrameTrial& last = tries.back();
  const bool close = error_of(*over) >= aim.error / std::pow(10.0, aim.close / 10);
  if (!close && under != nullptr && tries.size() + 2 <= kMaxTries && under->lambda > over->lambda &&
      error_of(*under) > error_of(*over)) {
    const double t = std::clamp(std::log(aim.error / error_of(*over)) / std::log(error_of(*under) / error_of(*over)), 0.3, 0.7);
    const double next = over->lambda * std::pow(under->lambda / over->lambda, t);
    if (next > over->lambda && next < under->lambda) return next;
  }
  return &last == over ? 0 : over->lambda;
}

}  // namespace

std::size_t fewest_payload_bytes(std::size_t pixel_count) {
  const std::size_t runs = payload_size(run_section_size(runs_for_stretch(pixel_count)), 0);
  if (pixel_count % 2 != 0) return runs;
  return std::min(runs, payload_size(packed_section_size(pixel_count), 0));
}

bool at_fewest_bytes(const FrameTrial& coding, std::size_t pixel_count) {
  const std::size_t fewest = fewest_payload_bytes(pixel_count);
  return coding.payload_length > 0 && coding.payload_length <= fewest + fewest / 32;
}

double first_lambda(const QualityGoal& goal, const QualityState& state, double reach) {
  if (state.lambda > 0) {
    if (state.floor_lambda <= 0) return state.lambda;
    const double aim = floor_aim(goal, state, reach).error;
    const double at_aim = state.floor_lambda * std::pow(aim / floor_error_of(goal), 1.0 / state.slope);
    return clamp_lambda(std::min(state.lambda, at_aim));
  }
  // About the error a pixel may have at the target, times 1.5: measured
  // near the lambda of that PSNR on photographs.
  return clamp_lambda(1.5 * error_at(goal, goal.target_psnr) / static_cast<double>(std::max<std::size_t>(goal.pixel_count, 1)));
}

double next_lambda(const QualityGoal& goal, const QualityState& state, std::span<const FrameTrial> tries,
                   double reach) {
  if (tries.empty()) return 0;
  if (state.frames == 0) return next_first_frame_lambda(goal, state, tries);
  const FrameTrial& last = tries.back();
  const double e = error_of(last);
  const double floor_error = floor_error_of(goal);
  const bool still_start = reach >= kStillReach;
  const bool raised = tries.size() >= 2 && tries[1].lambda > tries[0].lambda;
  if (tries.size() == 1 && e <= floor_error) {
    if (still_start) return next_raised_lambda(goal, state, tries, reach);
    // First coded lower than the movie's lambda, for the floor by the
    // frames before it, and far above the floor's aim: once more nearer
    // it, by a slope no flatter than a photograph's (a step too far lands
    // under the floor), never above the movie's lambda.
    const double aim = floor_aim(goal, state, reach).error;
    if (last.lambda >= state.lambda || e * std::pow(10.0, kLiftedAbove / 10) >= aim) return 0;
    const double step = std::max(kLambdaStep, std::pow(aim / e, 1.0 / std::max(state.slope, kCeilingSlope)));
    return clamp_lambda(std::min(state.lambda, last.lambda * step));
  }
  if (raised && still_start) return next_raised_lambda(goal, state, tries, reach);
  // A coding lifted towards the floor's aim is kept where it is over the
  // floor; under it, the search for the floor goes on between the two.
  if (raised && e <= floor_error) return 0;
  if (std::any_of(tries.begin(), tries.end(), [&](const FrameTrial& t) { return error_of(t) <= floor_error; }))
    return next_floor_refined(goal, state, tries, reach);
  // Under the floor: lower lambda, unless it is at its least or a lower
  // lambda changed nothing on an earlier frame at a lambda at least as
  // high. A lower lambda that changed nothing on this frame (a picture
  // held by the cap, whose error answers only far lower) is followed by a
  // far step down, once.
  if (last.lambda <= kLeastLambda || last.lambda <= state.futile_lambda) return 0;
  if (tries.size() >= 2 && changed_nothing(tries[tries.size() - 2], last)) {
    if (tries[tries.size() - 2].lambda >= 0.99 * kFarStep * last.lambda) return 0;
    return clamp_lambda(last.lambda / kFarStep);
  }
  // The first step by a slope no flatter than a photograph's: a step too
  // far lands far above the floor.
  const double slope = tries.size() >= 2 ? slope_between(last, tries[tries.size() - 2], state.slope)
                                         : std::max(state.slope, kCeilingSlope);
  const FloorAim aim = floor_aim(goal, state, reach);
  return clamp_lambda(last.lambda * std::clamp(std::pow(aim.error / e, 1.0 / slope), 1.0 / 64, 1.0 / aim.least_step));
}

namespace {

// Where the frame just taken would have come out at the floor, kept
// while that is under the movie's lambda: the next frames, like it, would
// otherwise come out under the floor at the movie's lambda and be coded
// twice.
void update_floor_lambda(const QualityGoal& goal, QualityState& state, std::span<const FrameTrial> tries) {
  const FrameTrial& kept = tries.back();
  state.floor_lambda = 0;
  if (at_fewest_bytes(kept, goal.pixel_count)) return;
  const double slope = tries.size() >= 2 ? slope_between(kept, tries[tries.size() - 2], state.slope) : state.slope;
  const double at_floor = kept.lambda * std::pow(floor_error_of(goal) / error_of(kept), 1.0 / slope);
  if (at_floor < state.lambda) state.floor_lambda = at_floor;
}

// The frames left to come, as the budget counts them.
double frames_left(const QualityGoal& goal, const QualityState& state) {
  if (goal.frame_count > state.frames) return static_cast<double>(goal.frame_count - state.frames);
  if (goal.frame_count == 0) return static_cast<double>(std::max(state.frames, kLeastHorizon));
  return 0;
}

// The movie's lambda after a frame: where the stream would end, were the
// frames left like the recent ones at the movie's lambda, decides whether
// it moves; it moves to where the recent frames were measured, moved by
// the slope to the error that ends the stream at the aim. Taken from the
// measurements rather than from the lambda now, a slope that is wrong is
// corrected by the next frames instead of adding up.
double corrected_lambda(const QualityGoal& goal, const QualityState& state) {
  const double left = frames_left(goal, state);
  if (left == 0 || state.expected_weight < kLeastMeasuredWeight) return state.lambda;
  const double measured = state.expected_error / state.expected_weight;
  const double measured_lambda = std::exp(state.expected_log_lambda / state.expected_weight);
  const double frames = static_cast<double>(state.frames);
  const double expected =
      std::min(measured * std::pow(state.lambda / measured_lambda, state.slope), floor_error_of(goal));
  const double end = (state.squared_error + left * expected) / (frames + left);
  if (end <= error_at(goal, goal.target_psnr - kBandBelow) && end >= error_at(goal, goal.target_psnr + kBandAbove))
    return state.lambda;
  const double aim = error_at(goal, goal.target_psnr + kBandAim);
  const double needed = std::max((aim * (frames + left) - state.squared_error) / left, measured / 16);
  const double lambda = measured_lambda * std::pow(needed / measured, 1.0 / state.slope);
  const double step = std::pow(kBandStep, std::max(1.0, kUrgentFrames / left));
  return clamp_lambda(std::clamp(lambda, state.lambda / step, state.lambda * step));
}

}  // namespace

void take_frame(const QualityGoal& goal, QualityState& state, std::span<const FrameTrial> tries) {
  if (tries.empty()) return;
  const FrameTrial& kept = tries.back();
  const FrameTrial& first = tries.front();
  // A search upwards tells of one picture's error (often a refinement of a
  // still picture, which hardly answers to lambda), not of the movie's;
  // the first frame's search, of a first picture's.
  const bool raised = tries.size() >= 2 && tries[1].lambda > first.lambda;
  if (tries.size() >= 2 && state.frames > 0 && !raised)
    state.slope = slope_between(kept, tries[tries.size() - 2], state.slope);
  // The movie's lambda moves to a raised coding's only where the error
  // answered to it, and the coding was raised over the movie's lambda.
  const bool adopted = raised && kept.lambda > state.lambda &&
                       error_of(kept) >= error_of(first) * std::pow(10.0, kCeilingAdopt / 10);
  const bool lower_changed_nothing = tries.size() >= 2 && kept.lambda < tries[tries.size() - 2].lambda &&
                                     changed_nothing(tries[tries.size() - 2], kept);
  const double floor_error = floor_error_of(goal);
  const bool under_floor = error_of(first) > floor_error;
  if (!under_floor)
    state.futile_lambda = 0;
  else if (lower_changed_nothing && error_of(kept) > floor_error)
    state.futile_lambda = std::max(state.futile_lambda, first.lambda);
  const bool fewest = at_fewest_bytes(kept, goal.pixel_count);
  if (fewest)
    ++state.fewest_bytes_frames;
  else if (kept.lambda >= kMaxLambda)
    ++state.greatest_lambda_frames;
  if (kept.lambda <= kLeastLambda || lower_changed_nothing || (under_floor && first.lambda <= state.futile_lambda)) {
    ++state.closest_frames;
    state.closest_error += static_cast<double>(kept.squared_error);
  }
  const bool first_frame = state.frames == 0;
  ++state.frames;
  state.squared_error += static_cast<double>(kept.squared_error);
  // The first frame, and a frame coded again far above the aim, set the
  // movie's lambda where their search ended.
  if (first_frame || adopted) {
    state.lambda = kept.lambda;
    if (first_frame) {
      state.first_frame_lambda = kept.lambda;
      state.slope = kInterSlope;
    }
    state.expected_error = error_of(kept);
    state.expected_log_lambda = std::log(kept.lambda);
    state.expected_weight = 1;
    state.floor_lambda = 0;
    return;
  }
  update_floor_lambda(goal, state, tries);
  // A frame in its fewest bytes far above the target tells nothing of
  // what a dearer byte would save (the stream ends above with a note); one
  // nearer still tells where the stream heads.
  if (at_fewest_bytes(first, goal.pixel_count) && error_of(first) < error_at(goal, goal.target_psnr + kReportAbove))
    return;
  // The frame's first coding measured at its own lambda (that of an
  // earlier state, or lower for the floor); a frame that the floor lifts
  // counts at the floor's error.
  state.expected_error = kExpectedDecay * state.expected_error + std::min(error_of(first), floor_error);
  state.expected_log_lambda = kExpectedDecay * state.expected_log_lambda + std::log(first.lambda);
  state.expected_weight = kExpectedDecay * state.expected_weight + 1;
  state.lambda = corrected_lambda(goal, state);
}

void take_repeat(QualityState& state, const FrameTrial& repeat) {
  ++state.frames;
  ++state.fewest_bytes_frames;
  state.squared_error += static_cast<double>(repeat.squared_error);
}

namespace {

// Keeps the state after the frame just taken among the recent ones.
void keep_recent(QualityCarry& carry) {
  carry.recent.push_back(carry.latest);
  while (static_cast<std::int64_t>(carry.recent.size()) > kDecisionDelay) carry.recent.pop_front();
}

}  // namespace

bool decidable(const QualityCarry& carry, std::int64_t index) {
  return index == 0 || carry.latest.frames > std::max<std::int64_t>(index - kDecisionDelay, 0);
}

QualityState deciding_state(const QualityCarry& carry, std::int64_t index) {
  if (index <= 0 || carry.recent.empty()) return {};
  // recent holds the states after frames taken - size .. taken - 1.
  const std::int64_t taken = carry.latest.frames;
  const std::int64_t from = std::max<std::int64_t>(index - kDecisionDelay, 0);
  const std::int64_t at = from - (taken - static_cast<std::int64_t>(carry.recent.size()));
  return carry.recent[static_cast<std::size_t>(std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(carry.recent.size()) - 1))];
}

void take_frame(const QualityGoal& goal, QualityCarry& carry, std::span<const FrameTrial> tries) {
  take_frame(goal, carry.latest, tries);
  keep_recent(carry);
}

void take_repeat(QualityCarry& carry, const FrameTrial& repeat) {
  take_repeat(carry.latest, repeat);
  keep_recent(carry);
}

bool repeats_previous(std::span<const Rgb888> source, std::span<const Rgb888> previous_source) {
  static_assert(sizeof(Rgb888) == 3, "compared as bytes");
  return source.size() == previous_source.size() &&
         (source.empty() || std::memcmp(source.data(), previous_source.data(), source.size_bytes()) == 0);
}

FrameTrial repeat_previous(std::span<const Rgb565> previous, std::span<Rgb565> rebuilt,
                           std::span<std::uint8_t> payload, std::span<std::uint8_t> code_room,
                           std::size_t pixel_count, std::uint64_t previous_error) {
  if (previous.size() < pixel_count || rebuilt.size() < pixel_count || code_room.size() < pixel_count ||
      payload.size() < kPayloadCapacity || pixel_count == 0)
    return {};
  constexpr std::uint8_t kSamePlace = 5;  // the previous frame's pixel at the same place
  static_assert(kPredictorTable[kSamePlace].from_previous == 1 && kPredictorTable[kSamePlace].dx == 0 &&
                kPredictorTable[kSamePlace].dy == 0);
  std::fill_n(code_room.begin(), pixel_count, kSamePlace);
  std::copy_n(previous.begin(), pixel_count, rebuilt.begin());
  const std::size_t length = write_payload(code_room.first(pixel_count), {}, kLevelRuns, payload);
  return {kMaxLambda, length, previous_error};
}

QualityReport report_quality(const QualityGoal& goal, const QualityState& state) {
  QualityReport report;
  if (state.frames == 0 || goal.pixel_count == 0) return report;
  const std::uint64_t pixels = static_cast<std::uint64_t>(state.frames) * goal.pixel_count;
  report.psnr = psnr_of(static_cast<std::uint64_t>(std::llround(state.squared_error)), pixels);
  if (report.psnr < goal.target_psnr - 0.2 && state.closest_frames > 0) {
    report.outcome = QualityOutcome::unreachable;
    report.highest_psnr = psnr_of(static_cast<std::uint64_t>(std::llround(state.closest_error)),
                                  static_cast<std::uint64_t>(state.closest_frames) * goal.pixel_count);
  } else if (report.psnr > goal.target_psnr + kReportAbove) {
    // Most frames in their fewest bytes; else lambda at its greatest, or
    // raised far above where the first frame put it, with the error still
    // small: the cap keeps it so.
    if (2 * state.fewest_bytes_frames >= state.frames)
      report.outcome = QualityOutcome::above_at_fewest_bytes;
    else if (state.lambda >= kMaxLambda || state.lambda >= kRaisedForNothing * state.first_frame_lambda ||
             2 * state.greatest_lambda_frames >= state.frames)
      report.outcome = QualityOutcome::above_by_cap;
  }
  return report;
}

}  // namespace qmx
