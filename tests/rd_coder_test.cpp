// The rate-distortion coder (-q, --size): every payload rebuilds, by the
// library's decoder and by the test suite's own, to exactly the frame the
// coder returned; every pixel stays within the cap; the error it reports
// is the error of that frame.
#include "coder/rd_coder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/vector_level.h"
#include "stream/payload.h"
#include "stream/stream_format.h"
#include "test_support.h"

namespace {

using qmx::Rgb565;
using qmx::Rgb888;
using testing_support::Bytes;

enum class Content { photo, flat, noise, dark };

// A moving picture of 8-bit pixels: a smooth gradient with grain
// (photograph-like), flat blocks (animation), pure noise, or a dim ramp
// where the truncation of 16-bit colour shows most.
std::vector<Rgb888> picture(Content kind, int w, int h, int frame) {
  std::mt19937 random(static_cast<unsigned>(frame * 131 + static_cast<int>(kind)));
  std::vector<Rgb888> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int u = x + 2 * frame;
      int r = 0, g = 0, b = 0;
      switch (kind) {
        case Content::photo:
          r = 60 + 2 * u + static_cast<int>(random() % 9);
          g = 40 + 3 * y + static_cast<int>(random() % 9);
          b = 128 + static_cast<int>(40 * std::sin((u + y) / 7.0)) + static_cast<int>(random() % 5);
          break;
        case Content::flat:
          r = (u / 8 + y / 8) % 2 * 200;
          g = 90;
          b = (u / 5) % 3 * 100;
          break;
        case Content::noise:
          r = static_cast<int>(random() % 256);
          g = static_cast<int>(random() % 256);
          b = static_cast<int>(random() % 256);
          break;
        case Content::dark:
          r = g = b = (u + y) / 4 % 24;
          break;
      }
      out.push_back({static_cast<std::uint8_t>(std::clamp(r, 0, 255)), static_cast<std::uint8_t>(std::clamp(g, 0, 255)),
                     static_cast<std::uint8_t>(std::clamp(b, 0, 255))});
    }
  return out;
}

// Widened as the player's frame is shown, written out here on its own.
std::uint64_t independent_squared_error(const std::vector<Rgb565>& frame, const std::vector<Rgb888>& source) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const int r5 = frame[i] >> 11, g6 = frame[i] >> 5 & 63, b5 = frame[i] & 31;
    const int shown[3] = {r5 * 8 + r5 / 4, g6 * 4 + g6 / 16, b5 * 8 + b5 / 4};
    const int wanted[3] = {source[i].red, source[i].green, source[i].blue};
    for (int k = 0; k < 3; ++k) total += static_cast<std::uint64_t>((shown[k] - wanted[k]) * (shown[k] - wanted[k]));
  }
  return total;
}

// Weights of every kind the coder takes: from 1 (below kRdWeightOne) to
// the largest, and beyond it (taken as the largest), in patches and single
// pixels.
std::vector<std::uint16_t> mixed_weights(int w, int h, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint16_t> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned pick = random() % 8;
      out.push_back(pick == 0   ? 1
                    : pick == 1 ? qmx::kRdMaxWeight
                    : pick == 2 ? 0xFFFF
                    : (x / 4 + y / 3) % 2 == 0 ? qmx::kRdWeightOne
                                               : static_cast<std::uint16_t>(1 + random() % qmx::kRdMaxWeight));
    }
  return out;
}

bool within_cap(Rgb565 pixel, Rgb888 source, int cap) {
  return testing_support::within_tolerance(pixel, qmx::pack_rgb565(source.red, source.green, source.blue), cap);
}

