// The decoder as the oracle: whatever the coder writes must rebuild to the
// frame the coder kept, within the tolerance of the source.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "coder/frame_coder.h"
#include "stream/payload.h"
#include "stream/stream_format.h"
#include "common/rgb565.h"
#include "test_support.h"

namespace {

using qmx::Rgb565;

constexpr testing_support::Picture kPictures[] = {testing_support::Picture::noise, testing_support::Picture::flat_bands,
                                                  testing_support::Picture::smooth};

// Two reference pictures run side by side: kept is the coder's, decoded_previous the decoder's.
// Both start at zero and move on only after the frame has compared equal, so a mismatch shows at
// the frame that made it.
TEST(RoundTrip, DecodedFramesEqualWhatTheCoderKeptAndStayWithinTolerance) {
  std::mt19937 random(99);
  std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
  // Beyond 320 x 240, the pixel counts are 9, 5, 187 and 2, none a multiple of 16, so they end in
  // a partial group of 16.
  for (const auto& [w, h] : {std::pair{320, 240}, std::pair{3, 3}, std::pair{1, 5}, std::pair{17, 11}, std::pair{2, 1}}) {
    for (const int tolerance : {0, 1, 2, 7}) {
      for (std::size_t kind = 0; kind < std::size(kPictures); ++kind) {
        const std::size_t n = static_cast<std::size_t>(w * h);
        std::vector<Rgb565> kept(n, 0);
        std::vector<Rgb565> decoded_previous(n, 0);
        std::vector<Rgb565> decoded(n, 0);
        for (int t = 0; t < 3; ++t) {
          const std::vector<Rgb565> source = testing_support::test_picture(random, w, h, kPictures[kind], t);
          std::vector<Rgb565> working = source;
          // Frame 0 is coded with no previous frame yet decoded against zeros, so the two must
          // agree. The coder changes working in place, which is why source stays a separate copy.
          const std::size_t length = qmx::encode_frame(t == 0 ? std::span<const Rgb565>() : std::span<const Rgb565>(kept),
                                                       working, payload, w, h, qmx::kLevelRuns, tolerance)
                                         .payload_length;
          ASSERT_GT(length, 0u);
          std::size_t literals = 0;
          std::vector<std::uint8_t> code_work(n);
          // The buffer is reused, so bytes past length may be left from an earlier frame.
          const qmx::PayloadFault fault = qmx::decode_payload(std::span(payload).first(length), decoded_previous,
                                                              decoded, w, h, code_work, literals);
          ASSERT_EQ(fault.text, "") << w << "x" << h << " t" << tolerance;
          ASSERT_EQ(decoded, std::vector<Rgb565>(working.begin(), working.begin() + static_cast<std::ptrdiff_t>(n))) << w << "x" << h << " t" << tolerance << " kind " << kind;
          // Equality with working alone would also pass a coder that kept a picture far from the
          // source.
          for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(testing_support::within_tolerance(decoded[i], source[i], tolerance)) << "pixel " << i;
          kept.assign(working.begin(), working.begin() + static_cast<std::ptrdiff_t>(n));
          decoded_previous = decoded;
        }
      }
    }
  }
}

}  // namespace
