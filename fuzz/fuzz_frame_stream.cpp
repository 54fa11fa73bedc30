// Any bytes as piped input (BMP files back to back or a Y4M video), read
// ahead in small pieces: every frame handed over has its declared size,
// and every refusal carries a detail text.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/bytes.h"
#include "image/frame_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets how much is read at a time, so that frames and
  // headers straddle the read-ahead in every way.
  const std::size_t read_ahead = 1 + data[0] % 97;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  qmx::FrameStream stream(qmx::read_from_memory(input), qmx::SourcePixels::skip, read_ahead);
  const qmx::FrameStreamKind kind = stream.start();
  if (kind != qmx::FrameStreamKind::bmp && kind != qmx::FrameStreamKind::y4m) return 0;
  if (!stream.header_error().empty()) return 0;
  qmx::Frame frame;
  for (int frames = 0; !stream.at_end(); ++frames) {
    if (frames > static_cast<int>(size)) std::abort();  // every frame takes bytes
    if (stream.next(frame) == qmx::FrameRead::failed) {
      if (stream.failure().empty()) std::abort();
      return 0;
    }
    const bool fits = frame.width <= qmx::kMaxWidth && frame.height <= qmx::kMaxHeight;
    const std::size_t pixels = fits ? static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height) : 0;
    if (frame.width < 1 || frame.height < 1 || frame.pixels.size() != pixels) std::abort();
    if (!fits) return 0;  // the run ends here
  }
  return 0;
}
