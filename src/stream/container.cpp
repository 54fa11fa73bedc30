/*
 * Lays out the stream header and frame record headers for a writer, and walks a stream from first
 * byte to last for a reader. read_stream reads the header, sizes the frame buffers from it, then
 * takes one record at a time until an end record, a fault, the end of the data or a visitor's
 * refusal. One StreamRead carries the byte count and the result through these steps, and a helper
 * that returns a filled optional has ended the read. Frames may be predicted from the one before,
 * so records are decoded strictly in order.
 */
#include "stream/container.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/little_endian.h"
#include "stream/fault_text.h"
#include "stream/payload.h"

namespace qmx {

std::array<std::uint8_t, kStreamHeaderSize> stream_header_bytes(int width, int height, std::int32_t frame_rate) {
  // Zeroed first, so a byte that none of the fields below covers goes out as 0.
  std::array<std::uint8_t, kStreamHeaderSize> header{};
  std::copy(kStreamMagic.begin(), kStreamMagic.end(), header.begin());
  put_u16(header, kFormatWordAt, kFormatWord);
  put_u16(header, kWidthAt, static_cast<std::uint16_t>(width));
  put_u16(header, kHeightAt, static_cast<std::uint16_t>(height));
  put_u16(header, kFrameRateAt, static_cast<std::uint16_t>(frame_rate));  // low 16 bits
  put_u16(header, kClosingWordAt, kClosingWord);
  return header;
}

void put_frame_record_header(std::span<std::uint8_t> record, std::size_t payload_length) {
  // The length counts the payload alone, without these header bytes; read_frame_record takes it
  // the same way.
  put_u32(record, kPayloadLengthAt, static_cast<std::uint32_t>(payload_length));
  put_u32(record, kRecordKindAt, kRecordFrame);
}

namespace {

using fault_text::hex;
using fault_text::number;

// A fault found in a header, at `offset` from the header's start.
struct HeaderFault {
  std::size_t offset;
  std::string text;
};

// The fields of a whole StreamHeader, checked as a player checks them.
std::optional<HeaderFault> parse_stream_header(std::span<const std::uint8_t, kStreamHeaderSize> header,
                                               StreamHeaderInfo& info) {
  // Magic and format word are checked before anything is stored, so info stays untouched unless
  // both match. A bad size is found after info has been filled.
  if (!std::equal(kStreamMagic.begin(), kStreamMagic.end(), header.begin()))
    return HeaderFault{0, "not a movie stream (wrong magic)"};
  if (get_u16(header, kFormatWordAt) != kFormatWord)
    return HeaderFault{kFormatWordAt, "unknown format word " + hex(get_u16(header, kFormatWordAt))};
  info.width = get_u16(header, kWidthAt);
  info.height = get_u16(header, kHeightAt);
  info.frame_rate = get_u16(header, kFrameRateAt);
  // get_u16 yields 0..65535, so both ends need a check. FrameDecoding allocates from width times
  // height, and this is what bounds it.
  if (info.width < 1 || info.width > kMaxWidth)
    return HeaderFault{kWidthAt, "frame width " + number(static_cast<std::uint64_t>(info.width)) + " is outside 1..320"};
  if (info.height < 1 || info.height > kMaxHeight)
    return HeaderFault{kHeightAt,
                       "frame height " + number(static_cast<std::uint64_t>(info.height)) + " is outside 1..240"};
  return std::nullopt;
}

// One read of a stream: the source, what has been read, and the outcome.
struct StreamRead {
  // Held by reference, so the source must outlive this object.
  const ByteSource& source;
  StreamResult result;

