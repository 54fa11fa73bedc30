/*
 * Converts between a frame's codes with their literal pixels and the bytes of one payload: a
 * section length word, the codes as run bytes or two to a byte, then the literals. The writers
 * pick the form through keeps_run_section and mark the packed one with a length word of 0, by
 * which decode_payload picks its section reader. Decoding goes in stages that rely on each other:
 * section into codes, literal count against the bytes left, then pixels in raster order. Errors
 * travel as a PayloadFault whose offset counts from the payload's first byte; an empty text means
 * no fault.
 */
#include "stream/payload.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/little_endian.h"
#include "common/vector_level.h"
#include "stream/fault_text.h"

#if QMX_X86_VECTORS
#include <emmintrin.h>
#endif

namespace qmx {
namespace {

// Writes the literals, little-endian, at `at`; returns the payload length.
std::size_t put_literals(std::span<std::uint8_t> payload, std::size_t at, std::span<const Rgb565> literals) {
  if constexpr (std::endian::native == std::endian::little) {
    // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
    if (!literals.empty()) std::memcpy(payload.data() + at, literals.data(), literals.size_bytes());
  } else {
    for (std::size_t i = 0; i < literals.size(); ++i) put_u16(payload, at + 2 * i, literals[i]);
  }
  return at + literals.size_bytes();
}

}  // namespace

void expand_runs(std::span<const std::uint8_t> runs, std::span<std::uint8_t> codes) {
  std::uint8_t* at = codes.data();
  for (const std::uint8_t run : runs) {
    std::array<std::uint8_t, kLongestRun> same;
    same.fill(code_of_run(run));
    // Each run is stored as a full block of kLongestRun bytes, and the next block overwrites the
    // surplus: a run of 3 writes 16 codes but moves on by 3. Nothing follows the last run, so
    // codes needs up to 15 bytes of room past its last code.
    std::memcpy(at, same.data(), same.size());
    at += length_of_run(run);
  }
}

std::size_t pack_codes_nibbles(std::span<const std::uint8_t> codes, std::span<std::uint8_t> out) {
  // Whole pairs only: an odd last code would not be written, so an odd count must not be packed
  // this way. read_packed_section refuses one.
  const std::size_t pairs = codes.size() / 2;
  // The first code of a pair takes the high nibble: 3 then 5 gives 0x35. Codes must be below 16,
  // or the second would spill into the first.
  for (std::size_t i = 0; i < pairs; ++i) out[i] = static_cast<std::uint8_t>(codes[2 * i] << 4 | codes[2 * i + 1]);
  std::size_t length = pairs;
  // Keeps the section even in length: 6 codes make 3 bytes and a pad, 4 in all.
  if (pairs % 2 != 0) out[length++] = 0x00;
  return length;
}

namespace {

// The length of the run of equal codes that starts at codes[i], at most
// kLongestRun.
std::size_t run_at_plain(std::span<const std::uint8_t> codes, std::size_t i) {
  const std::uint8_t code = codes[i];
  // The code at i counts itself, so the result is at least 1 and pack_runs always moves on. i must
  // be inside codes.
  std::size_t run = 1;
  while (i + run < codes.size() && run < kLongestRun && codes[i + run] == code) ++run;
  return run;
}

#if QMX_X86_VECTORS
// The SSE2 twin: one 16-byte compare wherever 16 codes are left.
std::size_t run_at_sse2(std::span<const std::uint8_t> codes, std::size_t i) {
  static_assert(kLongestRun == 16, "one 16-byte compare covers a longest run");
  // A 16-byte load here would read past the codes, so the tail goes to the plain version. With 100
  // codes that begins at i = 85.
  if (i + kLongestRun > codes.size()) return run_at_plain(codes, i);
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes.data() + i));
  const unsigned same = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(codes[i])))));
  // Bit k of the mask is set where codes[i + k] equals codes[i], so the lowest clear bit gives the
  // run's length. Codes 7 7 7 2 give a mask ending in 0111 and a run of 3.
  return same == 0xFFFF ? kLongestRun : static_cast<std::size_t>(__builtin_ctz(~same));
}
#endif