// Checks one coded frame every way; `previous` empty for none.
void expect_sound(const qmx::RdFrameResult& r, const std::vector<std::uint8_t>& payload,
                  const std::vector<Rgb565>& previous, const std::vector<Rgb565>& rebuilt,
                  const std::vector<Rgb888>& source, int w, int h, int cap, const std::string& what) {
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  ASSERT_GT(r.payload_length, 0u) << what;
  ASSERT_LE(r.payload_length, qmx::max_payload_length(n)) << what;
  const std::span<const std::uint8_t> bytes(payload.data(), r.payload_length);

  std::vector<Rgb565> decoded(n, 0);
  std::vector<std::uint8_t> codes(n);
  std::size_t literals = 0;
  const std::vector<Rgb565> black(n, 0);
  const qmx::PayloadFault fault =
      qmx::decode_payload(bytes, previous.empty() ? black : previous, decoded, w, h, codes, literals);
  EXPECT_EQ(fault.text, "") << what;
  EXPECT_EQ(decoded, rebuilt) << what;

  std::vector<std::uint16_t> reference;
  EXPECT_TRUE(testing_support::reference_decode_payload(Bytes(bytes.begin(), bytes.end()),
                                                        previous.empty() ? black : previous, reference, w, h))
      << what;
  EXPECT_EQ(reference, rebuilt) << what;

  std::size_t outside = 0;
  for (std::size_t i = 0; i < n; ++i) outside += within_cap(rebuilt[i], source[i], cap) ? 0 : 1;
  EXPECT_EQ(outside, 0u) << what;
  EXPECT_EQ(r.squared_error, independent_squared_error(rebuilt, source)) << what;
}

// Targets for the error unlike the source (another picture), so that the
// cap around the source and the error against the target part.
std::vector<Rgb888> far_targets(Content kind, int w, int h, int frame) {
  return picture(kind == Content::dark ? Content::photo : Content::dark, w, h, frame + 5);
}

// Every coding is sound, with and without weights and targets (the cap
// and the reported error stay the source's); weights of one for every
// pixel, and targets that are the source, code exactly as none.
TEST(RdCoder, EveryCodingRebuildsToItsFrameWithinTheCap) {
  struct Case {
    Content kind;
    int w, h;
    int cap;
    double lambda;
    bool weighted;
    bool targeted = false;
  };
  const Case cases[] = {
      {Content::photo, 48, 20, 5, 60, false},  {Content::photo, 48, 20, 2, 5, true},
      {Content::photo, 17, 9, 0, 100, false},  {Content::flat, 40, 16, 5, 1000, true},
      {Content::flat, 7, 3, 3, 0, false},      {Content::noise, 24, 10, 5, 30, true},
      {Content::noise, 1, 13, 63, 1e7, true},  {Content::dark, 33, 11, 4, 200, false},
      {Content::photo, 320, 2, 5, 1e7, false}, {Content::noise, 40, 8, 63, 1e6, true},
      {Content::dark, 33, 11, 4, 0, true},     {Content::photo, 48, 20, 2, 5, true, true},
      {Content::noise, 40, 8, 63, 1e6, true, true}, {Content::flat, 7, 3, 3, 30, true, true},
      {Content::dark, 33, 11, 4, 0, true, true},
  };
  for (const Case& c : cases) {
    const std::size_t n = static_cast<std::size_t>(c.w) * static_cast<std::size_t>(c.h);
    std::vector<Rgb565> previous;  // none for the first frame
    qmx::RdWork work;
    qmx::RdWork unit_work;
    std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
    std::vector<std::uint8_t> unit_payload(qmx::kPayloadCapacity);
    const std::vector<std::uint16_t> ones(n, qmx::kRdWeightOne);
    for (int frame = 0; frame < 3; ++frame) {
      const std::vector<Rgb888> source = picture(c.kind, c.w, c.h, frame);
      const std::vector<std::uint16_t> weights = c.weighted ? mixed_weights(c.w, c.h, 7u + static_cast<unsigned>(frame))
                                                            : std::vector<std::uint16_t>{};
      const std::vector<Rgb888> targets = c.targeted ? far_targets(c.kind, c.w, c.h, frame) : std::vector<Rgb888>{};
      std::vector<Rgb565> rebuilt(n, 0);
      const qmx::RdFrameResult r =
          qmx::encode_frame_rd(previous, source, rebuilt, payload, c.w, c.h, c.lambda, c.cap, work, weights, targets);
      const std::string what = "kind " + std::to_string(static_cast<int>(c.kind)) + ", " + std::to_string(c.w) +
                               "x" + std::to_string(c.h) + ", cap " + std::to_string(c.cap) + ", lambda " +
                               std::to_string(c.lambda) + ", frame " + std::to_string(frame) +
                               (c.weighted ? ", weighted" : "") + (c.targeted ? ", targeted" : "");
      expect_sound(r, payload, previous, rebuilt, source, c.w, c.h, c.cap, what);
      if (!c.weighted) {
        std::vector<Rgb565> unit_rebuilt(n, 0);
        const qmx::RdFrameResult u = qmx::encode_frame_rd(previous, source, unit_rebuilt, unit_payload, c.w, c.h,
                                                          c.lambda, c.cap, unit_work, ones);
        EXPECT_EQ(Bytes(unit_payload.begin(), unit_payload.begin() + static_cast<std::ptrdiff_t>(u.payload_length)),
                  Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(r.payload_length)))
            << what;
        const qmx::RdFrameResult t = qmx::encode_frame_rd(previous, source, unit_rebuilt, unit_payload, c.w, c.h,
                                                          c.lambda, c.cap, unit_work, {}, source);
        EXPECT_EQ(Bytes(unit_payload.begin(), unit_payload.begin() + static_cast<std::ptrdiff_t>(t.payload_length)),
                  Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(r.payload_length)))
            << what << ", targets at the source";
      }
      previous = rebuilt;
    }
  }
}