  // Adds what the source delivered, not what was asked for, so result.bytes is the stream position
  // even after a short read. Callers take a short count as the end of the data, so a source must
  // fill the span whenever it can.
  std::size_t take(std::span<std::uint8_t> out) {
    const std::size_t got = source(out);
    result.bytes += got;
    return got;
  }
  // The frame and byte counts stay as they are, so the caller still learns how many whole frames
  // came before the fault.
  StreamResult fail(std::int64_t record, std::uint64_t offset, std::string text) {
    result.end = StreamEnd::fault;
    result.fault_record = record;
    result.fault_offset = offset;
    result.fault_text = std::move(text);
    return result;
  }
  StreamResult end(StreamEnd end) {
    result.end = end;
    return result;
  }
};

// The frame buffers of one stream, sized by its header; the previous frame
// is black before the first.
struct FrameDecoding {
  explicit FrameDecoding(std::size_t pixels)
      : max_payload(max_payload_length(pixels)),
        previous(pixels, 0),
        current(pixels, 0),
        payload(static_cast<std::size_t>(max_payload)),
        code_work(pixels) {}
  // Declared ahead of payload because members are initialised in this order and payload is sized
  // from it.
  std::uint64_t max_payload;
  std::vector<Rgb565> previous;
  std::vector<Rgb565> current;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> code_work;
};

// The header, or how the stream ends before or in it: empty when the
// stream goes on to its records.
std::optional<StreamResult> read_header(StreamRead& in, const StreamVisitor& visitor, StreamHeaderInfo& info) {
  std::array<std::uint8_t, kStreamHeaderSize> header{};
  const std::size_t got = in.take(header);
  // A run whose start frame lies after its end frame writes no header,
  // only the end record.
  if (got == kEndRecord.size() && std::equal(kEndRecord.begin(), kEndRecord.end(), header.begin()))
    return in.end(StreamEnd::empty);
  // A source with no bytes at all also lands here, with got 0: it is a fault, not
  // StreamEnd::empty, which takes a lone end record.
  if (got < header.size())
    return in.fail(-1, got, "stream header cut short: " + number(got) + " of 14 bytes");
  // The header starts the stream, so its fault offset is already a stream offset.
  if (const std::optional<HeaderFault> fault = parse_stream_header(header, info))
    return in.fail(-1, fault->offset, fault->text);
  if (visitor.on_header && !visitor.on_header(info)) return in.end(StreamEnd::stopped);
  return std::nullopt;
}

// The end record whose header has been read: it must be empty and last.
StreamResult read_end_record(StreamRead& in, std::int64_t record, std::uint64_t offset, std::uint32_t length) {
  if (length != 0) return in.fail(record, offset, "end record with payload length " + number(length));
  std::array<std::uint8_t, 1> probe{};
  // One more byte is asked for to prove that the data ends here. If it comes, the fault points
  // just past the end record's header.
  if (in.take(probe) != 0) return in.fail(record, offset + kRecordHeaderSize, "bytes after the end record");
  return in.end(StreamEnd::complete);
}

// A frame record whose header has been read: its payload, decoded into
// frames.current and handed to the visitor. Empty to go on.
std::optional<StreamResult> read_frame_record(StreamRead& in, const StreamVisitor& visitor,
                                              const StreamHeaderInfo& info, FrameDecoding& frames,
                                              FrameRecordInfo& record) {
  const auto index = static_cast<std::int64_t>(record.index);
  const std::uint32_t length = record.payload_length;
  // Must come before the read: body is a slice of a buffer of max_payload bytes, and first(length)
  // beyond that is undefined.
  if (length > frames.max_payload)
    return in.fail(index, record.offset,
                   "payload length " + number(length) + " is more than a frame of this size can need (" +
                       number(frames.max_payload) + ")");
  const std::span<std::uint8_t> body = std::span(frames.payload).first(length);
  const std::size_t got = in.take(body);
  // The fault points at the first missing byte: for a record at offset 14 with 40 of 100 payload
  // bytes, 14 + 8 + 40 = 62.
  if (got < length)
    return in.fail(index, record.offset + kRecordHeaderSize + got,
                   "the stream is cut short in this record's payload (" + number(got) + " of " + number(length) +
                       " bytes; a stopped conversion or a full disk?)");
  const PayloadFault fault = decode_payload(body, frames.previous, frames.current, info.width, info.height,
                                            frames.code_work, record.literal_count);
  if (!fault.text.empty()) return in.fail(index, record.offset + kRecordHeaderSize + fault.offset, fault.text);
  // Reads the section length word, which decode_payload has by now shown to be there.
  record.level = payload_level(body);
  // Counted before the visitor is called, so the frame at which it stops is included.
  ++in.result.frames;
  in.result.payload_bytes += length;
  if (visitor.on_frame && !visitor.on_frame(record, frames.current)) return in.end(StreamEnd::stopped);
  // The decoded frame becomes the reference for the next without copying pixels. The other buffer
  // holds stale pixels, which the next decode overwrites. A visitor that wants to keep a frame
  // must copy it, as its span is reused two records later.
  std::swap(frames.previous, frames.current);
  return std::nullopt;
}

}  // namespace

StreamResult read_stream(const ByteSource& read, const StreamVisitor& visitor) {
  StreamRead in{read, {}};
  StreamHeaderInfo info;
  if (std::optional<StreamResult> ended = read_header(in, visitor, info)) return *ended;
  FrameDecoding frames(static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height));

  for (std::size_t index = 0;; ++index) {
    // Taken before the header is read, so it is where this record starts.
    const std::uint64_t offset = in.result.bytes;
    const auto record = static_cast<std::int64_t>(index);
    std::array<std::uint8_t, kRecordHeaderSize> record_header{};
    const std::size_t got = in.take(record_header);
    // The data stopped on a record boundary, so the frames so far are whole. The fault fields are
    // filled to say where, though the outcome is no_end_record and not fault.
    if (got == 0) {
      in.result.fault_record = record;
      in.result.fault_offset = offset;
      in.result.fault_text = "the stream ends without an end record (a stopped conversion?)";
      return in.end(StreamEnd::no_end_record);
    }
    if (got < record_header.size())
      return in.fail(record, offset, "the stream is cut short in this record's header (" + number(got) +
                                         " of 8 bytes; a stopped conversion or a full disk?)");
    const std::uint32_t length = get_u32(record_header, kPayloadLengthAt);
    const std::uint32_t kind = get_u32(record_header, kRecordKindAt);
    if (kind == kRecordEnd) return read_end_record(in, record, offset, length);
    if (kind != kRecordFrame) return in.fail(record, offset + kRecordKindAt, "unknown record kind " + hex(kind));
    FrameRecordInfo frame_record;
    frame_record.index = index;
    frame_record.offset = offset;
    frame_record.payload_length = length;
    if (std::optional<StreamResult> ended = read_frame_record(in, visitor, info, frames, frame_record))
      return *ended;
  }
}

}  // namespace qmx