// Greedy runs of at most 16 equal codes: each run is as long as it can be.
template <std::size_t (*kRunAt)(std::span<const std::uint8_t>, std::size_t)>
std::size_t pack_runs(std::span<const std::uint8_t> codes, std::span<std::uint8_t> out) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < codes.size();) {
    const std::size_t run = kRunAt(codes, i);
    // 40 equal codes become runs of 16, 16 and 8: three bytes, which the pad below makes four.
    // With no two neighbours equal it takes a byte per code, so out needs codes.size() bytes,
    // rounded up to even.
    out[length++] = run_byte(codes[i], run);
    i += run;
  }
  if (length % 2 != 0) out[length++] = 0x00;
  return length;
}

}  // namespace

std::size_t pack_codes_runs(std::span<const std::uint8_t> codes, std::span<std::uint8_t> out) {
#if QMX_X86_VECTORS
  // Both instances find the same runs, so the choice does not change the payload's bytes.
  if (can_use(VectorLevel::sse2)) return pack_runs<run_at_sse2>(codes, out);
#endif
  return pack_runs<run_at_plain>(codes, out);
}

std::size_t write_payload(std::span<const std::uint8_t> codes, std::span<const Rgb565> literals, int level,
                          std::span<std::uint8_t> payload) {
  const std::span<std::uint8_t> section = payload.subspan(kSectionLengthSize);
  const std::size_t n = codes.size();
  // The runs are packed before the choice, which needs their length. If they lose, the nibbles
  // overwrite them in place, so payload needs room for the run section even when it is not kept.
  std::size_t section_length = pack_codes_runs(codes, section);
  const bool runs_kept = keeps_run_section(n, section_length, level);
  if (!runs_kept) section_length = pack_codes_nibbles(codes, section);
  // A packed section stores no length: 0 marks it, and the reader works out its size from the
  // pixel count.
  put_u32(payload, 0, runs_kept ? static_cast<std::uint32_t>(section_length) : 0);
  return put_literals(payload, kSectionLengthSize + section_length, literals);
}

std::size_t write_payload_from_runs(std::span<const std::uint8_t> runs, std::size_t code_count,
                                    std::span<const Rgb565> literals, int level, std::span<std::uint8_t> payload,
                                    std::span<std::uint8_t> code_room) {
  const std::span<std::uint8_t> section = payload.subspan(kSectionLengthSize);
  // The size follows from the run count alone, so the runs are expanded into codes only when the
  // packed form is chosen.
  std::size_t section_length = run_section_size(runs.size());
  const bool runs_kept = keeps_run_section(code_count, section_length, level);
  if (runs_kept) {
    std::memcpy(section.data(), runs.data(), runs.size());
    // The copied runs carry no pad, so an odd count gets here the zero byte that pack_runs would
    // have added.
    if (runs.size() % 2 != 0) section[runs.size()] = 0x00;
  } else {
    // code_room must be larger than code_count: a last run of 1 starts at code_count - 1 and still
    // has 16 bytes written, which takes code_count + 15 in all.
    expand_runs(runs, code_room);
    section_length = pack_codes_nibbles(code_room.first(code_count), section);
  }
  put_u32(payload, 0, runs_kept ? static_cast<std::uint32_t>(section_length) : 0);
  return put_literals(payload, kSectionLengthSize + section_length, literals);
}

void rewrite_literals(std::span<std::uint8_t> payload, std::size_t payload_length,
                      std::span<const Rgb565> literals) {
  // The literals end the payload, so their place is found from the end, whichever form the section
  // has. There must be as many as the payload was written with, or the write would start inside
  // the section or leave old literals in front.
  put_literals(payload, payload_length - literals.size_bytes(), literals);
}

int payload_level(std::span<const std::uint8_t> payload) {
  return run_section_length(payload) != 0 ? kLevelRuns : kLevelPacked;
}

