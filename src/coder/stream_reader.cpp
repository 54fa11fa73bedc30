/*
 * Turns a movie stream back into pictures, stopping at the first thing that breaks the format and
 * telling where it lies. read_stream pulls bytes through the caller's reader in strict sequence:
 * stream header, then record header and payload for each frame, until an end record, the end of
 * the data, a fault or a visitor that returns false. Each payload goes to decode_payload, which
 * first expands the code section into one code per pixel, then checks the literal list's size
 * against those codes, and only then rebuilds pixels. Two picture buffers trade places after each
 * frame, so frames have to be decoded in order. Payload faults carry offsets within the payload,
 * which read_stream shifts to stream offsets.
 */
#include "coder/stream_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "coder/stream_format.h"
#include "common/little_endian.h"

namespace qmx {
namespace {

std::string number(std::uint64_t value) { return std::to_string(value); }

// The longest result, 0xFFFFFFFF, takes 10 characters and the terminator, so 16 are enough.
std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
  return text;
}

// The payload byte that holds code i of a run-length section.
std::size_t run_byte_of_code(std::span<const std::uint8_t> section, std::size_t code_index) {
  std::size_t covered = 0;
  for (std::size_t i = 0; i < section.size(); ++i) {
    covered += (section[i] & 15u) + 1;
    if (covered > code_index) return kSectionLengthSize + i;
  }
  return kSectionLengthSize;
}

PayloadFault fault(std::string text, std::size_t offset) { return {std::move(text), offset}; }

}  // namespace

// The checks run in an order that lets each later step index without testing again. `previous` and
// `frame` must be separate buffers: codes that look up or left in the previous frame would
// otherwise read pixels already rewritten. A fault found before the pixel loop leaves `frame`
// untouched; a code that points outside leaves the pixels before it rewritten. `literal_count`
// stays 0 on any fault.
PayloadFault decode_payload(std::span<const std::uint8_t> payload, std::span<const Rgb565> previous,
                            std::span<Rgb565> frame, int width, int height,
                            std::span<std::uint8_t> code_work, std::size_t& literal_count) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  literal_count = 0;
  if (payload.size() < kSectionLengthSize)
    return fault("payload of " + number(payload.size()) + " bytes has no section length word", 0);
  const std::uint32_t section_length = get_u32(payload, 0);
  const std::size_t room = payload.size() - kSectionLengthSize;
  const std::span<std::uint8_t> codes = code_work.first(n);
  std::size_t section_bytes = 0;

  if (section_length != 0) {
    if (section_length % 2 != 0)
      return fault("run-length section length " + number(section_length) + " is odd", 0);
    if (section_length > room)
      return fault("run-length section of " + number(section_length) +
                       " bytes runs past the payload of " + number(payload.size()) + " bytes", 0);
    const std::span<const std::uint8_t> section = payload.subspan(kSectionLengthSize, section_length);
    std::size_t covered = 0;
    std::size_t runs = 0;
    for (; runs < section.size() && covered < n; ++runs) {
      const std::size_t length = (section[runs] & 15u) + 1;
      // The loop condition keeps covered below n, so the subtraction cannot wrap, and this test
      // keeps the fill inside `codes`.
      if (length > n - covered)
        return fault("run-length section covers more than the frame's " + number(n) + " pixels",
                     kSectionLengthSize + runs);
      // The high four bits are the code and the low four the length less one: 0x53 writes code 5
      // four times.
      std::fill_n(codes.begin() + static_cast<std::ptrdiff_t>(covered), length,
                  static_cast<std::uint8_t>(section[runs] >> 4));
      covered += length;
    }
    if (covered < n)
      return fault("run-length section covers " + number(covered) + " of the frame's " + number(n) +
                       " pixels", 0);
    // What follows the runs: one 0x00 pad after an odd run count, else nothing.
    const std::size_t rest = section.size() - runs;
    // The section length is even, so rest and runs already agree in parity; what this rejects is
    // two or more spare bytes. Three runs in a 4-byte section leave rest 1, which matches 3 % 2.
    if (rest != runs % 2)
      return fault("run-length section has " + number(rest) + " bytes after the runs that cover the frame",
                   kSectionLengthSize + runs);
    if (rest == 1 && section[runs] != 0)
      return fault("run-length section pad byte is " + hex(section[runs]) + ", not 0",
                   kSectionLengthSize + runs);
    section_bytes = section_length;
  } else {
    if (n % 2 != 0)
      return fault("packed section cannot carry an odd pixel count (" + number(n) + ")", 0);
    const std::size_t pairs = n / 2;
    // Rounded up to an even length: 6 pixels make 3 pairs and a 4-byte section. The room test
    // below therefore covers the pad byte too, which is read after the loop.
    section_bytes = pairs + pairs % 2;
    if (section_bytes > room)
      return fault("packed section of " + number(section_bytes) + " bytes runs past the payload of " +
                       number(payload.size()) + " bytes",
                   kSectionLengthSize);
    for (std::size_t i = 0; i < pairs; ++i) {
      codes[2 * i] = payload[kSectionLengthSize + i] >> 4;
      codes[2 * i + 1] = payload[kSectionLengthSize + i] & 15u;
    }
    if (pairs % 2 != 0 && payload[kSectionLengthSize + pairs] != 0)
      return fault("packed section pad byte is " + hex(payload[kSectionLengthSize + pairs]) + ", not 0",
                   kSectionLengthSize + pairs);
  }

  const std::size_t literals_at = kSectionLengthSize + section_bytes;
  const std::size_t literal_codes =
      static_cast<std::size_t>(std::count(codes.begin(), codes.end(), kLiteralCode));
  // Both branches have kept the section within the payload, so the difference cannot wrap.
  // Demanding equality rules out trailing bytes and also lets the pixel loop read literals with no
  // bounds test of its own.
  if (payload.size() - literals_at != 2 * literal_codes)
    return fault("literal list of " + number(payload.size() - literals_at) + " bytes for " +
                     number(literal_codes) + " literal codes",
                 literals_at);

  std::size_t next_literal = literals_at;
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x, ++i) {
      const int code = codes[i];
      if (code == kLiteralCode) {
        frame[i] = get_u16(payload, next_literal);
        next_literal += 2;
        continue;
      }
      // A code is four bits wide in either section form, so it always falls within the 16 table
      // rows.
      const PredictorEntry& entry = kPredictorTable[code];
      const int column = x + entry.dx;
      const int row = y + entry.dy;
      // A neighbour past the left or right edge is a fault, not a wrap into the next row. Passing
      // this test also makes the conversion of row and column to unsigned below sound.
      if (column < 0 || column >= width || row < 0 || row >= height) {
        // The fault names the byte that holds the code: a packed section has two codes to a byte,
        // so pixel 7 lies at 4 + 7 / 2 = 7, while a run-length section has to be walked.
        const std::size_t at = section_length != 0
                                   ? run_byte_of_code(payload.subspan(kSectionLengthSize, section_length), i)
                                   : kSectionLengthSize + i / 2;
        return fault("code " + number(static_cast<std::uint64_t>(code)) + " at pixel (" +
                         number(static_cast<std::uint64_t>(x)) + ", " + number(static_cast<std::uint64_t>(y)) +
                         ") points outside the frame",
                     at);
      }
      const std::size_t source = static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                                 static_cast<std::size_t>(column);
      // Current-frame neighbours all lie earlier in raster order.
      frame[i] = entry.from_previous ? previous[source] : frame[source];
    }
  }
  literal_count = literal_codes;
  return {};
}

