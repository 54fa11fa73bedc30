// The stream container in both directions (layout in stream/stream_format.h):
// the header and record headers laid out for a writer, and read_stream,
// which reads a whole stream, checks everything a player relies on and
// rebuilds every frame as a player does. Bytes come from a caller-supplied
// source, so the same code serves files and memory; nothing is read out of
// bounds and no allocation depends on an unchecked field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/rgb565.h"
#include "stream/stream_format.h"

namespace qmx {

// The StreamHeader of a movie of width x height (1..320, 1..240); the frame
// rate keeps its low 16 bits.
std::array<std::uint8_t, kStreamHeaderSize> stream_header_bytes(int width, int height, std::int32_t frame_rate);

// Writes a frame record's header into record[0 .. kRecordHeaderSize), for a
// payload of `payload_length` bytes that follows it.
void put_frame_record_header(std::span<std::uint8_t> record, std::size_t payload_length);

struct StreamHeaderInfo {
  int width = 0;
  int height = 0;
  std::uint16_t frame_rate = 0;
};

struct FrameRecordInfo {
  std::size_t index = 0;     // counting frame records from 0
  std::uint64_t offset = 0;  // of the record header in the stream
  std::uint32_t payload_length = 0;
  int level = 0;  // kLevelRuns or kLevelPacked
  std::size_t literal_count = 0;
};

enum class StreamEnd {
  complete,       // end record, nothing after it
  empty,          // only an end record: a conversion that read no frame
  no_end_record,  // the data ends after a whole record: a stopped conversion
  fault,          // see StreamResult::fault_text
  stopped,        // the visitor asked to stop
};

struct StreamResult {
  StreamEnd end = StreamEnd::complete;
  std::size_t frames = 0;   // whole frame records decoded
  std::uint64_t bytes = 0;  // stream bytes read
  std::uint64_t payload_bytes = 0;
  // For a fault: what is wrong, where. record is -1 for the header.
  std::string fault_text;
  std::int64_t fault_record = -1;
  std::uint64_t fault_offset = 0;
};

struct StreamVisitor {
  // After a sound header; return false to stop.
  std::function<bool(const StreamHeaderInfo&)> on_header;
  // After each frame record is decoded; `frame` holds width x height pixels.
  std::function<bool(const FrameRecordInfo&, std::span<const Rgb565> frame)> on_frame;
};

StreamResult read_stream(const ByteSource& read, const StreamVisitor& visitor);

}  // namespace qmx
