// Malformed input of every kind: each gives its clear refusal, never a
// crash, a hang or a read out of bounds (the sanitizer build runs these).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "coder/frame_coder.h"
#include "stream/stream_format.h"
#include "stream/container.h"
#include "image/bmp_reader.h"
#include "test_support.h"

namespace {

using qmx::BmpStatus;
using testing_support::BmpLayout;
using testing_support::build_bmp;
using testing_support::Bytes;
using testing_support::put16;
using testing_support::put32;

// The sound picture that the BMP cases below cut or patch: 3 x 2 pixels, small enough to try every
// byte count. Only 8 and 24 are passed in; any value but 8 gets true-colour samples and no
// palette.
BmpLayout small_bmp(int bit_count) {
  BmpLayout s;
  s.width = 3;
  s.height = 2;
  s.bit_count = bit_count;
  if (bit_count == 8) {
    s.colours_used = 4;
    s.palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    s.pixels = {0, 1, 2, 3, 2, 1};
  } else {
    // 3 x 2 pixels of three samples each make 18, and the largest value, 17 * 14 = 238, still fits
    // a byte.
    for (int i = 0; i < 18; ++i) s.pixels.push_back(static_cast<std::uint8_t>(i * 14));
  }
  return s;
}

// Cut at every byte count: the refusal names the part that is cut short.
TEST(MalformedBmp, EveryTruncationPointIsRefusedForWhatIsMissing) {
  for (const int bit_count : {8, 24}) {
    const Bytes full = build_bmp(small_bmp(bit_count));
    // A 14-byte file header and a 40-byte info header end at 54. The four palette entries take 4
    // bytes each, so the 8-bit table ends at 70; at 24 bits both limits are 54 and the palette
    // case below cannot occur.
    const std::size_t table_end = 54 + (bit_count == 8 ? 16 : 0);
    // The last round cuts nothing: the whole file must read as ok, which shows that the refusals
    // come from the cut alone.
    for (std::size_t length = 0; length <= full.size(); ++length) {
      const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
      qmx::PaletteTable palette{};
      qmx::Frame frame;
      const BmpStatus status = qmx::decode_bmp(cut, palette, frame).status;
      BmpStatus expected = BmpStatus::ok;
      if (length < 54) expected = BmpStatus::header_read_error;
      else if (length < table_end) expected = BmpStatus::palette_read_error;
      else if (length < full.size()) expected = BmpStatus::pixel_read_error;
      EXPECT_EQ(status, expected) << bit_count << "-bit cut at " << length;
    }
  }
}

TEST(MalformedBmp, FieldValuesOutsideWhatTheReaderSupports) {
  struct Case {
    const char* name;
    int bit_count;
    // Byte offset of the patched field from the start of the file.
    std::size_t at;
    std::uint32_t value;
    int width;  // 2 or 4 bytes
    BmpStatus status;
  };
  // Each row spoils one field of a sound file. The huge sizes probe the arithmetic: a 24-bit row
  // of 2^31-1 pixels is over 6 GB, more than 32 bits can count, and -2^31 has no positive
  // counterpart in a 32-bit int. Zero colours used stands for the full 256 entries, 1024 bytes,
  // which this file does not hold.
  const Case cases[] = {
      {"bit count 0", 24, 28, 0, 2, BmpStatus::unsupported_bit_count},
      {"bit count 1", 24, 28, 1, 2, BmpStatus::unsupported_bit_count},
      {"bit count 4", 8, 28, 4, 2, BmpStatus::unsupported_bit_count},
      {"bit count 16", 24, 28, 16, 2, BmpStatus::unsupported_bit_count},
      {"bit count 32", 24, 28, 32, 2, BmpStatus::unsupported_bit_count},
      {"width 2^31-1", 24, 18, 0x7FFFFFFF, 4, BmpStatus::pixel_read_error},
      {"height 2^31-1", 8, 22, 0x7FFFFFFF, 4, BmpStatus::pixel_read_error},
      {"width -1", 24, 18, 0xFFFFFFFF, 4, BmpStatus::negative_width},
      {"height -2^31", 24, 22, 0x80000000, 4, BmpStatus::pixel_read_error},
      {"colours used 257", 8, 46, 257, 4, BmpStatus::palette_too_large},
      {"colours used 0xFFFFFFFF", 8, 46, 0xFFFFFFFF, 4, BmpStatus::palette_too_large},
      {"colours used 0 reads 256 entries", 8, 46, 0, 4, BmpStatus::palette_read_error},
      {"pixel offset past the end", 24, 10, 5000, 4, BmpStatus::pixel_read_error},
      {"info header size 0xFFFFFFFF", 24, 14, 0xFFFFFFFF, 4, BmpStatus::header_read_error},
      {"info header size 39", 24, 14, 39, 4, BmpStatus::unsupported_header},
  };
  for (const Case& c : cases) {
    Bytes file = build_bmp(small_bmp(c.bit_count));
    // The bit count is a 2-byte field; a 4-byte write there would run on into the compression
    // field at offset 30.
    if (c.width == 2) put16(file, c.at, c.value); else put32(file, c.at, c.value);
    qmx::PaletteTable palette{};
    qmx::Frame frame;
    EXPECT_EQ(qmx::decode_bmp(file, palette, frame).status, c.status) << c.name;
  }
}

// Every file of the public BMP suite: read sanely or refused with a detail.
TEST(MalformedBmp, EveryFileOfTheBmpSuiteIsReadSanelyOrRefused) {
  const std::filesystem::path suite = BMPSUITE_DIR;
  if (const std::string missing = testing_support::missing_bmp_suite(suite); !missing.empty()) {
    // A missing suite fails the test under CI, so that it cannot go unnoticed there; elsewhere it
    // only skips.
    if (std::getenv("CI") != nullptr) FAIL() << missing;
    GTEST_SKIP() << missing;
  }
  int files = 0;
  for (const char* folder : {"g", "q", "b", "x"}) {
    if (!std::filesystem::exists(suite / folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(suite / folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      qmx::PaletteTable palette{};
      qmx::Frame frame;
      const qmx::BmpDecodeResult result = qmx::decode_bmp(file, palette, frame);
      if (result.status == BmpStatus::ok) {
        // A picture beyond the size limits may still report ok, but then it must come with its
        // dimensions only and no pixels.
        if (frame.width <= qmx::kMaxWidth && frame.height <= qmx::kMaxHeight)
          EXPECT_EQ(frame.pixels.size(), static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height)) << entry.path();
        else
          EXPECT_TRUE(frame.pixels.empty()) << entry.path();
      } else {
        EXPECT_FALSE(qmx::bmp_failure_text(result).empty()) << entry.path();
      }
      ++files;
    }
  }
  // Absent folders are passed over above, so this count keeps the test from succeeding on a nearly
  // empty suite.
  EXPECT_GT(files, 50);
}

struct StreamOutcome {
  qmx::StreamResult result;
  std::size_t frames_seen = 0;
};

// Reads a stream held in memory to its end and counts the frames handed to the visitor. The
// callback writes into the local outcome by reference, so the count stands even when the read ends
// in a fault.
StreamOutcome read_memory(const Bytes& stream) {
  StreamOutcome outcome;
  qmx::StreamVisitor visitor;
  visitor.on_frame = [&](const qmx::FrameRecordInfo&, std::span<const qmx::Rgb565> frame) {
    EXPECT_FALSE(frame.empty());
    ++outcome.frames_seen;
    return true;
  };
  outcome.result = qmx::read_stream(qmx::read_from_memory(stream), visitor);
  return outcome;
}

// A small sound stream: two 6 x 3 frames with literals and copies.
Bytes small_stream(std::vector<std::size_t>& record_offsets) {
  // The offsets are appended, so callers pass an empty vector and get three: the starts of frame
  // 0, of frame 1 and of the end record.
  Bytes stream = testing_support::stream_header(6, 3, 4);
  std::vector<qmx::Rgb565> previous(18, 0);
  Bytes payload(qmx::kPayloadCapacity);
  for (int frame = 0; frame < 2; ++frame) {
    std::vector<qmx::Rgb565> work(18);
    // Values change every four pixels, and frame 1 is frame 0 moved on by one step: pixel 0 is 0
    // and then 0x1111, which frame 0 has at pixel 4. The largest, 5 * 0x1111 = 0x5555, fits 16
    // bits.
    for (std::size_t i = 0; i < work.size(); ++i) work[i] = static_cast<qmx::Rgb565>((i / 4 + frame) * 0x1111);
    // The first frame has no predecessor and gets an empty span; the second is coded against the
    // first.
    const std::size_t length = qmx::encode_frame(frame == 0 ? std::span<const qmx::Rgb565>() : std::span<const qmx::Rgb565>(previous),
                                                 work, payload, 6, 3, qmx::kLevelRuns, 0)
                                   .payload_length;
    previous = work;
    record_offsets.push_back(stream.size());
    testing_support::append_record(stream, std::span(payload).first(length));
  }
  record_offsets.push_back(stream.size());
  testing_support::append_end_record(stream);
  return stream;
}

TEST(MalformedStream, EveryTruncationPointIsReportedAndWholeFramesSurvive) {
  std::vector<std::size_t> records;
  const Bytes full = small_stream(records);
  // The uncut stream must be complete, or the faults found below would prove nothing about the
  // cuts.
  ASSERT_EQ(read_memory(full).result.end, qmx::StreamEnd::complete);
  for (std::size_t length = 0; length < full.size(); ++length) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    const StreamOutcome outcome = read_memory(cut);
    // A cut between records leaves only whole records, so just the end record is missed; this
    // includes records[0], a bare stream header. A cut anywhere else falls inside the header or a
    // record and is a fault.
    const bool at_record_boundary = length == records[0] || length == records[1] || length == records[2];
    EXPECT_EQ(outcome.result.end, at_record_boundary ? qmx::StreamEnd::no_end_record : qmx::StreamEnd::fault)
        << "cut at " << length;
    EXPECT_FALSE(outcome.result.fault_text.empty());
    // Frame 0's record ends where frame 1's starts, so one frame is whole from records[1] on and
    // two from records[2] on, even with the end record cut short.
    const std::size_t whole = length >= records[2] ? 2 : length >= records[1] ? 1 : 0;
    EXPECT_EQ(outcome.frames_seen, whole) << "cut at " << length;
  }
}

TEST(MalformedStream, EveryFlippedHeaderByteIsRefusedOrHarmless) {
  std::vector<std::size_t> records;
  const Bytes full = small_stream(records);
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < qmx::kStreamHeaderSize; ++i) positions.push_back(i);
  for (const std::size_t record : records)
    for (std::size_t i = 0; i < qmx::kRecordHeaderSize; ++i) positions.push_back(record + i);
  for (const std::size_t at : positions) {
    // Lowest bit, highest bit and all bits: an XOR with a nonzero mask changes the byte whatever
    // it held.
    for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes flipped = full;
      flipped[at] ^= mask;
      const StreamOutcome outcome = read_memory(flipped);
      // The frame rate and closing word carry nothing a player checks.
      const bool harmless = at >= 10 && at < 14;
      // Checked both ways: a harmless flip must still read to completion, and any other must not.
      EXPECT_EQ(outcome.result.end == qmx::StreamEnd::complete, harmless) << "byte " << at << " ^ " << int(mask);
      if (!harmless) {
        EXPECT_FALSE(outcome.result.fault_text.empty());
      }
    }
  }
}

}  // namespace
