// Reads a movie stream, checks everything a player relies on and rebuilds
// every frame as a player does. Bytes come from a caller-supplied reader,
// so the same code serves files and memory; nothing is read out of bounds
// and no allocation depends on an unchecked field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/rgb565.h"

namespace qmx {

struct StreamHeaderInfo {
  int width = 0;
  int height = 0;
  std::uint16_t frame_rate = 0;
};

struct FrameRecordInfo {
  std::size_t index = 0;         // counting frame records from 0
  std::uint64_t offset = 0;      // of the record header in the stream
  std::uint32_t payload_length = 0;
  int level = 0;                 // 2 run-length section, 1 packed
  std::size_t literal_count = 0;
};

enum class StreamEnd {
  complete,        // end record, nothing after it
  empty,           // only an end record: a conversion that read no frame
  no_end_record,   // the data ends after a whole record: a stopped conversion
  fault,           // see StreamResult::fault_text
  stopped,         // the visitor asked to stop
};

struct StreamResult {
  StreamEnd end = StreamEnd::complete;
  std::size_t frames = 0;        // whole frame records decoded
  std::uint64_t bytes = 0;       // stream bytes read
  std::uint64_t payload_bytes = 0;
  // For a fault: what is wrong, where. record is -1 for the header.
  std::string fault_text;
  std::int64_t fault_record = -1;
  std::uint64_t fault_offset = 0;
};

// Fills `out` from the start and returns how many bytes it got; fewer than
// out.size() only at the end of the data.
using ReadBytes = std::function<std::size_t(std::span<std::uint8_t> out)>;

struct StreamVisitor {
  // After a sound header; return false to stop.
  std::function<bool(const StreamHeaderInfo&)> on_header;
  // After each frame record is decoded; `frame` holds width x height pixels.
  std::function<bool(const FrameRecordInfo&, std::span<const Rgb565> frame)> on_frame;
};

StreamResult read_stream(const ReadBytes& read, const StreamVisitor& visitor);

// A ReadBytes over bytes in memory, from their start; `bytes` must outlive it.
ReadBytes read_from_memory(std::span<const std::uint8_t> bytes);

// Fault of one payload, `offset` counted from the start of the payload.
struct PayloadFault {
  std::string text;  // empty when the payload is sound
  std::size_t offset = 0;
};

// Rebuilds one frame from its payload: `previous` and `frame` hold
// width x height pixels (width and height in 1..320, 1..240), and
// `code_work` room for as many codes.
PayloadFault decode_payload(std::span<const std::uint8_t> payload, std::span<const Rgb565> previous,
                            std::span<Rgb565> frame, int width, int height,
                            std::span<std::uint8_t> code_work, std::size_t& literal_count);

// The largest payload a sound frame of n pixels can have.
constexpr std::uint64_t max_payload_length(std::uint64_t pixel_count) {
  return 4 + (pixel_count + 1) + 2 * pixel_count;
}

}  // namespace qmx
