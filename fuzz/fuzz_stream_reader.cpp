// Any bytes as a movie stream: checked and decoded, or refused, never out
// of bounds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "stream/container.h"

// Feeds the input to the stream reader and aborts when its callbacks or result contradict each
// other or the input size; a refused stream passes as long as it carries a fault text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t expected_pixels = 0;
  qmx::StreamVisitor visitor;
  visitor.on_header = [&](const qmx::StreamHeaderInfo& header) {
    expected_pixels = static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height);
    return true;
  };
  visitor.on_frame = [&](const qmx::FrameRecordInfo&, std::span<const qmx::Rgb565> frame) {
    // The count stays 0 until on_header has run, so a non-empty frame delivered before any header
    // aborts too.
    if (frame.size() != expected_pixels) std::abort();
    return true;
  };
  const qmx::StreamResult result = qmx::read_stream(qmx::read_from_memory(std::span(data, size)), visitor);
  const bool sound = result.end == qmx::StreamEnd::complete || result.end == qmx::StreamEnd::empty;
  if (!sound && result.fault_text.empty()) std::abort();
  // For example, a 9-byte input reported as empty aborts even with zero frames.
  if (result.end == qmx::StreamEnd::empty && (size != 8 || result.frames != 0)) std::abort();
  if (result.bytes > size) std::abort();
  return 0;
}
