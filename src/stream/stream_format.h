// The movie stream format, in one place: every constant and layout of the
// container and of the frame payload. The payload's sections are written
// and read in stream/payload.cpp, the container in stream/container.cpp;
// nothing else lays out or parses a byte of the stream.
//
// All multi-byte fields are little-endian; there are no gaps between
// fields or records.
//
// Stream = StreamHeader, one frame record per frame, end record.
//   A conversion that reads no frame writes the end record alone: an
//   8-byte stream without a header.
//
// StreamHeader (14 bytes)
//   +------+------+------+------+-------------+-------+--------+------------+-----------+
//   | 'Q'  | 'M'  | 'X'  | 0x1A | 0x00   0x01 | width | height | frame_rate | 60 (u16)  |
//   +------+------+------+------+-------------+-------+--------+------------+-----------+
//     0      1      2      3      4 format_word  6 u16   8 u16    10 u16       12
//   width 1..320, height 1..240; frame_rate holds the low 16 bits of -r.
//
// RecordHeader (8 bytes), before every payload and as the end record
//   +----------------------+---------------------+
//   | payload_length (u32) | record_kind (u32)   |
//   +----------------------+---------------------+
//     0                      4
//   kind 1: a frame, payload_length bytes of FramePayload follow.
//   kind 0xFFFFFFFF: the end record, payload_length 0; nothing follows it.
//
// FramePayload
//   +----------------------+--------------------+------------------------+
//   | section_length (u32) | code section       | literals, u16 each     |
//   +----------------------+--------------------+------------------------+
//   section_length 0: packed code section (level 1);
//   otherwise: run-length code section of that many bytes (level 2).
//   payload_length = 4 + section bytes + 2 x literal count, at most
//   max_payload_length(n).
//
// Codes: one 4-bit code per pixel, in raster order (rows from the top,
// each row from the left). Code 0 takes the next literal. Code k in 1..15
// copies the pixel at (x + dx, y + dy) of kPredictorTable[k], from the
// previous frame as rebuilt or from the current frame as rebuilt so far.
// Before the first frame of a stream the previous frame is all black.
//
// Packed code section, n = width x height codes
//   byte i = code[2i] << 4 | code[2i + 1], for i < n / 2;
//   then one 0x00 when n / 2 is odd, so the length is even.
//   Its length follows from n alone. An odd n cannot be packed: such a
//   frame always carries the run-length section.
//
// Run-length code section
//   +------+------+-----+----------+
//   | run  | run  | ... | 0x00 pad |   run = code << 4 | (length - 1)
//   +------+------+-----+----------+   length 1..kLongestRun (16) equal codes
//   The runs cover the n codes exactly; a pad byte follows when the run
//   count is odd.
//
// Section choice (keeps_run_section): a frame keeps its run-length section
// when n is odd, or at level 2 when the section is shorter than n / 2
// bytes; otherwise it carries the packed section (which wins a tie).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/rgb565.h"

namespace qmx {

// StreamHeader fields, by offset.
inline constexpr std::array<std::uint8_t, 4> kStreamMagic = {'Q', 'M', 'X', 0x1A};
inline constexpr std::size_t kFormatWordAt = 4;
inline constexpr std::size_t kWidthAt = 6;
inline constexpr std::size_t kHeightAt = 8;
inline constexpr std::size_t kFrameRateAt = 10;
inline constexpr std::size_t kClosingWordAt = 12;
inline constexpr std::size_t kStreamHeaderSize = 14;
inline constexpr std::uint16_t kFormatWord = 0x0100;
inline constexpr std::uint16_t kClosingWord = 60;

// RecordHeader fields, by offset, and the record kinds.
inline constexpr std::size_t kPayloadLengthAt = 0;
inline constexpr std::size_t kRecordKindAt = 4;
inline constexpr std::size_t kRecordHeaderSize = 8;
inline constexpr std::uint32_t kRecordFrame = 1;
inline constexpr std::uint32_t kRecordEnd = 0xFFFFFFFF;

// A stream's bytes beside its frame payloads: the header and the end
// record, and each frame's record header.
inline constexpr std::uint64_t kStreamOverheadBytes = kStreamHeaderSize + kRecordHeaderSize;
constexpr std::uint64_t frame_record_bytes(std::uint64_t payload_length) { return kRecordHeaderSize + payload_length; }

// The end record, which is also the whole stream of a run without frames.
inline constexpr std::array<std::uint8_t, kRecordHeaderSize> kEndRecord = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};

// FramePayload: the section_length word, then the code section.
inline constexpr std::size_t kSectionLengthSize = 4;
inline constexpr int kLevelPacked = 1;  // packed code section only
inline constexpr int kLevelRuns = 2;    // run-length section when the choice keeps it
inline constexpr std::size_t kLongestRun = 16;

// The largest payload a sound frame of n pixels can have: a run-length
// section of one run per code and its pad, and a literal for every pixel.
constexpr std::uint64_t max_payload_length(std::uint64_t pixel_count) {
  return kSectionLengthSize + (pixel_count + 1) + 2 * pixel_count;
}

// Room for any payload the coder writes, including the run-length attempt
// that may be discarded.
inline constexpr std::size_t kPayloadCapacity = kMaxPixels * 4;
static_assert(max_payload_length(kMaxPixels) <= kPayloadCapacity);

struct PredictorEntry {
  std::int32_t dx;
  std::int32_t dy;
  std::int32_t from_previous;  // 1: previous frame, 0: current frame
};

inline constexpr int kCodeCount = 16;
inline constexpr int kLiteralCode = 0;

// Indexed by code; row 0 is unused (code 0 is a literal).
inline constexpr std::array<PredictorEntry, kCodeCount> kPredictorTable = {{
    {0, 0, 0},
    {-1, -1, 1},  // 1 previous frame, up-left
    {0, -1, 1},   // 2 previous frame, up
    {+1, -1, 1},  // 3 previous frame, up-right
    {-1, 0, 1},   // 4 previous frame, left
    {0, 0, 1},    // 5 previous frame, same position
    {+1, 0, 1},   // 6 previous frame, right
    {-1, +1, 1},  // 7 previous frame, down-left
    {0, +1, 1},   // 8 previous frame, down
    {+1, +1, 1},  // 9 previous frame, down-right
    {0, -2, 0},   // 10 current frame, two rows up
    {-1, -1, 0},  // 11 current frame, up-left
    {0, -1, 0},   // 12 current frame, up
    {+1, -1, 0},  // 13 current frame, up-right
    {-2, 0, 0},   // 14 current frame, two columns left
    {-1, 0, 0},   // 15 current frame, left
}};

// Codes 14 and 15: a pixel earlier in the same row of the current frame,
// which a run of the code itself may have just written.
constexpr bool copies_from_own_row(const PredictorEntry& entry) { return !entry.from_previous && entry.dy == 0; }

}  // namespace qmx
