// The best a -q controller can do under its floor, measured offline: one
// lambda for the whole series, and each frame that comes out more than the
// floor's distance under the target at it coded again at the largest
// lambda that brings it over the floor (a bisection); the series' lambda
// is searched until the stream's PSNR is within 0.02 dB of the target.
// Frames are coded in order with reuse weights from the look-ahead, as -q
// codes them. One "bytes psnr lambda floored passes" line per target.
//
//   floor_bound PREFIX FIRST LAST [--no-floor] [--floor=dB] [--cap=N] [--controller] TARGET...
//
// --no-floor: one lambda and nothing else (what --size reaches at those
// bytes); --floor sets how far under the target a frame may land (1 dB).
// --controller codes the series once per target with -q's controller
// instead, as the driver does (each frame decided from the state four
// frames back, repeats of a picture in its fewest bytes copied), and
// prints each frame's "frame lambda/psnr... (reach, the movie's lambda
// after it, the PSNR the budget allows the frames left) : psnr bytes" on
// standard error, to study where it leaves the bound. Its streams are the
// driver's, but where a clip repeats a picture (the driver's look-ahead
// weighs repeats by its own cheap pass).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "coder/lambda_range.h"
#include "coder/picture_measure.h"
#include "coder/rd_coder.h"
#include "common/frame.h"
#include "image/bmp_reader.h"
#include "rate/quality_control.h"
#include "rate/reuse_weights.h"
#include "stream/stream_format.h"

namespace {

struct Series {
  std::vector<std::vector<qmx::Rgb888>> sources;
  int width = 0;
  int height = 0;
  bool from_nothing = true;  // the first frame is frame 0
};

struct PassResult {
  std::uint64_t bytes = 0;
  std::uint64_t error = 0;
  int floored = 0;
};

double error_at(std::size_t pixels, double psnr) {
  return 3.0 * static_cast<double>(pixels) * 255.0 * 255.0 / std::pow(10.0, psnr / 10.0);
}

// The reuse weights of frame `f` from the look-ahead after it, as -q has
// them; empty for the last frame.
std::span<const std::uint16_t> weights_of(const Series& s, std::size_t f, std::span<const qmx::Rgb565> before,
                                          std::vector<std::uint16_t>& weights, qmx::ReuseWork& reuse) {
  std::vector<std::span<const qmx::Rgb888>> window;
  for (std::size_t k = f; k < s.sources.size() && k <= f + qmx::kReuseLookAhead; ++k)
    window.emplace_back(s.sources[k]);
  if (window.size() > 1 && qmx::reuse_weights(before, window, s.width, s.height, weights, reuse)) return weights;
  return {};
}

// Codes the series at `lambda`, each frame under `floor_error` coded again
// at the largest lambda (found to a factor of about 1.03) that puts it
// over that error, or at the least lambda.
PassResult code_series(const Series& s, double lambda, double floor_error, int cap) {
  const std::size_t n = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);
  qmx::RdWork work;
  qmx::ReuseWork reuse;
  std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
  std::vector<std::uint16_t> weights(n);
  std::vector<qmx::Rgb565> previous(n, 0), rebuilt(n, 0);
  PassResult result{qmx::kStreamOverheadBytes, 0, 0};
  for (std::size_t f = 0; f < s.sources.size(); ++f) {
    const std::span<const qmx::Rgb565> before =
        f == 0 && s.from_nothing ? std::span<const qmx::Rgb565>() : std::span<const qmx::Rgb565>(previous);
    const std::span<const std::uint16_t> frame_weights = weights_of(s, f, before, weights, reuse);
    const auto code = [&](double l) {
      return qmx::encode_frame_rd(before, s.sources[f], rebuilt, payload, s.width, s.height, l, cap, work,
                                  frame_weights);
    };
    qmx::RdFrameResult r = code(lambda);
    if (static_cast<double>(r.squared_error) > floor_error) {
      ++result.floored;
      // The error falls with lambda: bisect in log lambda between a lambda
      // over the floor and one under it.
      double under = lambda;
      double over = std::max(qmx::kLeastLambda, lambda / 4);
      qmx::RdFrameResult at_over = code(over);
      while (static_cast<double>(at_over.squared_error) > floor_error && over > qmx::kLeastLambda) {
        under = over;
        over = std::max(qmx::kLeastLambda, over / 8);
        at_over = code(over);
      }
      while (under / over > 1.03 && static_cast<double>(at_over.squared_error) <= floor_error) {
        const double mid = std::sqrt(under * over);
        const qmx::RdFrameResult m = code(mid);
        if (static_cast<double>(m.squared_error) <= floor_error) {
          over = mid;
          at_over = m;
        } else {
          under = mid;
        }
      }
      r = code(over);  // leaves its picture in `rebuilt`
    }
    result.bytes += qmx::frame_record_bytes(r.payload_length);
    result.error += r.squared_error;
    std::swap(previous, rebuilt);
  }
  return result;
}

