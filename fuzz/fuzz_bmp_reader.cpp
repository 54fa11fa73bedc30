// Any bytes as a BMP file: decoded or refused, never out of bounds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "image/bmp_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qmx::PaletteTable palette{};  // carried across inputs, as across frames
  qmx::Frame frame;
  const qmx::BmpDecodeResult result = qmx::decode_bmp(std::span(data, size), palette, frame);
  if (result.status != qmx::BmpStatus::ok) {
    if (qmx::bmp_failure_text(result).empty()) std::abort();
    return 0;
  }
  const bool fits = frame.width <= qmx::kMaxWidth && frame.height <= qmx::kMaxHeight;
  const std::size_t pixels = fits ? static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height) : 0;
  if (frame.width < 1 || frame.height < 1 || frame.pixels.size() != pixels) std::abort();
  return 0;
}
