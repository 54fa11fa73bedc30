// Throughput of the frame coder and the BMP reader on 320 x 240 frames.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/vector_level.h"
#include "coder/frame_coder.h"
#include "coder/rd_coder.h"
#include "rate/quality_control.h"
#include "stream/stream_format.h"
#include "common/rgb565.h"
#include "common/file_io.h"
#include "image/bmp_reader.h"
#include "image/bmp_writer.h"
#include "image/y4m.h"
#include "sample_pictures.h"

namespace {

constexpr int kW = samples::kWidth;
constexpr int kH = samples::kHeight;
constexpr std::size_t kPixels = static_cast<std::size_t>(kW) * kH;

std::vector<qmx::Rgb565> to_rgb565(const std::vector<std::uint8_t>& bgr) {
  std::vector<qmx::Rgb565> out(kPixels);
  for (std::size_t i = 0; i < kPixels; ++i) out[i] = qmx::pack_rgb565(bgr[3 * i + 2], bgr[3 * i + 1], bgr[3 * i]);
  return out;
}

// Two consecutive frames of a kind: the first as the coder rebuilt it,
// the second as read.
struct FramePair {
  std::vector<qmx::Rgb565> previous;
  std::vector<qmx::Rgb565> current;
};

FramePair frame_pair(samples::Kind kind, int tolerance) {
  std::uint32_t noise = 2463534242u;
  std::vector<std::uint8_t> bgr(kPixels * 3);
  samples::render(kind, 10, noise, bgr);
  FramePair pair;
  pair.previous = to_rgb565(bgr);
  samples::render(kind, 11, noise, bgr);
  pair.current = to_rgb565(bgr);
  std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
  qmx::encode_frame({}, pair.previous, payload, kW, kH, qmx::kLevelRuns, tolerance);
  return pair;
}

// Runs a benchmark at vector level `level` (common/vector_level.h: 0
// portable, 1 SSE2, 2 SSSE3, 3 AVX2, 4 AVX-512) and puts the level in use
// back afterwards; a level above the machine's is skipped.
class AtLevel {
 public:
  AtLevel(benchmark::State& state, std::int64_t level) : before_(qmx::vector_level()) {
    qmx::set_vector_level(static_cast<qmx::VectorLevel>(level));
    if (qmx::vector_level() != static_cast<qmx::VectorLevel>(level)) state.SkipWithError("vector level not on this machine");
  }
  ~AtLevel() { qmx::set_vector_level(before_); }
  AtLevel(const AtLevel&) = delete;
  AtLevel& operator=(const AtLevel&) = delete;

 private:
  qmx::VectorLevel before_;
};

// Arguments: tolerance, and the vector level (the coder has no SSSE3 code,
// so level 2 is left out).
void encode(benchmark::State& state, samples::Kind kind) {
  const int tolerance = static_cast<int>(state.range(0));
  const AtLevel level(state, state.range(1));
  if (state.error_occurred()) return;
  const FramePair pair = frame_pair(kind, tolerance);
  std::vector<qmx::Rgb565> working(kPixels);
  std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::copy(pair.current.begin(), pair.current.end(), working.begin());
    bytes = qmx::encode_frame(pair.previous, working, payload, kW, kH, qmx::kLevelRuns, tolerance).payload_length;
    benchmark::DoNotOptimize(payload.data());
  }
  state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(kPixels), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["payload"] = static_cast<double>(bytes);
}

void BM_EncodeFlat(benchmark::State& state) { encode(state, samples::Kind::flat); }
void BM_EncodeSmooth(benchmark::State& state) { encode(state, samples::Kind::smooth); }
void BM_EncodeNoise(benchmark::State& state) { encode(state, samples::Kind::noise); }
void BM_EncodeFractal(benchmark::State& state) { encode(state, samples::Kind::fractal); }
void BM_EncodePhoto(benchmark::State& state) { encode(state, samples::Kind::photo); }
BENCHMARK(BM_EncodeFlat)->ArgsProduct({{0, 1}, {0, 1, 3, 4}});
BENCHMARK(BM_EncodeSmooth)->ArgsProduct({{0, 1}, {0, 1, 3, 4}});
BENCHMARK(BM_EncodeNoise)->ArgsProduct({{0, 1}, {0, 1, 3, 4}});
BENCHMARK(BM_EncodeFractal)->ArgsProduct({{0, 1}, {0, 1, 3, 4}});
BENCHMARK(BM_EncodePhoto)->ArgsProduct({{0, 1}, {0, 1, 3, 4}});

// Frames per second over a run of consecutive photograph-like frames,
// each coded against the previous one as rebuilt: -q35 (the
// rate-distortion coder for a PSNR target, with the default cap of 5
// levels), and beside it the default coder at -t1 on the same frames.
struct Clip {
  std::vector<std::vector<qmx::Rgb888>> sources;
  std::vector<std::vector<qmx::Rgb565>> packed;
};

const Clip& photo_clip() {
  static const Clip clip = [] {
    constexpr int kFrames = 8;
    Clip c;
    std::uint32_t noise = 2463534242u;
    std::vector<std::uint8_t> bgr(kPixels * 3);
    for (int f = 0; f < kFrames; ++f) {
      samples::render(samples::Kind::photo, 10 + f, noise, bgr);
      std::vector<qmx::Rgb888> source(kPixels);
      for (std::size_t i = 0; i < kPixels; ++i) source[i] = {bgr[3 * i + 2], bgr[3 * i + 1], bgr[3 * i]};
      c.sources.push_back(std::move(source));
      c.packed.push_back(to_rgb565(bgr));
    }
    return c;
  }();
  return clip;
}