ReadBytes read_from_memory(std::span<const std::uint8_t> bytes) {
  // The position lives inside the closure, so successive calls continue where the last one ended,
  // and a copy of the reader goes on from its own position. At the end of the bytes count is 0.
  return [bytes, at = std::size_t{0}](std::span<std::uint8_t> out) mutable {
    const std::size_t count = std::min(out.size(), bytes.size() - at);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, out.begin());
    at += count;
    return count;
  };
}

// Returns on the first fault; the counts in the result then still cover the frames decoded before
// it.
StreamResult read_stream(const ReadBytes& read, const StreamVisitor& visitor) {
  StreamResult result;
  auto stop = [&](std::int64_t record, std::uint64_t offset, std::string text) {
    result.end = StreamEnd::fault;
    result.fault_record = record;
    result.fault_offset = offset;
    result.fault_text = std::move(text);
    return result;
  };
  // Counts what was really read, short reads included, so result.bytes is also the current stream
  // position from which record offsets are taken.
  auto read_into = [&](std::span<std::uint8_t> out) {
    const std::size_t got = read(out);
    result.bytes += got;
    return got;
  };

  std::array<std::uint8_t, kStreamHeaderSize> header{};
  const std::size_t header_got = read_into(header);
  // A run whose start frame lies after its end frame writes no header,
  // only the end record.
  constexpr std::array<std::uint8_t, kRecordHeaderSize> kEndRecordBytes = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  // Asking for 14 bytes and getting exactly 8 means the data ended there, so this must be tested
  // before the short-header fault.
  if (header_got == kRecordHeaderSize && std::equal(kEndRecordBytes.begin(), kEndRecordBytes.end(), header.begin())) {
    result.end = StreamEnd::empty;
    return result;
  }
  if (header_got < header.size())
    return stop(-1, header_got, "stream header cut short: " + number(header_got) + " of 14 bytes");
  if (!std::equal(kStreamMagic.begin(), kStreamMagic.end(), header.begin()))
    return stop(-1, 0, "not a movie stream (wrong magic)");
  if (get_u16(header, 4) != kFormatWord)
    return stop(-1, 4, "unknown format word " + hex(get_u16(header, 4)));
  StreamHeaderInfo info;
  info.width = get_u16(header, 6);
  info.height = get_u16(header, 8);
  info.frame_rate = get_u16(header, 10);
  // Both limits come before any buffer is sized from these fields, so n is at most 320 x 240 =
  // 76800 and the payload bound at most 4 + 76801 + 153600 = 230405 bytes.
  if (info.width < 1 || info.width > kMaxWidth)
    return stop(-1, 6, "frame width " + number(static_cast<std::uint64_t>(info.width)) + " is outside 1..320");
  if (info.height < 1 || info.height > kMaxHeight)
    return stop(-1, 8, "frame height " + number(static_cast<std::uint64_t>(info.height)) + " is outside 1..240");
  if (visitor.on_header && !visitor.on_header(info)) {
    result.end = StreamEnd::stopped;
    return result;
  }

  const std::size_t n = static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height);
  const std::uint64_t max_payload = max_payload_length(n);
  std::vector<Rgb565> previous(n, 0);  // black before the first frame
  std::vector<Rgb565> current(n, 0);
  // Sized once for the largest payload; the length test on each record keeps the reads within it.
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(max_payload));
  std::vector<std::uint8_t> code_work(n);

  for (std::size_t index = 0;; ++index) {
    const std::uint64_t offset = result.bytes;
    const auto record = static_cast<std::int64_t>(index);
    std::array<std::uint8_t, kRecordHeaderSize> record_header{};
    const std::size_t got = read_into(record_header);
    // Data that ends exactly between records gets its own outcome, though the fault fields are
    // filled in as well; a partial header is a fault.
    if (got == 0) {
      result.end = StreamEnd::no_end_record;
      result.fault_record = record;
      result.fault_offset = offset;
      result.fault_text = "the stream ends without an end record (a stopped conversion?)";
      return result;
    }
    if (got < record_header.size())
      return stop(record, offset, "the stream is cut short in this record's header (" + number(got) +
                                      " of 8 bytes; a stopped conversion or a full disk?)");
    const std::uint32_t length = get_u32(record_header, 0);
    const std::uint32_t kind = get_u32(record_header, 4);
    if (kind == kRecordEnd) {
      if (length != 0) return stop(record, offset, "end record with payload length " + number(length));
      std::array<std::uint8_t, 1> probe{};
      // Trying to read one more byte is how the end of the data is confirmed; a byte found here is
      // still counted in result.bytes.
      if (read_into(probe) != 0) return stop(record, offset + kRecordHeaderSize, "bytes after the end record");
      result.end = StreamEnd::complete;
      return result;
    }
    if (kind != kRecordFrame) return stop(record, offset + 4, "unknown record kind " + hex(kind));
    if (length > max_payload)
      return stop(record, offset,
                  "payload length " + number(length) + " is more than a frame of this size can need (" +
                      number(max_payload) + ")");
    const std::span<std::uint8_t> body = std::span(payload).first(length);
    const std::size_t body_got = read_into(body);
    if (body_got < length)
      return stop(record, offset + kRecordHeaderSize + body_got,
                  "the stream is cut short in this record's payload (" + number(body_got) + " of " +
                      number(length) + " bytes; a stopped conversion or a full disk?)");
    FrameRecordInfo frame_info;
    frame_info.index = index;
    frame_info.offset = offset;
    frame_info.payload_length = length;
    const PayloadFault payload_fault =
        decode_payload(body, previous, current, info.width, info.height, code_work, frame_info.literal_count);
    // An empty text means success. For the first frame the record starts at 14, so a fault at
    // payload offset 4 is reported at 14 + 8 + 4 = 26.
    if (!payload_fault.text.empty())
      return stop(record, offset + kRecordHeaderSize + payload_fault.offset, payload_fault.text);
    // The length word can be read without a test because decode_payload rejects payloads shorter
    // than 4 bytes.
    frame_info.level = get_u32(body, 0) != 0 ? 2 : 1;
    ++result.frames;
    result.payload_bytes += length;
    // The frame is counted before the visitor sees it, so one that stops here is included in
    // result.frames. The span refers to a buffer that later frames overwrite; a visitor that wants
    // to keep the pixels must copy them.
    if (visitor.on_frame && !visitor.on_frame(frame_info, current)) {
      result.end = StreamEnd::stopped;
      return result;
    }
    // The new picture becomes the reference for the next frame without a copy. The older pixels
    // left in `current` do no harm, since decoding writes each pixel before a later one refers to
    // it.
    std::swap(previous, current);
  }
}

}  // namespace qmx