// The series coded by -q's controller for `target`; `kept`, when given,
// receives each frame's kept coding.
PassResult code_with_controller(const Series& s, double target, int cap,
                                std::vector<qmx::FrameTrial>* kept_codings = nullptr) {
  const std::size_t n = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);
  qmx::RdWork work;
  qmx::ReuseWork reuse;
  std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
  std::vector<std::uint8_t> code_room(n);
  std::vector<std::uint16_t> weights(n);
  std::vector<qmx::Rgb565> previous(n, 0), rebuilt(n, 0);
  const qmx::QualityGoal goal{target, n, static_cast<std::int64_t>(s.sources.size())};
  qmx::QualityCarry state;  // each frame decided from the state a few frames back, as the driver does
  qmx::FrameTrial previous_coding;
  PassResult result{qmx::kStreamOverheadBytes, 0, 0};
  for (std::size_t f = 0; f < s.sources.size(); ++f) {
    const std::span<const qmx::Rgb565> before =
        f == 0 && s.from_nothing ? std::span<const qmx::Rgb565>() : std::span<const qmx::Rgb565>(previous);
    const bool repeat = f > 0 && qmx::repeats_previous(s.sources[f], s.sources[f - 1]);
    qmx::FrameTrial kept;
    std::fprintf(stderr, "%zu", f);
    if (repeat && qmx::at_fewest_bytes(previous_coding, n)) {
      kept = qmx::repeat_previous(previous, rebuilt, payload, code_room, n, previous_coding.squared_error);
      qmx::take_repeat(state, kept);
      std::fprintf(stderr, " repeat");
    } else {
      const std::span<const std::uint16_t> frame_weights = weights_of(s, f, before, weights, reuse);
      double reach = 1;
      if (!frame_weights.empty() && !repeat) {
        std::uint64_t sum = 0;
        for (const std::uint16_t w : frame_weights.first(n)) sum += w;
        reach = static_cast<double>(sum) / (static_cast<double>(n) * qmx::kRdWeightOne);
      }
      kept = qmx::code_for_quality(goal, state, [&](double l) {
        const qmx::RdFrameResult r =
            qmx::encode_frame_rd(before, s.sources[f], rebuilt, payload, s.width, s.height, l, cap, work, frame_weights);
        std::fprintf(stderr, " %.4g/%.2f", l, qmx::psnr_of(r.squared_error, n));
        return qmx::FrameTrial{l, r.payload_length, r.squared_error};
      }, reach);
      const qmx::QualityState& now = state.latest;
      const double left = static_cast<double>(goal.frame_count - now.frames);
      // The controller aims 0.1 dB over the target.
      const double budget =
          left > 0 ? (static_cast<double>(goal.frame_count) * error_at(n, target + 0.1) - now.squared_error) / left : 0;
      std::fprintf(stderr, " (reach %.2f, lambda now %.4g, budget %.2f dB)", reach, now.lambda,
                   budget > 0 ? 10 * std::log10(3.0 * static_cast<double>(n) * 255 * 255 / budget) : 0.0);
    }
    std::fprintf(stderr, " : %.2f %zu\n", qmx::psnr_of(kept.squared_error, n), kept.payload_length);
    previous_coding = kept;
    if (kept_codings != nullptr) kept_codings->push_back(kept);
    result.bytes += qmx::frame_record_bytes(kept.payload_length);
    result.error += kept.squared_error;
    std::swap(previous, rebuilt);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: floor_bound PREFIX FIRST LAST [--no-floor] [--floor=dB] [--cap=N] TARGET...\n", stderr);
    return 2;
  }
  const std::string prefix = argv[1];
  const int first = std::atoi(argv[2]);
  const int last = std::atoi(argv[3]);
  bool floor = true;
  bool controller = false;
  bool two_pass = false;
  double floor_below = 1.0;
  int cap = 5;
  std::vector<double> targets;
  for (int i = 4; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-floor") floor = false;
    else if (arg.starts_with("--floor=")) floor_below = std::strtod(argv[i] + 8, nullptr);
    else if (arg == "--controller") controller = true;
    else if (arg == "--two-pass") two_pass = true;
    else if (arg.starts_with("--cap=")) cap = std::atoi(argv[i] + 6);
    else targets.push_back(std::strtod(argv[i], nullptr));
  }
  Series s;
  s.from_nothing = first == 0;
  qmx::BmpReader reader(qmx::SourcePixels::fill);
  qmx::Frame frame;
  for (int k = first; k <= last; ++k) {
    const std::string name = prefix + std::to_string(k) + ".BMP";
    const auto read = qmx::read_bmp_frame(name, reader, frame);
    if (!read || read->status != qmx::BmpStatus::ok) {
      std::fprintf(stderr, "floor_bound: cannot read %s\n", name.c_str());
      return 1;
    }
    s.width = frame.width;
    s.height = frame.height;
    s.sources.push_back(frame.source);
  }
  const std::size_t n = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);
  const std::size_t all = n * s.sources.size();
  for (const double target : targets) {
    if (two_pass) {
      // A first pass by the controller; then one lambda for the series,
      // from each frame's kept coding moved along an error slope of 0.8
      // (frames under the floor held there), and a second pass at it.
      std::vector<qmx::FrameTrial> kept;
      code_with_controller(s, target, cap, &kept);
      const double floor_error = error_at(n, target - floor_below);
      const double goal_error = error_at(n, target + 0.05) * static_cast<double>(kept.size());
      const auto predicted = [&](double l) {
        double sum = 0;
        for (const qmx::FrameTrial& t : kept) {
          const double e = std::max(1.0, static_cast<double>(t.squared_error));
          sum += t.lambda >= qmx::kMaxLambda ? e : std::min(floor_error, e * std::pow(l / t.lambda, 0.8));
        }
        return sum;
      };
      double lo = qmx::kLeastLambda, hi = qmx::kMaxLambda;
      for (int i = 0; i < 60; ++i) {
        const double mid = std::sqrt(lo * hi);
        (predicted(mid) > goal_error ? hi : lo) = mid;
      }
      const PassResult r = code_series(s, lo, floor_error, cap);
      std::printf("%llu %.4f %.4g %d\n", static_cast<unsigned long long>(r.bytes), qmx::psnr_of(r.error, all), lo,
                  r.floored);
      std::fflush(stdout);
      continue;
    }
    if (controller) {
      const PassResult r = code_with_controller(s, target, cap);
      std::printf("%llu %.4f\n", static_cast<unsigned long long>(r.bytes), qmx::psnr_of(r.error, all));
      std::fflush(stdout);
      continue;
    }
    const double floor_error = floor ? error_at(n, target - floor_below) : 1e300;
    // PSNR falls as lambda rises: a secant in log lambda, kept inside the
    // bracket found so far.
    double lo = 0, hi = 0;  // lambdas above and below the target's PSNR
    double lo_psnr = 0, hi_psnr = 0;
    double lambda = std::clamp(1.5 * error_at(n, target) / static_cast<double>(n), qmx::kLeastLambda, qmx::kMaxLambda);
    PassResult best;
    double best_psnr = 0, best_lambda = 0;
    int passes = 0;
    for (; passes < 24; ++passes) {
      const PassResult r = code_series(s, lambda, floor_error, cap);
      const double psnr = qmx::psnr_of(r.error, all);
      if (best.bytes == 0 || std::abs(psnr - target) < std::abs(best_psnr - target)) {
        best = r;
        best_psnr = psnr;
        best_lambda = lambda;
      }
      if (std::abs(psnr - target) <= 0.02) break;
      if (psnr > target) {
        lo = lambda;
        lo_psnr = psnr;
      } else {
        hi = lambda;
        hi_psnr = psnr;
      }
      double next;
      if (lo > 0 && hi > 0) {
        const double t = std::clamp((lo_psnr - target) / (lo_psnr - hi_psnr), 0.1, 0.9);
        next = lo * std::pow(hi / lo, t);
      } else {
        next = psnr > target ? lambda * 2.5 : lambda / 2.5;
      }
      next = std::clamp(next, qmx::kLeastLambda, qmx::kMaxLambda);
      if (next == lambda || (lo > 0 && hi > 0 && hi / lo < 1.0005)) break;
      lambda = next;
    }
    std::printf("%llu %.4f %.4g %d %d\n", static_cast<unsigned long long>(best.bytes), best_psnr, best_lambda,
                best.floored, passes + 1);
    std::fflush(stdout);
  }
  return 0;
}