// The payload must be long enough to hold the length word; decode_payload checks that before it
// reads the word.
std::uint32_t run_section_length(std::span<const std::uint8_t> payload) { return get_u32(payload, 0); }

namespace {

using fault_text::hex;
using fault_text::number;

PayloadFault fault(std::string text, std::size_t offset) { return {std::move(text), offset}; }

// The payload byte that holds code i of a run-length section.
std::size_t run_byte_of_code(std::span<const std::uint8_t> section, std::size_t code_index) {
  std::size_t covered = 0;
  for (std::size_t i = 0; i < section.size(); ++i) {
    covered += length_of_run(section[i]);
    // With runs of 4, 3 and 5, code 5 lies in the second: covered goes 4, then 7, which is the
    // first total above 5.
    if (covered > code_index) return kSectionLengthSize + i;
  }
  return kSectionLengthSize;
}

// The codes of a run-length section of `section_length` bytes into `codes`.
PayloadFault read_run_section(std::span<const std::uint8_t> payload, std::uint32_t section_length,
                              std::span<std::uint8_t> codes) {
  const std::size_t n = codes.size();
  if (section_length % 2 != 0) return fault("run-length section length " + number(section_length) + " is odd", 0);
  // The subtraction cannot wrap, as decode_payload has already refused a payload shorter than the
  // length word.
  if (section_length > payload.size() - kSectionLengthSize)
    return fault("run-length section of " + number(section_length) + " bytes runs past the payload of " +
                     number(payload.size()) + " bytes",
                 0);
  const std::span<const std::uint8_t> section = payload.subspan(kSectionLengthSize, section_length);
  std::size_t covered = 0;
  std::size_t runs = 0;
  // Stops as soon as the frame is covered, so that a pad byte is not taken for another run.
  for (; runs < section.size() && covered < n; ++runs) {
    const std::size_t length = length_of_run(section[runs]);
    // Compared with what is left before the fill, so that no run writes past codes and covered
    // never exceeds n.
    if (length > n - covered)
      return fault("run-length section covers more than the frame's " + number(n) + " pixels",
                   kSectionLengthSize + runs);
    std::fill_n(codes.begin() + static_cast<std::ptrdiff_t>(covered), length, code_of_run(section[runs]));
    covered += length;
  }
  if (covered < n)
    return fault("run-length section covers " + number(covered) + " of the frame's " + number(n) + " pixels", 0);
  // What follows the runs: one 0x00 pad after an odd run count, else nothing.
  const std::size_t rest = section.size() - runs;
  // Five runs need a section of 6 bytes, with rest 1; four runs need 4, with rest 0. Any other
  // remainder is a fault.
  if (rest != runs % 2)
    return fault("run-length section has " + number(rest) + " bytes after the runs that cover the frame",
                 kSectionLengthSize + runs);
  if (rest == 1 && section[runs] != 0)
    return fault("run-length section pad byte is " + hex(section[runs]) + ", not 0", kSectionLengthSize + runs);
  return {};
}

// The codes of a packed section into `codes`.
PayloadFault read_packed_section(std::span<const std::uint8_t> payload, std::span<std::uint8_t> codes) {
  const std::size_t n = codes.size();
  // Two codes share each byte, so an odd count would leave half a byte with no pixel.
  if (n % 2 != 0) return fault("packed section cannot carry an odd pixel count (" + number(n) + ")", 0);
  const std::size_t pairs = n / 2;
  const std::size_t section_bytes = packed_section_size(n);
  if (section_bytes > payload.size() - kSectionLengthSize)
    return fault("packed section of " + number(section_bytes) + " bytes runs past the payload of " +
                     number(payload.size()) + " bytes",
                 kSectionLengthSize);
  const std::span<const std::uint8_t> section = payload.subspan(kSectionLengthSize, section_bytes);
  for (std::size_t i = 0; i < pairs; ++i) {
    // High nibble first, as pack_codes_nibbles writes them.
    codes[2 * i] = section[i] >> 4;
    codes[2 * i + 1] = section[i] & 15u;
  }
  if (pairs % 2 != 0 && section[pairs] != 0)
    return fault("packed section pad byte is " + hex(section[pairs]) + ", not 0", kSectionLengthSize + pairs);
  return {};
}

// The frame from its codes and the literal list at `literals_at`, which the
// caller has checked to hold one literal per code 0. A code whose neighbour
// lies outside the frame is a fault at the section byte that holds it.
PayloadFault rebuild_frame(std::span<const std::uint8_t> payload, std::size_t literals_at,
                           std::span<const std::uint8_t> codes, std::span<const Rgb565> previous,
                           std::span<Rgb565> frame, int width, int height) {
  const std::uint32_t section_length = get_u32(payload, 0);
  std::size_t next_literal = literals_at;
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x, ++i) {
      const int code = codes[i];
      if (code == kLiteralCode) {
        // Needs no bounds check: decode_payload has matched the literal bytes to the number of
        // literal codes, and each such code takes two bytes.
        frame[i] = get_u16(payload, next_literal);
        next_literal += 2;
        continue;
      }
      const PredictorEntry& entry = kPredictorTable[code];
      const int column = x + entry.dx;
      const int row = y + entry.dy;
      // Column and row are tested apart because the flat index would hide a step over the side:
      // from x = 0, a dx of -1 would land on the last pixel of the row above.
      if (column < 0 || column >= width || row < 0 || row >= height) {
        // The section byte is looked up only once a fault is found. In a packed section two codes
        // share a byte, so pixel 7 is in section byte 3.
        const std::size_t at = section_length != 0
                                   ? run_byte_of_code(payload.subspan(kSectionLengthSize, section_length), i)
                                   : kSectionLengthSize + i / 2;
        return fault("code " + number(static_cast<std::uint64_t>(code)) + " at pixel (" +
                         number(static_cast<std::uint64_t>(x)) + ", " + number(static_cast<std::uint64_t>(y)) +
                         ") points outside the frame",
                     at);
      }
      const std::size_t source =
          static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(column);
      // Current-frame neighbours all lie earlier in raster order.
      frame[i] = entry.from_previous ? previous[source] : frame[source];
    }
  }
  return {};
}

}  // namespace

