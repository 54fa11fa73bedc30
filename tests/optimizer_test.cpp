// The optimizing coder (-O): never larger than the default coder, always a
// sound stream within the tolerance, and at tolerance 0 the fewest runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <random>
#include <vector>

#include "coder/frame_coder.h"
#include "coder/rd_coder.h"
#include "coder/run_optimizer.h"
#include "stream/payload.h"
#include "stream/stream_format.h"
#include "test_support.h"

namespace {

using qmx::Rgb565;
using testing_support::Bytes;

using testing_support::kTable;

constexpr testing_support::Picture kPictures[] = {
    testing_support::Picture::few_close_colours, testing_support::Picture::small_blocks,
    testing_support::Picture::rings, testing_support::Picture::noise};

std::vector<Rgb565> content(std::mt19937& random, int w, int h, int kind, int frame) {
  return testing_support::test_picture(random, w, h, kPictures[kind], frame);
}

// At tolerance 0 a code fits a pixel when its neighbour equals the pixel;
// the frame rebuilds to the source whatever the choice.
std::vector<unsigned> fitting_sets(const std::vector<Rgb565>* previous, const std::vector<Rgb565>& frame, int w, int h) {
  std::vector<unsigned> sets(frame.size(), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int code = 1; code < 16; ++code) {
        const int nx = x + kTable[code][0];
        const int ny = y + kTable[code][1];
        if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
        const std::vector<Rgb565>* source = kTable[code][2] ? previous : &frame;
        if (source == nullptr) continue;
        if ((*source)[static_cast<std::size_t>(ny * w + nx)] == frame[static_cast<std::size_t>(y * w + x)])
          sets[static_cast<std::size_t>(y * w + x)] |= 1u << code;
      }
  for (unsigned& set : sets)
    if (set == 0) set = 1u;  // only a literal
  return sets;
}

// The fewest runs of at most 16 codes that can cover the frame, by dynamic
// programming over every split.
std::size_t fewest_runs(const std::vector<unsigned>& sets) {
  std::vector<std::size_t> best(sets.size() + 1, SIZE_MAX);
  best[0] = 0;
  for (std::size_t end = 1; end <= sets.size(); ++end) {
    unsigned common = ~0u;
    for (std::size_t length = 1; length <= 16 && length <= end; ++length) {
      common &= sets[end - length];
      if (common == 0) break;
      best[end] = std::min(best[end], best[end - length] + 1);
    }
  }
  return best.back();
}

std::size_t run_count(const Bytes& payload, std::size_t n) {
  std::size_t covered = 0;
  std::size_t runs = 0;
  for (std::size_t i = 0; covered < n; ++i, ++runs) covered += (payload[4 + i] & 15u) + 1;
  return runs;
}

// The 8-bit source that 16-bit `pixels` show.
std::vector<qmx::Rgb888> widened(const std::vector<Rgb565>& pixels) {
  std::vector<qmx::Rgb888> source;
  for (const Rgb565 p : pixels) source.push_back(qmx::widen_rgb565(p));
  return source;
}

// A frame coded by -O or the default coder; -O measures it against
// `source_8bit`, or without one against the 8-bit colours it shows.
Bytes encode(bool optimize, const std::vector<Rgb565>* previous, std::vector<Rgb565>& work, int w, int h, int t,
             std::vector<qmx::Rgb888> source_8bit = {}) {
  static qmx::OptimizerWork coder_work;
  Bytes payload(qmx::kPayloadCapacity);
  const std::span<const Rgb565> prev = previous ? std::span<const Rgb565>(*previous) : std::span<const Rgb565>();
  if (source_8bit.empty()) source_8bit = widened(work);
  const qmx::CoderResult coded =
      optimize ? qmx::encode_frame_optimized(prev, work, payload, w, h, t, coder_work, source_8bit)
               : qmx::encode_frame(prev, work, payload, w, h, qmx::kLevelRuns, t);
  EXPECT_TRUE(coded.ok()) << qmx::fault_text(coded.fault);
  payload.resize(coded.payload_length);
  return payload;
}

TEST(Optimizer, FewestRunsAtToleranceZero) {
  std::mt19937 random(77);
  int compared = 0;
  for (const auto& [w, h] : {std::pair{16, 12}, std::pair{5, 7}, std::pair{33, 9}, std::pair{3, 3}, std::pair{40, 30}}) {
    for (int kind = 0; kind < 3; ++kind) {
      const std::vector<Rgb565> first = content(random, w, h, kind, 0);
      const std::vector<Rgb565> second = content(random, w, h, kind, 1);
      for (const bool with_previous : {false, true}) {
        std::vector<Rgb565> work = second;
        const Bytes payload = encode(true, with_previous ? &first : nullptr, work, w, h, 0);
        ASSERT_EQ(work, second);
        const std::size_t n = static_cast<std::size_t>(w * h);
        if (testing_support::get32(payload, 0) == 0) continue;  // packed: runs were no gain
        const std::vector<unsigned> sets = fitting_sets(with_previous ? &first : nullptr, second, w, h);
        EXPECT_EQ(run_count(payload, n), fewest_runs(sets)) << w << "x" << h << " kind " << kind;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 10);
}

// The frames that the default coder alone makes of a series, beside the
// frames -O makes of it: -O is weighed frame by frame against them.
struct Chain {
  std::vector<Rgb565> previous;  // empty before the first frame
  std::size_t bytes = 0;         // the last frame's payload
  std::uint64_t total = 0;

  Bytes code(bool optimize, const std::vector<Rgb565>& source, std::span<const qmx::Rgb888> source_8bit, int w,
             int h, int t, qmx::OptimizerWork& work) {
    std::vector<Rgb565> picture = source;
    Bytes payload(qmx::kPayloadCapacity);
    bytes = (optimize ? qmx::encode_frame_optimized(previous, picture, payload, w, h, t, work, source_8bit)
                      : qmx::encode_frame(previous, picture, payload, w, h, qmx::kLevelRuns, t))
                .payload_length;
    payload.resize(bytes);
    total += bytes;
    previous = std::move(picture);
    return payload;
  }
};

// The error -O may have beside the default run's frame: 0.3 dB of PSNR.
constexpr double kAllowance = 1.0715193052376064;

// Frame after frame on every kind of content: a sound stream within the
// tolerance, never more bytes than the default run (per frame and in all),
// and against the 8-bit source never an error more than 0.3 dB above the
// default run's frame.
TEST(Optimizer, NeverLargerNorWorseThanTheDefaultRun) {
  std::mt19937 random(78);
  for (const auto& [w, h] : {std::pair{320, 240}, std::pair{17, 13}, std::pair{4, 4}, std::pair{1, 9}, std::pair{9, 1}}) {
    for (const int tolerance : {0, 1, 2, 4, 63}) {
      for (int kind = 0; kind < 4; ++kind) {
        const std::size_t n = static_cast<std::size_t>(w * h);
        Chain plain;
        Chain optimized;
        qmx::OptimizerWork work;
        std::vector<Rgb565> decoded_previous(n, 0);
        std::vector<Rgb565> decoded(n, 0);
        const std::string where = std::to_string(w) + "x" + std::to_string(h) + " t" + std::to_string(tolerance) +
                                  " kind " + std::to_string(kind);
        for (int frame = 0; frame < 3; ++frame) {
          const std::vector<Rgb565> source = content(random, w, h, kind, frame);
          const std::vector<qmx::Rgb888> source_8bit = widened(source);
          // While the two chains are in step the default run's frame is
          // one of -O's codings: never more bytes then.
          const bool in_step = optimized.previous == plain.previous;
          plain.code(false, source, source_8bit, w, h, tolerance, work);
          const Bytes payload = optimized.code(true, source, source_8bit, w, h, tolerance, work);
          if (in_step) {
            EXPECT_LE(optimized.bytes, plain.bytes) << where << " frame " << frame;
          }
          EXPECT_LE(static_cast<double>(qmx::squared_error_of(optimized.previous, source_8bit)),
                    static_cast<double>(qmx::squared_error_of(plain.previous, source_8bit)) * kAllowance)
              << where << " frame " << frame;
          std::size_t literals = 0;
          std::vector<std::uint8_t> code_work(n);
          const qmx::PayloadFault fault = qmx::decode_payload(payload, decoded_previous, decoded, w, h, code_work, literals);
          ASSERT_EQ(fault.text, "") << where;
          ASSERT_EQ(decoded, optimized.previous) << where;
          for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(testing_support::within_tolerance(decoded[i], source[i], tolerance)) << where << " pixel " << i;
          decoded_previous = decoded;
        }
      }
    }
  }
}

// A smooth 8-bit colour field drifting by a pixel and a bit a frame, like
// a slow pan over a clear sky: the kind of footage on which -O's frames
// part from the default run's, so that the default coding against -O's
// own previous frame drifts away from the default run's frame, in bytes
// and in error.
std::vector<qmx::Rgb888> drifting_field(int w, int h, int frame) {
  std::vector<qmx::Rgb888> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double u = (x + 1.3 * frame) / 55.0;
      const double v = (y + 0.6 * frame) / 40.0;
      const auto level = [](double t) { return static_cast<std::uint8_t>(127.5 + 127.5 * std::sin(t)); };
      out.push_back({level(u + std::cos(v)), level(1.2 * v + 1.0), level(0.8 * u - 0.4 * v + 3.0)});
    }
  return out;
}

// Over a series, where the two chains part: each -O frame within 0.3 dB
// of the default run's frame, measured against the default run itself and
// not against a default coding of -O's own previous frame (which drifts:
// 0.3 dB was lost that way by frame 3 at -t1), never more bytes while the
// two are in step, and fewer in all.
TEST(Optimizer, KeepsItsBoundsWhereTheChainsPart) {
  constexpr int w = 128, h = 96, frames = 12;
  int parted = 0;
  for (const int tolerance : {1, 2, 3, 6}) {
    Chain plain;
    Chain optimized;
    qmx::OptimizerWork work;
    for (int frame = 0; frame < frames; ++frame) {
      const std::vector<qmx::Rgb888> source_8bit = drifting_field(w, h, frame);
      std::vector<Rgb565> source;
      for (const qmx::Rgb888 c : source_8bit) source.push_back(qmx::pack_rgb565(c.red, c.green, c.blue));
      const bool in_step = optimized.previous == plain.previous;
      plain.code(false, source, source_8bit, w, h, tolerance, work);
      optimized.code(true, source, source_8bit, w, h, tolerance, work);
      if (in_step) {
        EXPECT_LE(optimized.bytes, plain.bytes) << "t" << tolerance << " frame " << frame;
      } else {
        ++parted;
      }
      EXPECT_LE(static_cast<double>(qmx::squared_error_of(optimized.previous, source_8bit)),
                static_cast<double>(qmx::squared_error_of(plain.previous, source_8bit)) * kAllowance)
          << "t" << tolerance << " frame " << frame;
    }
    EXPECT_LT(optimized.total, plain.total) << "t" << tolerance;
  }
  EXPECT_GT(parted, frames);
}

}  // namespace

namespace {

// Above tolerance 0 a literal may take any value within the tolerance of its
// pixel: -O gives it the one that the following pixels of the row share,
// so that they copy it, and the picture stays within the tolerance.
TEST(Optimizer, LiteralTakesTheValueTheFollowingPixelsShare) {
  // Red levels 10, 11, 12, 11, 12, 11, 12, 11 on one row: at -t1 only 11
  // lies within 1 of them all. The default coder keeps 10 and needs more
  // literals. The 8-bit reds lie near level 11's, so the picture of 11s
  // is no further from them than the default coder's.
  std::vector<Rgb565> frame;
  std::vector<qmx::Rgb888> source_8bit;
  for (const int red : {87, 90, 96, 90, 96, 90, 96, 90}) {
    frame.push_back(static_cast<Rgb565>(red >> 3 << 11));
    source_8bit.push_back({static_cast<std::uint8_t>(red), 0, 0});
  }
  std::vector<Rgb565> plain = frame;
  std::vector<Rgb565> optimized = frame;
  const Bytes plain_payload = encode(false, nullptr, plain, 8, 1, 1);
  const Bytes payload = encode(true, nullptr, optimized, 8, 1, 1, source_8bit);
  EXPECT_EQ(optimized, std::vector<Rgb565>(8, static_cast<Rgb565>(11 << 11)));
  // Two run bytes (the literal, then seven 15s) and the one literal.
  const Bytes expected = {2, 0, 0, 0, 0x00, 0xF6, 0x00, 0x58};
  EXPECT_EQ(payload, expected);
  EXPECT_LT(payload.size(), plain_payload.size());
}

}  // namespace

namespace {

// After coding, each literal takes the value closest to all the pixels that
// copy it, within the tolerance of each: bytes unchanged, picture closer.
TEST(Optimizer, LiteralValueIsRefinedForThePixelsThatCopyIt) {
  // Red 10 on the top row, 12 below: at -t2 the whole frame copies one
  // literal, which the refinement sets to 11, the mean of all eight.
  std::vector<Rgb565> frame(8, static_cast<Rgb565>(10 << 11));
  std::fill(frame.begin() + 4, frame.end(), static_cast<Rgb565>(12 << 11));
  std::vector<Rgb565> optimized = frame;
  const Bytes payload = encode(true, nullptr, optimized, 4, 2, 2);
  EXPECT_EQ(optimized, std::vector<Rgb565>(8, static_cast<Rgb565>(11 << 11)));
  std::vector<Rgb565> decoded;
  ASSERT_TRUE(testing_support::reference_decode_payload(payload, std::vector<Rgb565>(8, 0), decoded, 4, 2));
  EXPECT_EQ(decoded, optimized);
  std::vector<Rgb565> plain = frame;
  EXPECT_LE(payload.size(), encode(false, nullptr, plain, 4, 2, 2).size());
}

}  // namespace

namespace {

// With the 8-bit source, -O keeps its own picture only within 0.3 dB of
// the default coder's, measured against that source: on banded pictures
// whose 8-bit values sit at the edges of their 16-bit levels, where an
// estimate from 16-bit colour alone misjudges the error (seeds 2932 and
// 3596 kept pictures 0.5 dB worse that way).
std::vector<qmx::Rgb888> banded_source(unsigned seed, int w, int h, int& tolerance) {
  std::mt19937 r(seed);
  tolerance = 1 + static_cast<int>(r() % 3);
  const int period = 2 + static_cast<int>(r() % 8);
  const int band_height = 1 + static_cast<int>(r() % 6);
  const int mode = static_cast<int>(r() % 4);
  std::vector<qmx::Rgb888> source;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int band = (x / period + y / band_height) % 4;
      const int base[3] = {60 + band * 8, 100 + band * 4, 30 + band * 8};
      int v[3];
      for (int k = 0; k < 3; ++k) {
        int edge = mode == 0 ? 0 : mode == 1 ? 7 : mode == 2 ? (band & 1) * 7 : static_cast<int>(r() % 8);
        if (k == 1) edge /= 2;
        v[k] = base[k] + edge + (r() % 13 == 0 ? 8 : 0);
      }
      source.push_back({static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2])});
    }
  return source;
}

