// The rate-distortion coder (-q, --size): every payload rebuilds, by the
// library's decoder and by the test suite's own, to exactly the frame the
// coder returned; every pixel stays within the cap; the error it reports
// is the error of that frame.
#include "coder/rd_coder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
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

TEST(RdCoder, EveryCodingRebuildsToItsFrameWithinTheCap) {
  struct Case {
    Content kind;
    int w, h;
    int cap;
    double lambda;
  };
  const Case cases[] = {
      {Content::photo, 48, 20, 5, 60},   {Content::photo, 48, 20, 2, 5},     {Content::photo, 17, 9, 0, 100},
      {Content::flat, 40, 16, 5, 1000},  {Content::flat, 7, 3, 3, 0},        {Content::noise, 24, 10, 5, 30},
      {Content::noise, 1, 13, 63, 1e7},  {Content::dark, 33, 11, 4, 200},    {Content::photo, 320, 2, 5, 1e7},
  };
  for (const Case& c : cases) {
    const std::size_t n = static_cast<std::size_t>(c.w) * static_cast<std::size_t>(c.h);
    std::vector<Rgb565> previous;  // none for the first frame
    qmx::RdWork work;
    std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
    for (int frame = 0; frame < 3; ++frame) {
      const std::vector<Rgb888> source = picture(c.kind, c.w, c.h, frame);
      std::vector<Rgb565> rebuilt(n, 0);
      const qmx::RdFrameResult r =
          qmx::encode_frame_rd(previous, source, rebuilt, payload, c.w, c.h, c.lambda, c.cap, work);
      const std::string what = "kind " + std::to_string(static_cast<int>(c.kind)) + ", " + std::to_string(c.w) +
                               "x" + std::to_string(c.h) + ", cap " + std::to_string(c.cap) + ", lambda " +
                               std::to_string(c.lambda) + ", frame " + std::to_string(frame);
      expect_sound(r, payload, previous, rebuilt, source, c.w, c.h, c.cap, what);
      previous = rebuilt;
    }
  }
}

// The vector trellis and candidates make exactly the codings of the plain
// ones, at every level this machine has.
TEST(RdCoder, EveryVectorLevelCodesTheSame) {
  const qmx::VectorLevel found = qmx::vector_level();
  struct Case {
    Content kind;
    int w, h;
    double lambda;
  };
  const Case cases[] = {{Content::photo, 320, 6, 150}, {Content::noise, 48, 20, 30}, {Content::flat, 64, 12, 400},
                        {Content::dark, 29, 9, 2}};
  const auto code_clip = [&](const Case& c, qmx::VectorLevel level) {
    qmx::set_vector_level(level);
    const std::size_t n = static_cast<std::size_t>(c.w) * static_cast<std::size_t>(c.h);
    std::vector<Rgb565> previous;
    qmx::RdWork work;
    std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
    std::vector<std::uint8_t> all;
    for (int frame = 0; frame < 3; ++frame) {
      std::vector<Rgb565> rebuilt(n, 0);
      const qmx::RdFrameResult r = qmx::encode_frame_rd(previous, picture(c.kind, c.w, c.h, frame), rebuilt, payload,
                                                        c.w, c.h, c.lambda, 5, work);
      all.insert(all.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(r.payload_length));
      previous = rebuilt;
    }
    return all;
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> plain = code_clip(c, qmx::VectorLevel::portable);
    for (const qmx::VectorLevel level : {qmx::VectorLevel::sse2, qmx::VectorLevel::avx2, qmx::VectorLevel::avx512}) {
      if (level > qmx::machine_vector_level()) continue;
      EXPECT_EQ(code_clip(c, level), plain) << "level " << static_cast<int>(level) << ", kind "
                                            << static_cast<int>(c.kind);
    }
  }
  qmx::set_vector_level(found);
}

}  // namespace