// Weighted pixels are coded closer to their source, the others for fewer
// bytes; a weight span shorter than the frame is refused.
TEST(RdCoder, WeightsMoveTheErrorAwayFromWeightedPixels) {
  constexpr int w = 64, h = 24;
  const std::size_t n = w * h;
  const std::vector<Rgb888> source = picture(Content::photo, w, h, 0);
  std::vector<std::uint16_t> weights(n, qmx::kRdWeightOne);
  for (std::size_t i = 0; i < n; ++i)
    if (i % w < w / 2) weights[i] = qmx::kRdMaxWeight;  // the left half
  const auto left_error = [&](const std::vector<Rgb565>& rebuilt) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (i % w < w / 2)
        total += independent_squared_error({rebuilt[i]}, {source[i]});
    return total;
  };
  qmx::RdWork work;
  std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
  std::vector<Rgb565> plain(n), weighted(n);
  const qmx::RdFrameResult p = qmx::encode_frame_rd({}, source, plain, payload, w, h, 200, 5, work);
  const qmx::RdFrameResult q = qmx::encode_frame_rd({}, source, weighted, payload, w, h, 200, 5, work, weights);
  ASSERT_GT(p.payload_length, 0u);
  ASSERT_GT(q.payload_length, 0u);
  EXPECT_LT(left_error(weighted) * 2, left_error(plain));
  EXPECT_EQ(qmx::encode_frame_rd({}, source, weighted, payload, w, h, 200, 5, work,
                                 std::span(weights).first(n - 1))
                .fault,
            qmx::CoderFault::short_weights);
  EXPECT_EQ(qmx::encode_frame_rd({}, source, weighted, payload, w, h, 200, 5, work, weights,
                                 std::span(source).first(n - 1))
                .fault,
            qmx::CoderFault::short_targets);
}

// A literal copied down a column takes the level closest to the whole
// column, not only to its own row: at a lambda where one literal codes the
// frame, a column of 96, 99, ..., 117 (each within the cap of the first)
// shows the levels closest to them all.
TEST(RdCoder, ALiteralFitsEveryRowThatCopiesIt) {
  constexpr int w = 1, h = 8;
  std::vector<Rgb888> source;
  for (int y = 0; y < h; ++y) {
    const auto v = static_cast<std::uint8_t>(96 + 3 * y);
    source.push_back({v, v, v});
  }
  qmx::RdWork work;
  std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
  std::vector<Rgb565> rebuilt(h);
  const qmx::RdFrameResult r = qmx::encode_frame_rd({}, source, rebuilt, payload, w, h, 1e4, 5, work);
  expect_sound(r, payload, {}, rebuilt, source, w, h, 5, "column");
  // The mean 106.5: red and blue level 13 (107), green 26 (105); the
  // first row alone would give 12 and 24.
  EXPECT_EQ(rebuilt, std::vector<Rgb565>(h, static_cast<Rgb565>(13 << 11 | 26 << 5 | 13)));
}

// Records what a gated coding hands over: each row, and the rows of the
// previous frame the coder had asked for by then (two more than the row
// it had just coded).
class RecordingGate final : public qmx::RdRowGate {
 public:
  struct Handed {
    int y;
    int asked;
    std::vector<Rgb565> row;
  };
  bool previous_rows(int rows) override {
    asked_ = rows;
    return true;
  }
  void row_coded(int y, std::span<const Rgb565> row) override { handed.push_back({y, asked_, {row.begin(), row.end()}}); }
  std::vector<Handed> handed;

