// What a coder gives back: the payload's length, or the fault in its
// arguments that kept it from coding, with the fault's text. A fault is a
// value the caller looks at: nothing is thrown on the coding path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/rgb565.h"
#include "stream/stream_format.h"

namespace qmx {

enum class CoderFault : std::uint8_t {
  none,
  frame_size,      // width or height outside 1..kMaxWidth, 1..kMaxHeight
  negative_error,  // a negative tolerance or cap
  short_frame,     // the frame to code or rebuild holds fewer than width x height pixels
  short_previous,  // a previous frame, but of fewer pixels
  short_source,    // the 8-bit source holds fewer pixels
  short_weights,   // weights, but fewer than one a pixel
  short_targets,   // targets, but fewer than one a pixel
  short_payload,   // room for fewer than kPayloadCapacity bytes
  short_room,      // room for fewer codes or literals than pixels
  abandoned,       // the row gate gave the coding up
};

constexpr std::string_view fault_text(CoderFault fault) {
  switch (fault) {
    case CoderFault::none: return {};
    case CoderFault::frame_size: return "the frame size is outside 1 to 320 x 1 to 240";
    case CoderFault::negative_error: return "the tolerance or error cap is negative";
    case CoderFault::short_frame: return "the frame holds fewer pixels than its size";
    case CoderFault::short_previous: return "the previous frame holds fewer pixels than the frame";
    case CoderFault::short_source: return "the 8-bit source holds fewer pixels than the frame";
    case CoderFault::short_weights: return "there are fewer weights than pixels";
    case CoderFault::short_targets: return "there are fewer targets than pixels";
    case CoderFault::short_payload: return "the payload has room for less than the largest payload";
    case CoderFault::short_room: return "there is room for fewer codes or literals than pixels";
    case CoderFault::abandoned: return "the coding was given up before the previous frame was ready";
  }
  return {};
}

// The default coder's and -O's result.
struct CoderResult {
  std::size_t payload_length = 0;  // 0 with a fault
  CoderFault fault = CoderFault::none;
  constexpr bool ok() const { return fault == CoderFault::none; }
};

// The code choice alone (choose_codes): how many of the pixels are
// literals.
struct CodeChoice {
  std::size_t literal_count = 0;
  CoderFault fault = CoderFault::none;
  constexpr bool ok() const { return fault == CoderFault::none; }
};

// The fault, if any, in what every coder takes: the frame's size, its
// tolerance (or cap), and the pixels of the frame it codes or rebuilds and
// of the previous frame (empty: none).
constexpr CoderFault frame_arguments_fault(int width, int height, int tolerance, std::size_t frame_pixels,
                                           std::span<const Rgb565> previous) {
  if (width < 1 || width > kMaxWidth || height < 1 || height > kMaxHeight) return CoderFault::frame_size;
  if (tolerance < 0) return CoderFault::negative_error;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (frame_pixels < n) return CoderFault::short_frame;
  if (!previous.empty() && previous.size() < n) return CoderFault::short_previous;
  return CoderFault::none;
}

// The same, and the payload's room, for a coder that writes a payload.
constexpr CoderFault coding_arguments_fault(int width, int height, int tolerance, std::size_t frame_pixels,
                                            std::span<const Rgb565> previous, std::size_t payload_room) {
  const CoderFault fault = frame_arguments_fault(width, height, tolerance, frame_pixels, previous);
  if (fault == CoderFault::none && payload_room < kPayloadCapacity) return CoderFault::short_payload;
  return fault;
}

}  // namespace qmx
