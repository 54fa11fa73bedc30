// The movie stream format, in one place.
//
// All multi-byte fields are little-endian; there are no gaps between
// fields or records.
//
// Stream = StreamHeader, one frame record per frame, end record.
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
//   kind 1: a frame, payload_length bytes of FramePayload follow.
//   kind 0xFFFFFFFF: the end record, payload_length 0; nothing follows it.
//
// FramePayload
//   +----------------------+--------------------+------------------------+
//   | section_length (u32) | code section       | literals, u16 each     |
//   +----------------------+--------------------+------------------------+
//   section_length 0: packed code section (level 1);
//   otherwise: run-length code section of that many bytes (level 2).
//   payload_length = 4 + section bytes + 2 x literal count.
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
//   +------+------+-----+----------+   length 1..16 equal codes
//   The runs cover the n codes exactly; a pad byte follows when the run
//   count is odd. The coder keeps this form when it is shorter than n / 2
//   bytes (or n is odd), else it writes the packed section.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/rgb565.h"

namespace qmx {

inline constexpr std::array<std::uint8_t, 4> kStreamMagic = {'Q', 'M', 'X', 0x1A};
inline constexpr std::uint16_t kFormatWord = 0x0100;
inline constexpr std::uint16_t kClosingWord = 60;
inline constexpr std::size_t kStreamHeaderSize = 14;

inline constexpr std::size_t kRecordHeaderSize = 8;
inline constexpr std::uint32_t kRecordFrame = 1;
inline constexpr std::uint32_t kRecordEnd = 0xFFFFFFFF;

inline constexpr std::size_t kSectionLengthSize = 4;

// Room for any payload the coder writes, including the run-length attempt
// that may be discarded: 4 + (n + 1) + 2n bytes at most.
inline constexpr std::size_t kPayloadCapacity = kMaxPixels * 4;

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

// The order in which the coder tries codes when the previous pixel's code
// no longer fits; the 0 entry ends the list.
inline constexpr std::array<std::int32_t, 16> kSearchOrder = {5,  10, 14, 11, 13, 1, 3, 7,
                                                              9,  12, 15, 2,  4,  6, 8, 0};

}  // namespace qmx