 private:
  int asked_ = 0;
};

// A literal copied down a long column moves by the rows near it only, so
// that a gated coding hands each row over at most 32 rows after coding it,
// in order, with the values the frame ends with, and the gate changes
// nothing in the coding. A column whose first row is two levels below the
// next 32 rows and two above the rest: the literal settles nearer the 32
// rows, out of the cap of the rest, which then are coded against the value
// they would show and stay within the cap.
TEST(RdCoder, AGatedCodingHandsOverEveryRowWithinItsReach) {
  constexpr int w = 6, h = 150, cap = 2;
  constexpr std::size_t n = w * h;
  std::vector<Rgb565> previous;
  for (int frame = 0; frame < 2; ++frame) {
    std::vector<Rgb888> source;
    for (int y = 0; y < h; ++y) {
      // The second frame is far from the first: its columns cannot come
      // from the previous frame instead.
      const auto v = static_cast<std::uint8_t>((y == 0 ? 100 : y <= 32 ? 116 : 84) + 80 * frame);
      for (int x = 0; x < w; ++x) source.push_back({v, 128, v});
    }
    qmx::RdWork work;
    qmx::RdWork gated_work;
    std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
    std::vector<std::uint8_t> gated_payload(qmx::kPayloadCapacity);
    std::vector<Rgb565> rebuilt(n);
    std::vector<Rgb565> gated_rebuilt(n);
    RecordingGate gate;
    const qmx::RdFrameResult r = qmx::encode_frame_rd(previous, source, rebuilt, payload, w, h, 1e4, cap, work);
    const qmx::RdFrameResult g = qmx::encode_frame_rd(previous, source, gated_rebuilt, gated_payload, w, h, 1e4, cap,
                                                      gated_work, {}, {}, &gate);
    const std::string what = "frame " + std::to_string(frame);
    expect_sound(r, payload, previous, rebuilt, source, w, h, cap, what);
    ASSERT_EQ(g.payload_length, r.payload_length) << what;
    EXPECT_EQ(Bytes(gated_payload.begin(), gated_payload.begin() + static_cast<std::ptrdiff_t>(g.payload_length)),
              Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(r.payload_length)))
        << what;
    EXPECT_EQ(gated_rebuilt, rebuilt) << what;
    ASSERT_EQ(gate.handed.size(), static_cast<std::size_t>(h)) << what;
    int longest_hold = 0;
    for (int y = 0; y < h; ++y) {
      const RecordingGate::Handed& handed = gate.handed[static_cast<std::size_t>(y)];
      EXPECT_EQ(handed.y, y) << what;
      // The row just coded (of the last two, the later).
      const int coded = handed.asked == h ? h - 1 : handed.asked - 2;
      longest_hold = std::max(longest_hold, coded - y);
      EXPECT_EQ(handed.row, std::vector<Rgb565>(rebuilt.begin() + y * w, rebuilt.begin() + (y + 1) * w))
          << what << ", row " << y;
    }
    // Some row waited for a column of copies, and none for more than 32 rows.
    EXPECT_GE(longest_hold, 16) << what;
    EXPECT_LE(longest_hold, 32) << what;
    previous = rebuilt;
  }
}

// Below the lambda whose byte price rounds to 0, bytes still decide among
// codings of the same error: a flat moving picture, whose error every
// lambda up to a few hundred leaves the same, gets no more bytes at
// lambda 0 than at a byte price of 8.
TEST(RdCoder, FewerBytesWinAtEqualErrorAtEveryLambda) {
  constexpr int w = 80, h = 24;
  const std::size_t n = w * h;
  std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
  std::vector<Rgb565> previous;
  qmx::RdWork work;
  for (int frame = 0; frame < 3; ++frame) {
    const std::vector<Rgb888> source = picture(Content::flat, w, h, frame);
    std::vector<Rgb565> at_zero(n), at_half(n);
    const qmx::RdFrameResult zero = qmx::encode_frame_rd(previous, source, at_zero, payload, w, h, 0, 5, work);
    const qmx::RdFrameResult half = qmx::encode_frame_rd(previous, source, at_half, payload, w, h, 0.5, 5, work);
    ASSERT_EQ(zero.squared_error, half.squared_error) << frame;
    EXPECT_LE(zero.payload_length, half.payload_length) << frame;
    previous = at_zero;
  }
}

