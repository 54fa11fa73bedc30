// Bytes and PSNR of a frame series coded by the rate-distortion coder at
// fixed lambdas, with reuse weights from a look-ahead window or without:
// the curves that bench/reuse_gain.sh compares. One "bytes psnr seconds"
// line per lambda, on standard output.
//
//   reuse_curve PREFIX FIRST LAST [--cap=N] [--look-ahead=K] [--similarity=S]
//               [--max-weight=M] [--first-pass=T] [--targets] [--target-pull=P] LAMBDA...
//
// --look-ahead=0 codes without weights, as the coder does alone; --targets
// measures each pixel's error against the weighted mean of the sources
// that show its value.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "coder/picture_measure.h"
#include "coder/rd_coder.h"
#include "common/frame.h"
#include "image/bmp_reader.h"
#include "rate/reuse_weights.h"
#include "stream/stream_format.h"

namespace {

// The key must be a prefix of the argument, which the caller checks with starts_with first. The
// tail is copied into a std::string because strtod needs a terminated string: "--cap=3" with the
// six-character key leaves "3" and gives 3.0.
double number_after(std::string_view arg, std::string_view key) {
  return std::strtod(std::string(arg.substr(key.size())).c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Five counts the program name, the three positional arguments and at least one more. Exit
  // status 2 means bad usage, 1 an unreadable frame.
  if (argc < 5) {
    std::fputs("usage: reuse_curve PREFIX FIRST LAST [options] LAMBDA...\n", stderr);
    return 2;
  }
  const std::string prefix = argv[1];
  const int first = std::atoi(argv[2]);
  const int last = std::atoi(argv[3]);
  int cap = 5;
  int look_ahead = qmx::kReuseLookAhead;
  qmx::ReuseSettings settings;
  bool use_targets = false;
  std::vector<double> lambdas;
  // Options are all read before coding starts, so they may stand before, between or after the
  // lambdas and still apply to every one.
  for (int i = 4; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--cap=")) cap = static_cast<int>(number_after(arg, "--cap="));
    else if (arg.starts_with("--look-ahead=")) look_ahead = static_cast<int>(number_after(arg, "--look-ahead="));
    else if (arg.starts_with("--similarity=")) settings.similarity = number_after(arg, "--similarity=");
    else if (arg.starts_with("--max-weight=")) settings.max_weight = number_after(arg, "--max-weight=");
    else if (arg.starts_with("--first-pass=")) settings.first_pass_tolerance = static_cast<int>(number_after(arg, "--first-pass="));
    else if (arg == "--targets") use_targets = true;
    else if (arg.starts_with("--target-pull=")) settings.target_pull = number_after(arg, "--target-pull=");
    else lambdas.push_back(std::strtod(argv[i], nullptr));
  }

  std::vector<std::vector<qmx::Rgb888>> sources;
  qmx::BmpReader reader(qmx::SourcePixels::fill);
  qmx::Frame frame;
  int width = 0, height = 0;
  // Numbers are not padded: prefix "clip" with 0 and 2 reads clip0.BMP, clip1.BMP and clip2.BMP.
  for (int n = first; n <= last; ++n) {
    const std::string name = prefix + std::to_string(n) + ".BMP";
    const auto read = qmx::read_bmp_frame(name, reader, frame);
    if (!read || read->status != qmx::BmpStatus::ok) {
      std::fprintf(stderr, "reuse_curve: cannot read %s\n", name.c_str());
      return 1;
    }
    // The last frame's size serves for the whole series, so all frames must share one size.
    width = frame.width;
    height = frame.height;
    // Copied, because the next read reuses the same frame object.
    sources.push_back(frame.source);
  }
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

  qmx::RdWork work;
  qmx::ReuseWork reuse;
  std::vector<std::uint8_t> payload(qmx::kPayloadCapacity);
  std::vector<std::uint16_t> weights(n);
  std::vector<qmx::Rgb888> targets(n);
  for (const double lambda : lambdas) {
    // The clock starts after the files are in memory, so the seconds cover weighing and coding but
    // not reading.
    const auto started = std::chrono::steady_clock::now();
    // Each lambda starts from a zeroed picture, so its result does not inherit pixels from the
    // lambda before.
    std::vector<qmx::Rgb565> previous(n, 0), rebuilt(n, 0);
    std::uint64_t bytes = qmx::kStreamOverheadBytes;
    std::uint64_t error = 0;
    for (std::size_t f = 0; f < sources.size(); ++f) {
      // Only frame 0 is coded with no previous picture. A series that starts at 10, say, codes its
      // first frame against the all-zero one.
      const std::span<const qmx::Rgb565> before =
          f == 0 && first == 0 ? std::span<const qmx::Rgb565>() : std::span<const qmx::Rgb565>(previous);
      std::span<const std::uint16_t> frame_weights;
      std::span<const qmx::Rgb888> frame_targets;
      if (look_ahead > 0) {
        // The window opens with the frame itself and shrinks at the end: with 10 frames and a
        // look-ahead of 4, frame 7 gets 7, 8 and 9. Weights also depend on the picture rebuilt at
        // this lambda, so they cannot be computed once and shared between lambdas.
        std::vector<std::span<const qmx::Rgb888>> window;
        for (std::size_t k = f; k < sources.size() && k <= f + static_cast<std::size_t>(look_ahead); ++k)
          window.emplace_back(sources[k]);
        if (use_targets) {
          qmx::reuse_weights(before, window, width, height, weights, targets, reuse, settings);
          frame_targets = targets;
        } else {
          qmx::reuse_weights(before, window, width, height, weights, reuse, settings);
        }
        frame_weights = weights;
      }
      const qmx::RdFrameResult r =
          qmx::encode_frame_rd(before, sources[f], rebuilt, payload, width, height, lambda, cap, work, frame_weights,
                               frame_targets);
      bytes += qmx::frame_record_bytes(r.payload_length);
      error += r.squared_error;
      // The next frame must be predicted from what was rebuilt, not from the source; the older
      // buffer is then overwritten.
      std::swap(previous, rebuilt);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // PSNR comes from the error summed over all pixels of the series, not from averaging the
    // frames' PSNRs.
    std::printf("%llu %.4f %.3f\n", static_cast<unsigned long long>(bytes), qmx::psnr_of(error, n * sources.size()),
                seconds);
    std::fflush(stdout);
  }
  return 0;
}
