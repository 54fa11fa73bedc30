// Fuzz bytes as a short series of small frames and a tolerance: coded (by
// the default coder, the -O one, or the rate-distortion coder at a fixed
// lambda or for a PSNR target, with the tolerance as its cap and 8-bit
// sources drawn from the bytes), written as a stream, read back; every
// rebuilt frame must equal the frame the coder kept and lie within the
// tolerance of its source.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "coder/frame_coder.h"
#include "coder/rd_coder.h"
#include "coder/run_optimizer.h"
#include "rate/quality_control.h"
#include "stream/container.h"
#include "stream/stream_format.h"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "round trip failed: %s\n", what);
  std::abort();
}

bool within(qmx::Rgb565 a, qmx::Rgb565 b, int tolerance) {
  const qmx::Components p = qmx::unpack_rgb565(a);
  const qmx::Components q = qmx::unpack_rgb565(b);
  return std::abs(p.red - q.red) <= tolerance && std::abs(p.green - q.green) <= tolerance &&
         std::abs(p.blue - q.blue) <= tolerance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const int width = 1 + data[0] % 40;
  const int height = 1 + data[1] % 24;
  const int tolerance = data[2] < 240 ? data[2] % 6 : data[2] - 240 + 60;  // also 60..75
  const int frames = 1 + data[3] % 4;
  const bool starts_at_zero = (data[4] & 1) != 0;   // first frame without previous frame
  const bool few_colours = (data[4] & 2) != 0;      // pixels from an 8-colour palette
  const bool optimize = (data[4] & 4) != 0;         // the -O coder
  const bool fixed_lambda = (data[4] & 8) != 0;     // the rate-distortion coder at one lambda
  const bool psnr_target = (data[4] & 16) != 0;     // ... or for a PSNR target
  constexpr double kLambdas[8] = {0, 0.01, 0.5, 4, 40, 300, 5000, 1e7};
  const double lambda = kLambdas[data[4] >> 5];
  const double target = 20.0 + 4.0 * (data[4] >> 5);  // 20..48 dB
  std::span<const std::uint8_t> rest(data + 5, size - 5);
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

  qmx::Rgb565 palette[8] = {0x0000, 0xFFFF, 0xF800, 0x07E0, 0x001F, 0x0821, 0x8410, 0x7BEF};
  std::size_t cursor = 0;
  auto next_byte = [&]() -> std::uint8_t { return rest.empty() ? 0 : rest[cursor++ % rest.size()]; };

  const std::array<std::uint8_t, qmx::kStreamHeaderSize> header = qmx::stream_header_bytes(width, height, 0);
  std::vector<std::uint8_t> stream(header.begin(), header.end());

  std::vector<qmx::Rgb565> previous(n, 0);
  std::vector<std::vector<qmx::Rgb565>> sources;
  std::vector<std::vector<qmx::Rgb565>> kept;
  static std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
  static qmx::RdWork rd_work;
  const qmx::QualityGoal goal{target, n, frames};
  qmx::QualityState quality;  // each input starts afresh
  // -O weighs each frame against the default run of the same input, which
  // its work carries from frame to frame: a fresh one for every input.
  std::unique_ptr<qmx::OptimizerWork> coder_work;
  if (optimize) coder_work = std::make_unique<qmx::OptimizerWork>();
  std::vector<qmx::Rgb565> default_run(n, 0);  // the default coder's own previous frame
  for (int f = 0; f < frames; ++f) {
    std::vector<qmx::Rgb565> source(n);
    std::vector<qmx::Rgb888> source888(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (few_colours) {
        source888[i] = qmx::widen_rgb565(palette[next_byte() % 8]);
      } else if (fixed_lambda || psnr_target) {
        const std::uint8_t red = next_byte();
        const std::uint8_t green = next_byte();
        source888[i] = {red, green, next_byte()};
      } else {
        const std::uint8_t low = next_byte();
        source[i] = static_cast<qmx::Rgb565>(low | next_byte() << 8);
        source888[i] = qmx::widen_rgb565(source[i]);  // what -O measures against
        continue;
      }
      source[i] = qmx::pack_rgb565(source888[i].red, source888[i].green, source888[i].blue);
    }
    std::vector<qmx::Rgb565> working = source;
    const bool no_previous = f == 0 && starts_at_zero;
    const std::span<const qmx::Rgb565> previous_frame =
        no_previous ? std::span<const qmx::Rgb565>() : std::span<const qmx::Rgb565>(previous);
    std::size_t length = 0;
    if (fixed_lambda || psnr_target) {
      const auto code = [&](double at) {
        const qmx::RdFrameResult r =
            qmx::encode_frame_rd(previous_frame, source888, working, payload, width, height, at, tolerance, rd_work);
        return qmx::FrameTrial{at, r.payload_length, r.squared_error};
      };
      const qmx::FrameTrial r = fixed_lambda ? code(lambda) : qmx::code_for_quality(goal, quality, code);
      length = r.payload_length;
      check(r.squared_error == qmx::squared_error_of(working, source888), "reported error is the frame's");
    } else if (optimize) {
      // Never more bytes than the default run's own frame while the two
      // chains are in step (from the first frame on), never more than the
      // lossless coding against the same previous frame.
      std::vector<qmx::Rgb565> plain = source;
      static std::vector<std::uint8_t> plain_payload(qmx::kPayloadCapacity);
      const std::span<const qmx::Rgb565> default_previous =
          no_previous ? std::span<const qmx::Rgb565>() : std::span<const qmx::Rgb565>(default_run);
      const bool in_step = std::equal(previous.begin(), previous.end(), default_run.begin());
      const std::size_t plain_length =
          qmx::encode_frame(default_previous, plain, plain_payload, width, height, qmx::kLevelRuns, tolerance)
              .payload_length;
      length = qmx::encode_frame_optimized(previous_frame, working, payload, width, height, tolerance, *coder_work,
                                           source888)
                   .payload_length;
      if (in_step) check(length <= plain_length, "optimized payload no longer than the default run's");
      default_run = plain;
      std::vector<qmx::Rgb565> exact = source;
      static qmx::OptimizerWork lossless_work;
      check(length <= qmx::encode_frame_optimized(previous_frame, exact, plain_payload, width, height, 0,
                                                  lossless_work, source888)
                          .payload_length,
            "optimized payload no longer than the lossless one");
    } else {
      length =
          qmx::encode_frame(previous_frame, working, payload, width, height, qmx::kLevelRuns, tolerance).payload_length;
    }
    check(length >= 6 && length <= qmx::max_payload_length(n), "payload length");
    std::array<std::uint8_t, qmx::kRecordHeaderSize> record{};
    qmx::put_frame_record_header(record, length);
    stream.insert(stream.end(), record.begin(), record.end());
    stream.insert(stream.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
    previous = working;
    sources.push_back(std::move(source));
    kept.push_back(std::move(working));
  }
  stream.insert(stream.end(), qmx::kEndRecord.begin(), qmx::kEndRecord.end());

  qmx::StreamVisitor visitor;
  visitor.on_frame = [&](const qmx::FrameRecordInfo& record, std::span<const qmx::Rgb565> frame) {
    check(record.index < kept.size(), "frame count");
    check(std::equal(frame.begin(), frame.end(), kept[record.index].begin()), "rebuilt frame equals kept frame");
    for (std::size_t i = 0; i < n; ++i)
      check(within(frame[i], sources[record.index][i], tolerance), "pixel within tolerance");
    return true;
  };
  const qmx::StreamResult result = qmx::read_stream(qmx::read_from_memory(stream), visitor);
  check(result.end == qmx::StreamEnd::complete, result.fault_text.c_str());
  check(result.frames == kept.size(), "all frames read");
  return 0;
}
