// Frames arriving one after another on one byte stream, as from a pipe:
// BMP files back to back, or a Y4M video. The kind is told by the first
// bytes. Only one frame is held at a time, whatever the stream's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/frame.h"
#include "image/bmp_reader.h"
#include "image/y4m.h"

namespace qmx {

enum class FrameStreamKind {
  bmp,      // starts with "BM"
  y4m,      // starts with "YUV4MPEG2 "
  empty,    // no bytes at all
  unknown,  // anything else
};

enum class FrameRead {
  frame,   // `frame` holds the next frame
  failed,  // see FrameStream::failure
};

class FrameStream {
 public:
  // `pixels`: whether the frames read get their source; `read_ahead`: how
  // many bytes are read at a time (tests make it small).
  explicit FrameStream(ByteSource source, SourcePixels pixels = SourcePixels::skip,
                       std::size_t read_ahead = std::size_t{1} << 16);

  // Looks at the first bytes; for Y4M also reads the stream header. Call
  // once, before anything else.
  FrameStreamKind start();
  // Set by start() for a Y4M stream whose header is unusable.
  const std::string& header_error() const { return failure_; }
  const Y4mFormat& y4m_format() const { return format_; }

  // True when the stream has ended after a whole frame.
  bool at_end();
  // Reads the next frame. A frame larger than 320 x 240 comes back with its
  // size and no pixels, as from decode_bmp.
  FrameRead next(Frame& frame);
  // After a failed read: the detail text, in UTF-8, without a leading name.
  const std::string& failure() const { return failure_; }

 private:
  std::size_t take(std::span<std::uint8_t> out);
  bool fill();
  FrameRead fail(std::string text);
  FrameRead next_bmp(Frame& frame);
  FrameRead next_y4m(Frame& frame);
  // Up to `count` of the next bytes, left to be read (fewer at the end of
  // the data).
  std::span<const std::uint8_t> peek(std::size_t count);
  // True when the next bytes start a BMP file, or there are none.
  bool at_bmp_or_end();
  // Reads the frame's bytes up to `extent`; false when the data ends first.
  bool read_frame_to(std::uint64_t extent);
  // Reads up to and past the next "\n"; false when the line does not end
  // within kMaxY4mHeaderBytes or before the data does.
  bool read_line(std::string& line);

  ByteSource source_;
  std::vector<std::uint8_t> buffer_;  // read ahead of the frame being read
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool source_done_ = false;
  FrameStreamKind kind_ = FrameStreamKind::empty;
  Y4mFormat format_;
  BmpReader bmp_;                     // its colour table lives across frames
  std::vector<std::uint8_t> frame_bytes_;
  std::string failure_;
};

}  // namespace qmx