TEST(Optimizer, PictureGuardMeasuresAgainstTheEightBitSource) {
  constexpr int w = 32, h = 16;
  std::vector<unsigned> seeds = {2932, 3596};
  for (unsigned seed = 0; seed < 200; ++seed) seeds.push_back(seed);
  int own_pictures = 0;
  for (const unsigned seed : seeds) {
    int tolerance = 0;
    const std::vector<qmx::Rgb888> source = banded_source(seed, w, h, tolerance);
    std::vector<Rgb565> packed;
    for (const qmx::Rgb888 c : source) packed.push_back(qmx::pack_rgb565(c.red, c.green, c.blue));
    std::vector<Rgb565> plain = packed;
    encode(false, nullptr, plain, w, h, tolerance);
    std::vector<Rgb565> optimized = packed;
    qmx::OptimizerWork work;
    Bytes payload(qmx::kPayloadCapacity);
    ASSERT_GT(qmx::encode_frame_optimized({}, optimized, payload, w, h, tolerance, work, source).payload_length, 0u);
    if (optimized != plain && optimized != packed) ++own_pictures;
    EXPECT_LE(static_cast<double>(qmx::squared_error_of(optimized, source)),
              static_cast<double>(qmx::squared_error_of(plain, source)) * 1.0715193052376064)
        << "seed " << seed;
  }
  EXPECT_GT(own_pictures, 10);
}

}  // namespace