struct Coded {
  std::size_t bytes;
  std::uint64_t squared_error;
};

// Codes the clip's frames over and over, each against the one before as
// rebuilt; `code_frame(i, previous, picture)` codes frame i into picture.
template <typename CodeFrame>
void code_clip(benchmark::State& state, CodeFrame code_frame) {
  const Clip& clip = photo_clip();
  std::vector<qmx::Rgb565> previous(kPixels, 0);
  std::vector<qmx::Rgb565> picture(kPixels);
  std::size_t frame = 0;
  std::uint64_t bytes = 0;
  std::uint64_t error = 0;
  for (auto _ : state) {
    const Coded coded = code_frame(frame % clip.sources.size(), previous, picture);
    bytes += coded.bytes;
    error += coded.squared_error;
    std::swap(previous, picture);
    ++frame;
  }
  state.counters["frames/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["payload"] = static_cast<double>(bytes) / static_cast<double>(frame);
  state.counters["PSNR"] = qmx::psnr_of(error, frame * kPixels);
}

void BM_PhotoClipTarget35(benchmark::State& state) {
  qmx::RdWork work;
  std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
  const qmx::QualityGoal goal{35.0, kPixels, 0};
  qmx::QualityState quality;
  code_clip(state, [&](std::size_t i, const std::vector<qmx::Rgb565>& previous, std::vector<qmx::Rgb565>& picture) {
    const qmx::FrameTrial r = qmx::code_for_quality(goal, quality, [&](double lambda) {
      const qmx::RdFrameResult coded =
          qmx::encode_frame_rd(previous, photo_clip().sources[i], picture, payload, kW, kH, lambda, 5, work);
      return qmx::FrameTrial{lambda, coded.payload_length, coded.squared_error};
    });
    return Coded{r.payload_length, r.squared_error};
  });
}
BENCHMARK(BM_PhotoClipTarget35)->Unit(benchmark::kMillisecond);

void BM_PhotoClipDefault(benchmark::State& state) {
  qmx::CoderWork work;
  std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
  code_clip(state, [&](std::size_t i, const std::vector<qmx::Rgb565>& previous, std::vector<qmx::Rgb565>& picture) {
    std::copy(photo_clip().packed[i].begin(), photo_clip().packed[i].end(), picture.begin());
    const std::size_t bytes =
        qmx::encode_frame(previous, picture, payload, kW, kH, qmx::kLevelRuns, 1, work).payload_length;
    state.PauseTiming();
    const std::uint64_t error = qmx::squared_error_of(picture, photo_clip().sources[i]);
    state.ResumeTiming();
    return Coded{bytes, error};
  });
}
BENCHMARK(BM_PhotoClipDefault)->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> sample_bmp(int bits) {
  std::uint32_t noise = 1;
  std::vector<std::uint8_t> bgr(kPixels * 3);
  samples::render(samples::Kind::smooth, 3, noise, bgr);
  if (bits == 24) return qmx::encode_bmp24(kW, kH, bgr);
  std::vector<std::uint8_t> indices(kPixels);
  samples::to_palette_332(bgr, indices);
  return qmx::encode_bmp8(kW, kH, indices, samples::palette_332());
}

// From bytes in memory: the parsing and conversion alone. Arguments: bits
// per pixel, and the vector level (the 24-bit rows have an SSSE3 twin).
void BM_DecodeBmp(benchmark::State& state) {
  const AtLevel level(state, state.range(1));
  if (state.error_occurred()) return;
  const std::vector<std::uint8_t> file = sample_bmp(static_cast<int>(state.range(0)));
  qmx::PaletteTable palette{};
  qmx::Frame frame;
  for (auto _ : state) {
    qmx::decode_bmp(file, palette, frame);
    benchmark::DoNotOptimize(frame.pixels.data());
  }
  state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(kPixels), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeBmp)->Args({24, 0})->Args({24, 2})->Args({8, 0});

// From a file: open, read and decode, as the converter does per frame.
void BM_LoadBmpFile(benchmark::State& state) {
  const std::vector<std::uint8_t> file = sample_bmp(static_cast<int>(state.range(0)));
  const std::string path = "/tmp/qmx_bench_" + std::to_string(state.range(0)) + ".BMP";
  if (!qmx::replace_file(path, file)) state.SkipWithError("cannot write the file");
  qmx::BmpReader reader;
  qmx::Frame frame;
  for (auto _ : state) {
    if (!qmx::load_bmp_frame(path, reader, frame)) state.SkipWithError("cannot read");
    benchmark::DoNotOptimize(frame.pixels.data());
  }
  std::remove(path.c_str());
  state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(kPixels), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoadBmpFile)->Arg(24)->Arg(8);

}  // namespace

// Y4M planes to Rgb565: 4:2:0 (Arg 0) and 4:4:4 (Arg 1), limited range.
void BM_Y4mToRgb565(benchmark::State& state) {
  qmx::Y4mFormat format;
  format.width = kW;
  format.height = kH;
  format.layout = state.range(0) == 0 ? qmx::ChromaLayout::yuv420 : qmx::ChromaLayout::yuv444;
  std::vector<std::uint8_t> planes(qmx::y4m_frame_bytes(format));
  for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<std::uint8_t>(i * 7 + i / 320);
  qmx::Frame frame;
  for (auto _ : state) {
    qmx::y4m_to_rgb565(format, planes, frame);
    benchmark::DoNotOptimize(frame.pixels.data());
  }
  state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(kPixels), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Y4mToRgb565)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