// The vector trellis and candidates make exactly the codings of the plain
// ones, at every level this machine has.
// A still photograph-like background with a flat band and a square that
// moves: rows that repeat the row above, rows that repeat the previous
// frame's, and rows that change.
std::vector<Rgb888> still_with_motion(int w, int h, int frame) {
  std::vector<Rgb888> out = picture(Content::photo, w, h, 0);
  for (int y = h / 2; y < h / 2 + 6 && y < h; ++y)
    for (int x = 0; x < w; ++x) out[static_cast<std::size_t>(y * w + x)] = {30, 160, 90};
  for (int y = 2; y < 8; ++y)
    for (int x = 0; x < 6; ++x) out[static_cast<std::size_t>(y * w + (x + 3 * frame) % w)] = {250, 20, 20};
  return out;
}

// Rows taken from the row cache are the rows the trellis gives: a run of
// frames codes to the same bytes, pixels and errors with reuse on and off,
// across repeated and changed lambdas, weights, targets, a frame that
// repeats its source and the packed section (noise at a low lambda).
TEST(RdCoder, ReusedRowsCodeAsCodedOnes) {
  struct Step {
    int frame;
    double lambda;
    bool weighted;
    bool targeted;
  };
  const Step steps[] = {{0, 150, false, false}, {1, 150, false, false}, {2, 150, false, false},
                        {2, 150, false, false}, {3, 400, false, false}, {4, 150, true, false},
                        {5, 150, true, false},  {5, 150, true, true},   {6, 0.5, false, false}};
  const int w = 40, h = 30;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  const auto run = [&](bool reuse, std::uint64_t& reused) {
    qmx::RdWork work;
    work.reuse_rows = reuse;
    std::vector<Rgb565> previous;
    std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
    std::vector<std::string> out;
    for (const Step& s : steps) {
      const std::vector<Rgb888> source =
          s.lambda < 1 ? picture(Content::noise, w, h, s.frame) : still_with_motion(w, h, s.frame);
      std::vector<Rgb565> rebuilt(n, 0);
      const std::vector<std::uint16_t> weights = s.weighted ? std::vector<std::uint16_t>(n, 3 * qmx::kRdWeightOne)
                                                            : std::vector<std::uint16_t>{};
      const std::vector<Rgb888> targets = s.targeted ? far_targets(Content::photo, w, h, 0) : std::vector<Rgb888>{};
      const qmx::RdFrameResult r =
          qmx::encode_frame_rd(previous, source, rebuilt, payload, w, h, s.lambda, 5, work, weights, targets);
      expect_sound(r, payload, previous, rebuilt, source, w, h, 5, "frame " + std::to_string(s.frame));
      out.push_back(std::string(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(r.payload_length)) +
                    std::string(reinterpret_cast<const char*>(rebuilt.data()), n * sizeof(Rgb565)) +
                    std::to_string(r.squared_error));
      previous = rebuilt;
    }
    reused = work.rows_reused;
    return out;
  };
  std::uint64_t reused_on = 0, reused_off = 0;
  const std::vector<std::string> with_reuse = run(true, reused_on);
  const std::vector<std::string> without = run(false, reused_off);
  EXPECT_EQ(with_reuse, without);
  EXPECT_EQ(reused_off, 0u);
  EXPECT_GT(reused_on, 0u);  // the run reached the cache
}