PayloadFault decode_payload(std::span<const std::uint8_t> payload, std::span<const Rgb565> previous,
                            std::span<Rgb565> frame, int width, int height, std::span<std::uint8_t> code_work,
                            std::size_t& literal_count) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Cleared up front and set at the very end, so it stays 0 on every fault.
  literal_count = 0;
  if (payload.size() < kSectionLengthSize)
    return fault("payload of " + number(payload.size()) + " bytes has no section length word", 0);
  const std::uint32_t section_length = get_u32(payload, 0);
  // code_work must hold at least one byte per pixel. The section readers fill all n codes or
  // report a fault.
  const std::span<std::uint8_t> codes = code_work.first(n);
  PayloadFault section_fault =
      section_length != 0 ? read_run_section(payload, section_length, codes) : read_packed_section(payload, codes);
  if (!section_fault.text.empty()) return section_fault;

  const std::size_t literals_at =
      kSectionLengthSize + (section_length != 0 ? section_length : packed_section_size(n));
  const std::size_t literal_codes = static_cast<std::size_t>(std::count(codes.begin(), codes.end(), kLiteralCode));
  // The section reader has shown that the section fits, so the subtraction cannot wrap. Equality
  // is required, so missing literals and stray bytes at the end are both faults.
  if (payload.size() - literals_at != 2 * literal_codes)
    return fault("literal list of " + number(payload.size() - literals_at) + " bytes for " +
                     number(literal_codes) + " literal codes",
                 literals_at);
  // previous and frame must be separate buffers, since frame is written while previous is still
  // being read. On a fault, frame is left partly rebuilt.
  PayloadFault frame_fault = rebuild_frame(payload, literals_at, codes, previous, frame, width, height);
  if (!frame_fault.text.empty()) return frame_fault;
  literal_count = literal_codes;
  return {};
}

}  // namespace qmx
