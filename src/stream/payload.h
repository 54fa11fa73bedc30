// The frame payload in both directions: the two code sections, the choice
// between them, the payload writers and decode_payload (layout in
// stream/stream_format.h). Coders choose codes and literal values and hand
// them here to be laid out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/rgb565.h"
#include "stream/stream_format.h"

namespace qmx {

// A run of `length` (1..kLongestRun) codes `code`, as one byte, and back.
constexpr std::uint8_t run_byte(int code, std::size_t length) {
  return static_cast<std::uint8_t>(code << 4 | static_cast<int>(length - 1));
}
// The byte of a run of `length` codes from that of a one-code run of the
// same code (coders keep the one-code bytes at hand).
constexpr std::uint8_t lengthen_run(std::uint8_t single, std::size_t length) {
  return static_cast<std::uint8_t>(single | (length - 1));
}
constexpr std::uint8_t code_of_run(std::uint8_t run) { return static_cast<std::uint8_t>(run >> 4); }
constexpr std::size_t length_of_run(std::uint8_t run) { return (run & 15u) + 1; }

// Bytes of a run-length section of `run_count` runs, with its pad.
constexpr std::size_t run_section_size(std::size_t run_count) { return run_count + run_count % 2; }

// Bytes of the packed section for `code_count` codes, with its pad.
constexpr std::size_t packed_section_size(std::size_t code_count) {
  const std::size_t pairs = code_count / 2;
  return pairs + pairs % 2;
}

// Runs that `count` equal codes take, alone.
constexpr std::size_t runs_for_stretch(std::size_t count) { return (count + kLongestRun - 1) / kLongestRun; }

// The section choice: whether a frame of `code_count` codes whose
// run-length section takes `run_section_bytes` (pad included) keeps it at
// `level`. An odd count cannot be packed; otherwise the runs stay only when
// shorter than n / 2 bytes, so the packed section wins a tie.
constexpr bool keeps_run_section(std::size_t code_count, std::size_t run_section_bytes, int level) {
  return code_count % 2 != 0 || (level >= kLevelRuns && run_section_bytes < code_count / 2);
}

// The payload's bytes for a code section of `section_bytes` and
// `literal_count` literals.
constexpr std::size_t payload_size(std::size_t section_bytes, std::size_t literal_count) {
  return kSectionLengthSize + section_bytes + 2 * literal_count;
}

// One byte per run of 1..16 equal codes, code << 4 | (length - 1), and a
// 0x00 pad when the run count is odd.
std::size_t pack_codes_runs(std::span<const std::uint8_t> codes, std::span<std::uint8_t> out);

// Two codes per byte, high nibble first, a 0x00 pad when n / 2 is odd.
std::size_t pack_codes_nibbles(std::span<const std::uint8_t> codes, std::span<std::uint8_t> out);

// The payload of a frame: `codes` one per pixel (0..15) in raster order,
// `literals` the values of its code-0 pixels in order. Writes
// section_length, the section that keeps_run_section picks and the literal
// list; returns the payload length. `payload` needs kPayloadCapacity bytes
// (the run-length section is tried in place).
std::size_t write_payload(std::span<const std::uint8_t> codes, std::span<const Rgb565> literals, int level,
                          std::span<std::uint8_t> payload);

// The same from codes already gathered into run bytes (`runs`, without the
// pad, covering `code_count` codes), as the default coder builds them.
// When the packed section wins, the codes are rebuilt in `code_room`, which
// needs code_count + kLongestRun bytes.
std::size_t write_payload_from_runs(std::span<const std::uint8_t> runs, std::size_t code_count,
                                    std::span<const Rgb565> literals, int level, std::span<std::uint8_t> payload,
                                    std::span<std::uint8_t> code_room);

// The codes that `runs` (run bytes without the pad) stand for, from the
// start of `codes`. Each run is written as kLongestRun bytes and the next
// one starts where it ends, so `codes` needs kLongestRun bytes of room past
// the last code.
void expand_runs(std::span<const std::uint8_t> runs, std::span<std::uint8_t> codes);

// Writes `literals` over the literal list of a payload of `payload_length`
// bytes that holds as many (the list is the payload's tail).
void rewrite_literals(std::span<std::uint8_t> payload, std::size_t payload_length,
                      std::span<const Rgb565> literals);

// The level of a payload, from its section_length word: kLevelRuns or
// kLevelPacked. `payload` holds at least kSectionLengthSize bytes.
int payload_level(std::span<const std::uint8_t> payload);
// The bytes of a payload's run-length section; 0 for a packed one.
std::uint32_t run_section_length(std::span<const std::uint8_t> payload);

// Fault of one payload, `offset` counted from the start of the payload.
struct PayloadFault {
  std::string text;  // empty when the payload is sound
  std::size_t offset = 0;
};

// Rebuilds one frame from its payload: `previous` and `frame` hold
// width x height pixels (width and height in 1..320, 1..240), and
// `code_work` room for as many codes.
PayloadFault decode_payload(std::span<const std::uint8_t> payload, std::span<const Rgb565> previous,
                            std::span<Rgb565> frame, int width, int height, std::span<std::uint8_t> code_work,
                            std::size_t& literal_count);

}  // namespace qmx