// What one work keeps from call to call (the literal candidates, the
// weights) never shows: a run of calls that repeat or change the source,
// the cap, the targets and the weights codes as a fresh work codes each.
TEST(RdCoder, AWorkCodesEachCallAsAFreshOne) {
  struct Step {
    int frame;
    double lambda;
    int cap;
    bool weighted;
    int targets;  // 0: none, else the frame of the targets
  };
  const Step steps[] = {{0, 150, 5, false, 0}, {0, 400, 5, false, 0}, {0, 400, 0, false, 0},
                        {0, 400, 2, true, 0},  {0, 400, 2, false, 0}, {0, 150, 2, false, 1},
                        {0, 150, 2, false, 2}, {0, 150, 2, false, 2}, {1, 150, 2, false, 2},
                        {1, 150, 5, true, 0}};
  const int w = 40, h = 30;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  qmx::RdWork kept;
  std::vector<std::uint8_t> payload(qmx::kPayloadCapacity), fresh_payload(qmx::kPayloadCapacity);
  for (const Step& s : steps) {
    const std::string what = "frame " + std::to_string(s.frame) + " lambda " + std::to_string(s.lambda) + " cap " +
                             std::to_string(s.cap) + " targets " + std::to_string(s.targets);
    const std::vector<Rgb888> source = picture(Content::photo, w, h, s.frame);
    std::vector<std::uint16_t> weights;
    if (s.weighted)
      for (std::size_t i = 0; i < n; ++i) weights.push_back(i % 3 == 0 ? qmx::kRdMaxWeight : 2);
    const std::vector<Rgb888> targets =
        s.targets == 0 ? std::vector<Rgb888>{} : picture(Content::photo, w, h, s.frame + s.targets);
    std::vector<Rgb565> rebuilt(n), fresh_rebuilt(n);
    const qmx::RdFrameResult r =
        qmx::encode_frame_rd({}, source, rebuilt, payload, w, h, s.lambda, s.cap, kept, weights, targets);
    qmx::RdWork fresh;
    const qmx::RdFrameResult f = qmx::encode_frame_rd({}, source, fresh_rebuilt, fresh_payload, w, h, s.lambda,
                                                      s.cap, fresh, weights, targets);
    ASSERT_GT(r.payload_length, 0u) << what;
    ASSERT_EQ(r.payload_length, f.payload_length) << what;
    EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(r.payload_length),
                           fresh_payload.begin()))
        << what;
    EXPECT_EQ(rebuilt, fresh_rebuilt) << what;
    EXPECT_EQ(r.squared_error, f.squared_error) << what;
  }
}

TEST(RdCoder, EveryVectorLevelCodesTheSame) {
  const qmx::VectorLevel found = qmx::vector_level();
  struct Case {
    Content kind;
    int w, h;
    double lambda;
    bool weighted;
    bool targeted = false;
  };
  const Case cases[] = {{Content::photo, 320, 6, 150, false},     {Content::noise, 48, 20, 30, false},
                        {Content::flat, 64, 12, 400, false},      {Content::dark, 29, 9, 2, false},
                        {Content::photo, 320, 6, 150, true},      {Content::noise, 48, 20, 1e6, true},
                        {Content::dark, 29, 9, 0, true},          {Content::photo, 320, 6, 150, true, true},
                        {Content::noise, 48, 20, 30, true, true}, {Content::dark, 29, 9, 2, true, true}};
  const auto code_clip = [&](const Case& c, qmx::VectorLevel level) {
    qmx::set_vector_level(level);
    const std::size_t n = static_cast<std::size_t>(c.w) * static_cast<std::size_t>(c.h);
    std::vector<Rgb565> previous;
    qmx::RdWork work;
    std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
    std::vector<std::uint8_t> all;
    for (int frame = 0; frame < 3; ++frame) {
      std::vector<Rgb565> rebuilt(n, 0);
      const std::vector<std::uint16_t> weights =
          c.weighted ? mixed_weights(c.w, c.h, static_cast<unsigned>(frame)) : std::vector<std::uint16_t>{};
      const std::vector<Rgb888> targets = c.targeted ? far_targets(c.kind, c.w, c.h, frame) : std::vector<Rgb888>{};
      const qmx::RdFrameResult r = qmx::encode_frame_rd(previous, picture(c.kind, c.w, c.h, frame), rebuilt, payload,
                                                        c.w, c.h, c.lambda, 5, work, weights, targets);
      all.insert(all.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(r.payload_length));
      previous = rebuilt;
    }
    return all;
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> plain = code_clip(c, qmx::VectorLevel::portable);
    for (int level = 1; level <= static_cast<int>(qmx::machine_vector_level()); ++level) {
      EXPECT_EQ(code_clip(c, static_cast<qmx::VectorLevel>(level)), plain) << "level " << level << ", kind "
                                            << static_cast<int>(c.kind) << (c.targeted ? ", targeted" : "");
    }
  }
  qmx::set_vector_level(found);
}

}  // namespace
