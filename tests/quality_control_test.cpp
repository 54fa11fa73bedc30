// The movie's lambda control for -q, on synthetic frames whose error and
// bytes follow set curves of lambda (a steady scene, one whose bytes do
// not answer to lambda, a cut to a harder scene, a still stretch, targets
// out of reach), and on small clips through the rate-distortion coder.
#include "rate/quality_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "coder/rd_coder.h"
#include "coder/lambda_range.h"
#include "stream/payload.h"
#include "stream/stream_format.h"

namespace {

using qmx::FrameTrial;
using qmx::QualityGoal;
using qmx::QualityOutcome;
using qmx::QualityState;

constexpr std::size_t kPixels = 320 * 240;

double error_at(double psnr) { return 3.0 * kPixels * 255.0 * 255.0 / std::pow(10.0, psnr / 10.0); }
double psnr_of(double error, double frames) { return qmx::psnr_of(static_cast<std::uint64_t>(error), static_cast<std::uint64_t>(frames * kPixels)); }

// A frame's error and bytes as curves of lambda: the error grows as
// lambda^slope from `scale` (the error at lambda 1) and never falls under
// `least_error` (the closest the frame gets) nor rises over `most_error`;
// the bytes fall as 1 / sqrt(lambda) to the fewest a frame can have. A
// still frame repeats the previous picture: coded, it refines it (a byte
// buys lambda of error) towards 0.8 dB better than a first coding at that
// lambda, and once a coding is in its fewest bytes the next still frame is
// a repeat, as the driver makes it.
struct Curve {
  double scale = 0;
  double slope = 0.8;
  double least_error = 0;
  double most_error = 1e12;
  double bytes_at_one = 0;  // 0: always the fewest bytes
  bool still = false;
};

FrameTrial code_at(const Curve& c, double lambda, const FrameTrial& previous) {
  const double fewest = static_cast<double>(qmx::fewest_payload_bytes(kPixels));
  const double error = std::clamp(c.scale * std::pow(lambda, c.slope), c.least_error, c.most_error);
  if (c.still) {
    const double before = static_cast<double>(previous.squared_error);
    const double refined = std::min(before, std::max(error / 1.2, 0.7 * before));
    return {lambda, static_cast<std::size_t>(fewest + (before - refined) / lambda), static_cast<std::uint64_t>(refined)};
  }
  const double bytes = std::max(fewest, c.bytes_at_one / std::sqrt(lambda));
  return {lambda, static_cast<std::size_t>(bytes), static_cast<std::uint64_t>(error)};
}

// A photograph: about 35 dB at lambda 100.
Curve photo(double harder = 1) { return {harder * error_at(35) / std::pow(100.0, 0.8), 0.8, error_at(43), 1e12, 3e5}; }

struct MovieRun {
  double psnr = 0;
  double worst = 1e9;
  double bytes = 0;
  std::size_t codings = 0;
  double largest_step = 1;  // between the first lambdas of consecutive frames
  std::size_t moves = 0;     // frames first coded at another lambda than the frame before
  qmx::QualityReport report;
};

MovieRun run_movie(const std::vector<Curve>& movie, double target, bool count_known) {
  const QualityGoal goal{target, kPixels, count_known ? static_cast<std::int64_t>(movie.size()) : 0};
  qmx::QualityCarry state;  // each frame decided from the state a few frames back, as the driver does
  MovieRun run;
  double error = 0;
  double last_lambda = 0;
  std::int64_t last_coded = 0;
  FrameTrial previous;
  std::vector<bool> retried;  // each frame's, coded again
  for (std::size_t i = 0; i < movie.size(); ++i) {
    const Curve& c = movie[i];
    const std::int64_t index = static_cast<std::int64_t>(i);
    retried.push_back(false);
    // The frames that show this one's error, as the reuse weights of a
    // look-ahead of four tell it: itself and the still frames after it.
    double reach = 1;
    for (std::size_t k = i + 1; k < movie.size() && k <= i + 4 && movie[k].still; ++k) ++reach;
    FrameTrial kept;
    if (c.still && qmx::at_fewest_bytes(previous, kPixels)) {
      kept = {qmx::kMaxLambda, qmx::fewest_payload_bytes(kPixels), previous.squared_error};
      qmx::take_repeat(state, kept);
    } else {
      double first = 0;
      std::size_t codings = 0;
      kept = qmx::code_for_quality(goal, state, [&](double lambda) {
        if (first == 0) first = lambda;
        ++codings;
        return code_at(c, lambda, previous);
      }, reach);
      // The first frame's first coding is a guess: its search's end counts.
      // After a frame coded again for the floor lambda may fall further:
      // a frame's first lambda follows the frames kDecisionDelay before it.
      bool after_retry = false;
      for (std::int64_t j = std::max<std::int64_t>(last_coded - qmx::kDecisionDelay, 0);
           j <= index - qmx::kDecisionDelay; ++j)
        after_retry = after_retry || retried[static_cast<std::size_t>(j)];
      if (last_lambda > 0 && !after_retry) {
        run.largest_step = std::max(run.largest_step, std::max(first / last_lambda, last_lambda / first));
        if (first != last_lambda) ++run.moves;
      }
      last_lambda = last_lambda > 0 ? first : kept.lambda;
      last_coded = index;
      retried.back() = codings > 1;
      run.codings += codings;
    }
    previous = kept;
    error += static_cast<double>(kept.squared_error);
    run.bytes += static_cast<double>(kept.payload_length);
    run.worst = std::min(run.worst, psnr_of(static_cast<double>(kept.squared_error), 1));
  }
  run.psnr = psnr_of(error, static_cast<double>(movie.size()));
  run.report = qmx::report_quality(goal, state);
  return run;
}

std::vector<Curve> steady(int frames) {
  std::mt19937 random(7);
  std::vector<Curve> movie;
  for (int i = 0; i < frames; ++i) movie.push_back(photo(0.9 + 0.2 * (random() % 100) / 100.0));
  return movie;
}

// The targets are met within -0.2/+0.5 dB, no frame falls a dB under, lambda
// moves by small steps and, on a steady scene, on few frames, and a lower
// target never costs more.
TEST(QualityControl, MovieMeetsTheTargetWithOneLambda) {
  struct Case {
    std::string name;
    std::vector<Curve> movie;
  };
  std::vector<Case> cases;
  cases.push_back({"steady", steady(60)});
  {
    // A cut to a scene four times as hard to code, after 20 frames.
    std::vector<Curve> movie(20, photo());
    movie.insert(movie.end(), 40, photo(4));
    cases.push_back({"cut", movie});
  }
  {
    // Still frames, then a cut to a harder picture that stays.
    std::vector<Curve> movie{photo()};
    Curve still = photo();
    still.still = true;
    movie.insert(movie.end(), 19, still);
    movie.push_back(photo(2));
    still.scale *= 2;
    movie.insert(movie.end(), 39, still);
    cases.push_back({"still, cut, still", movie});
  }
  {
    // A cross-fade: eight frames harder than the pictures either side.
    std::vector<Curve> movie(20, photo());
    for (int i = 0; i < 8; ++i) movie.push_back(photo(1.5 + 0.2 * i));
    movie.insert(movie.end(), 20, photo(2));
    cases.push_back({"fade", movie});
  }
  for (const Case& c : cases) {
    for (const bool known : {true, false}) {
      double larger_target_bytes = 1e18;
      for (const double target : {40.0, 38.0, 35.0, 33.0, 30.0}) {
        const MovieRun run = run_movie(c.movie, target, known);
        const std::string what = c.name + (known ? "" : " (count unknown)") + " at " + std::to_string(target);
        EXPECT_GE(run.psnr, target - 0.2) << what;
        EXPECT_LE(run.psnr, target + 0.5) << what;
        EXPECT_GE(run.worst, target - qmx::kFloorBelow) << what;
        EXPECT_LE(run.largest_step, 1.16) << what;
        if (c.name == "steady") {
          EXPECT_LE(run.moves, c.movie.size() / 4) << what;
        }
        EXPECT_LE(run.codings, c.movie.size() + c.movie.size() / 4) << what;
        EXPECT_LE(run.bytes, larger_target_bytes) << what;
        EXPECT_EQ(run.report.outcome, QualityOutcome::met) << what;
        larger_target_bytes = run.bytes;
      }
    }
  }
}

// Frames that cannot come near the target, either way, are told apart.
TEST(QualityControl, TargetsOutOfReachAreReportedWithTheReason) {
  struct Case {
    std::string name;
    Curve frame;
    double target;
    QualityOutcome outcome;
  };
  const double least = error_at(42.5);
  const Case cases[] = {
      // 16-bit colour tops out at 42.5 dB.
      {"above the closest", photo(), 45, QualityOutcome::unreachable},
      // Always in the fewest bytes, at 40 dB (a dark picture).
      {"dark", Curve{error_at(40), 0, 0, 1e12, 0}, 30, QualityOutcome::above_at_fewest_bytes},
      // The error stays under 38 dB whatever lambda costs: the cap holds it.
      {"capped", Curve{error_at(45) / std::pow(100.0, 0.8), 0.8, 0, error_at(38), 2e7}, 30,
       QualityOutcome::above_by_cap},
  };
  for (const Case& c : cases) {
    Curve frame = c.frame;
    if (c.outcome == QualityOutcome::unreachable) frame.least_error = least;
    const MovieRun run = run_movie(std::vector<Curve>(40, frame), c.target, true);
    EXPECT_EQ(run.report.outcome, c.outcome) << c.name;
    if (c.outcome == QualityOutcome::unreachable) {
      EXPECT_NEAR(run.report.highest_psnr, 42.5, 0.05) << c.name;
      EXPECT_NEAR(run.psnr, 42.5, 0.05) << c.name;  // every frame at its closest
    }
    EXPECT_LE(run.codings, 40u + qmx::kMaxTries) << c.name;  // no frame is probed for nothing
  }
}

// A coding that changes nothing ends the first frame's search and spares
// later frames the same probe; a frame under the floor is coded again a
// few times at most.
TEST(QualityControl, ProbesThatChangeNothingAreNotRepeated) {
  const QualityGoal goal{35, kPixels, 10};
  const auto count_codings = [&](QualityState& state, auto error_of_coding) {
    int codings = 0;
    qmx::code_for_quality(goal, state, [&](double lambda) {
      ++codings;
      return FrameTrial{lambda, 9000, static_cast<std::uint64_t>(error_of_coding(lambda, codings))};
    });
    return codings;
  };
  // The error answers to nothing: the second coding ends the search, and
  // the next frame under the floor is coded once.
  QualityState stuck;
  EXPECT_EQ(count_codings(stuck, [](double, int) { return error_at(30); }), 2);
  EXPECT_EQ(count_codings(stuck, [](double, int) { return error_at(30); }), 1);
  // After a first frame at the target, a frame far under the floor whose
  // error does fall is coded again while it stays under the floor, within
  // the tries a frame has.
  QualityState fine;
  EXPECT_EQ(count_codings(fine, [](double, int) { return error_at(35.1); }), 1);
  const int codings = count_codings(fine, [](double, int codings) { return error_at(25 + codings); });
  EXPECT_GT(codings, 3);
  EXPECT_LE(codings, static_cast<int>(qmx::kMaxTries));
}

// A frame under the floor is coded again while a lower lambda still
// lowers its error: one held by the cap just under the floor down to a
// tenth of the movie's lambda comes out over it, and so does the next one
// like it. One whose error falls ever more steeply as lambda falls (a
// fade), where the step by the slope lands far above the floor, is
// brought back near it: not above the target.
TEST(QualityControl, FloorIsMetJustOverIt) {
  const QualityGoal goal{35, kPixels, 10};
  QualityState state;
  qmx::code_for_quality(goal, state, [](double lambda) { return code_at(photo(), lambda, {}); });
  const double movie = state.lambda;
  const std::size_t bytes = 10 * qmx::fewest_payload_bytes(kPixels);
  const auto held = [&](double lambda) {
    const double psnr = lambda > movie / 10 ? 33.9 : 35.0;
    return FrameTrial{lambda, bytes, static_cast<std::uint64_t>(error_at(psnr))};
  };
  for (int frame = 0; frame < 2; ++frame) {
    const FrameTrial kept = qmx::code_for_quality(goal, state, held);
    EXPECT_GE(psnr_of(static_cast<double>(kept.squared_error), 1), 35 - qmx::kFloorBelow) << frame;
  }
  QualityState fading = state;
  const auto steep = [&](double lambda) {
    const double octaves = std::max(0.0, std::log2(fading.lambda / lambda));
    return FrameTrial{lambda, bytes, static_cast<std::uint64_t>(error_at(31.5 + octaves * octaves))};
  };
  const double psnr = psnr_of(static_cast<double>(qmx::code_for_quality(goal, fading, steep).squared_error), 1);
  EXPECT_GE(psnr, 35 - qmx::kFloorBelow);
  EXPECT_LT(psnr, 35);
}

// A frame under the floor that nothing else shows is brought just over
// the floor: the bytes that would lift it further buy error no later frame
// carries. One that the next frames reuse aims higher, up to the target,
// and while the stream is behind its budget a frame keeps a safer margin.
TEST(QualityControl, FloorMarginGrowsWithReach) {
  struct Case {
    double reach;
    bool behind;  // a frame so far came out far under the target
    double least, most;  // dB, of the kept coding
  };
  const Case cases[] = {
      {1, false, 34.0, 34.35},
      {3, false, 34.35, 35.0},
      {5, false, 34.8, 35.3},
      {1, true, 34.3, 35.0},
  };
  const QualityGoal goal{35, kPixels, 60};
  for (const Case& c : cases) {
    QualityState state;
    qmx::code_for_quality(goal, state, [](double lambda) { return code_at(photo(), lambda, {}); });
    if (c.behind) qmx::take_repeat(state, {qmx::kMaxLambda, 0, static_cast<std::uint64_t>(error_at(30))});
    const FrameTrial kept =
        qmx::code_for_quality(goal, state, [](double lambda) { return code_at(photo(4), lambda, {}); }, c.reach);
    const double psnr = psnr_of(static_cast<double>(kept.squared_error), 1);
    EXPECT_GE(psnr, c.least) << c.reach << (c.behind ? " behind" : "");
    EXPECT_LE(psnr, c.most) << c.reach << (c.behind ? " behind" : "");
  }
}

// Small clips through the rate-distortion coder: the stream's PSNR lands
// in the window and every frame is a sound coding of the frame it rebuilt.
TEST(QualityControl, SmallClipThroughTheCoderMeetsTheTarget) {
  constexpr int w = 64, h = 32, frames = 6;
  constexpr std::size_t n = w * h;
  for (const double target : {30.0, 35.0, 38.5}) {
    const QualityGoal goal{target, n, frames};
    QualityState state;
    qmx::RdWork work;
    std::vector<qmx::Rgb565> previous;
    std::vector<qmx::Rgb565> rebuilt(n);
    std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
    std::vector<std::uint8_t> codes(n);
    std::uint64_t error = 0;
    for (int frame = 0; frame < frames; ++frame) {
      std::mt19937 random(static_cast<unsigned>(frame + 1));
      std::vector<qmx::Rgb888> source;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          source.push_back({static_cast<std::uint8_t>(60 + 2 * (x + 2 * frame) + random() % 9),
                            static_cast<std::uint8_t>(40 + 3 * y + random() % 9),
                            static_cast<std::uint8_t>(128 + 40 * std::sin((x + y) / 7.0) + random() % 5)});
      const FrameTrial kept = qmx::code_for_quality(goal, state, [&](double lambda) {
        const qmx::RdFrameResult r = qmx::encode_frame_rd(previous, source, rebuilt, payload, w, h, lambda, 5, work);
        return FrameTrial{lambda, r.payload_length, r.squared_error};
      });
      ASSERT_GT(kept.payload_length, 0u);
      // The kept coding is the one in the buffers.
      EXPECT_EQ(kept.squared_error, qmx::squared_error_of(rebuilt, source)) << target;
      std::vector<qmx::Rgb565> decoded(n);
      std::size_t literals = 0;
      const std::vector<qmx::Rgb565> black(n, 0);
      EXPECT_EQ(qmx::decode_payload(std::span(payload).first(kept.payload_length), previous.empty() ? black : previous,
                                    decoded, w, h, codes, literals)
                    .text,
                "");
      EXPECT_EQ(decoded, rebuilt);
      error += kept.squared_error;
      previous = rebuilt;
    }
    const double psnr = qmx::psnr_of(error, frames * n);
    EXPECT_GE(psnr, target - 0.2) << target;
    EXPECT_LE(psnr, target + 0.5) << target;
  }
}

// A repeat of the previous picture rebuilds to it, in the fewest bytes.
TEST(QualityControl, RepeatOfThePreviousPictureIsItsFewestBytes) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{4}, std::size_t{33}, kPixels}) {
    const int w = n == kPixels ? 320 : static_cast<int>(n);
    const int h = n == kPixels ? 240 : 1;
    std::vector<qmx::Rgb565> previous(n);
    for (std::size_t i = 0; i < n; ++i) previous[i] = static_cast<qmx::Rgb565>(i * 2654435761u);
    std::vector<qmx::Rgb565> rebuilt(n, 0);
    std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
    std::vector<std::uint8_t> codes(n);
    const FrameTrial t = qmx::repeat_previous(previous, rebuilt, payload, codes, n, 77);
    EXPECT_EQ(t.payload_length, qmx::fewest_payload_bytes(n)) << n;
    EXPECT_EQ(t.squared_error, 77u);
    EXPECT_EQ(rebuilt, previous);
    std::vector<qmx::Rgb565> decoded(n, 1);
    std::size_t literals = 0;
    EXPECT_EQ(qmx::decode_payload(std::span(payload).first(t.payload_length), previous, decoded, w, h, codes, literals)
                  .text,
              "")
        << n;
    EXPECT_EQ(decoded, previous) << n;
  }
}

}  // namespace
