#include "image/frame_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace qmx {
namespace {

constexpr std::string_view kY4mStreamStart = "YUV4MPEG2 ";

// No piped BMP frame is larger: a 320 x 240 24-bit frame with its headers
// and a whole colour table takes 231 KiB; the rest is room for the header
// extensions and trailing data that some writers add.
constexpr std::uint64_t kMaxStreamedBmpBytes = std::uint64_t{512} << 10;

}  // namespace

FrameStream::FrameStream(ByteSource source, SourcePixels pixels, std::size_t read_ahead)
    : source_(std::move(source)), buffer_(std::max<std::size_t>(read_ahead, kY4mStreamStart.size())) {
  bmp_.source = pixels;
}

bool FrameStream::fill() {
  if (begin_ < end_) return true;
  if (source_done_) return false;
  begin_ = 0;
  end_ = source_(buffer_);
  if (end_ < buffer_.size()) source_done_ = true;
  return end_ > 0;
}

std::size_t FrameStream::take(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    if (begin_ == end_ && out.size() - got >= buffer_.size() && !source_done_) {
      // A large remainder goes straight into place.
      const std::size_t direct = source_(out.subspan(got));
      if (direct < out.size() - got) source_done_ = true;
      got += direct;
      break;
    }
    if (!fill()) break;
    const std::size_t count = std::min(out.size() - got, end_ - begin_);
    std::memcpy(out.data() + got, buffer_.data() + begin_, count);
    begin_ += count;
    got += count;
  }
  return got;
}

bool FrameStream::at_end() { return !fill(); }

FrameRead FrameStream::fail(std::string text) {
  failure_ = std::move(text);
  return FrameRead::failed;
}

bool FrameStream::read_line(std::string& line) {
  line.clear();
  while (line.size() < kMaxY4mHeaderBytes) {
    if (!fill()) return false;
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto newline = std::find(first, last, '\n');
    line.append(first, newline);
    begin_ = static_cast<std::size_t>(newline - buffer_.begin());
    if (newline != last) {
      ++begin_;
      return line.size() <= kMaxY4mHeaderBytes;
    }
  }
  return false;
}

FrameStreamKind FrameStream::start() {
  // The first read fills the whole read-ahead unless the data is shorter.
  if (!fill()) return kind_ = FrameStreamKind::empty;
  const std::string_view head(reinterpret_cast<const char*>(buffer_.data() + begin_), end_ - begin_);
  if (head.starts_with("BM")) return kind_ = FrameStreamKind::bmp;
  if (!head.starts_with(kY4mStreamStart)) return kind_ = FrameStreamKind::unknown;
  kind_ = FrameStreamKind::y4m;
  std::string line;
  if (!read_line(line)) {
    failure_ = ":Y4M stream header without its end of line\n";
    return kind_;
  }
  const Y4mHeaderResult header = parse_y4m_header(line);
  if (!header.error.empty()) failure_ = ":" + header.error + "\n";
  format_ = header.format;
  return kind_;
}

FrameRead FrameStream::next(Frame& frame) {
  failure_.clear();
  return kind_ == FrameStreamKind::y4m ? next_y4m(frame) : next_bmp(frame);
}

std::span<const std::uint8_t> FrameStream::peek(std::size_t count) {
  if (end_ - begin_ < count && !source_done_) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    const std::size_t missing = count - end_;
    const std::size_t got = source_(std::span(buffer_).subspan(end_, missing));
    if (got < missing) source_done_ = true;
    end_ += got;
  }
  return std::span(buffer_).subspan(begin_, std::min(count, end_ - begin_));
}

bool FrameStream::at_bmp_or_end() {
  const std::span<const std::uint8_t> next = peek(2);
  return next.empty() || (next.size() == 2 && next[0] == 'B' && next[1] == 'M');
}

bool FrameStream::read_frame_to(std::uint64_t extent) {
  if (extent <= frame_bytes_.size()) return true;
  const std::size_t had = frame_bytes_.size();
  frame_bytes_.resize(static_cast<std::size_t>(extent));
  const std::size_t got = take(std::span(frame_bytes_).subspan(had));
  frame_bytes_.resize(had + got);
  return frame_bytes_.size() == extent;
}

FrameRead FrameStream::next_bmp(Frame& frame) {
  // The headers tell how far this file reaches; the reader then sees
  // exactly the file's bytes, as it would from a file of its own.
  frame_bytes_.resize(kBmpHeadersSize);
  frame_bytes_.resize(take(frame_bytes_));
  const std::optional<BmpExtent> extent =
      frame_bytes_.size() == kBmpHeadersSize ? bmp_extent(frame_bytes_) : std::nullopt;
  if (extent && extent->width > 0 && extent->height > 0 &&
      (extent->width > kMaxWidth || extent->height > kMaxHeight)) {
    // Nothing can code it: its size is all the driver needs, and the run
    // ends there. (A picture of no pixels is refused by the reader.)
    frame.width = static_cast<int>(std::min<std::int64_t>(extent->width, INT_MAX));
    frame.height = static_cast<int>(std::min<std::int64_t>(extent->height, INT_MAX));
    frame.pixels.clear();
    return FrameRead::frame;
  }
  if (extent && extent->rows_end > kMaxStreamedBmpBytes)
    return fail(":BMP pixel rows end at byte " + std::to_string(extent->rows_end) +
                ", past what a frame of at most 320 x 240 can need\n");
  if (extent && read_frame_to(extent->rows_end) && extent->size_field > extent->rows_end && !at_bmp_or_end()) {
    // The file-size field says there is more after the rows, and no BMP
    // starts right after them: take the field, if a BMP (or the end of the
    // data) follows where it says the file ends.
    if (extent->size_field > kMaxStreamedBmpBytes || !read_frame_to(extent->size_field) || !at_bmp_or_end())
      return fail(":BMP file-size field says " + std::to_string(extent->size_field) +
                  " bytes and the pixel rows end at byte " + std::to_string(extent->rows_end) +
                  ", but no BMP file follows either\n");
  }
  const BmpDecodeResult result = decode_bmp(frame_bytes_, bmp_.palette_table, frame, bmp_.source);
  if (result.status != BmpStatus::ok) return fail(bmp_failure_text(result));
  return FrameRead::frame;
}

FrameRead FrameStream::next_y4m(Frame& frame) {
  std::string line;
  if (!read_line(line)) return fail(":Y4M frame header cut short\n");
  if (!line.starts_with(kY4mFrameMagic) || (line.size() > kY4mFrameMagic.size() && line[kY4mFrameMagic.size()] != ' '))
    return fail(":Y4M frame does not start with FRAME\n");
  if (format_.width > kMaxWidth || format_.height > kMaxHeight) {
    // Nothing can code it: its size is all the driver needs.
    frame.width = format_.width;
    frame.height = format_.height;
    frame.pixels.clear();
    frame.source.clear();
    return FrameRead::frame;
  }
  frame_bytes_.resize(y4m_frame_bytes(format_));
  const std::size_t got = take(frame_bytes_);
  if (got < frame_bytes_.size())
    return fail(":Y4M frame cut short (" + std::to_string(got) + " of " + std::to_string(frame_bytes_.size()) +
                " bytes)\n");
  y4m_to_rgb565(format_, frame_bytes_, frame, bmp_.source);
  return FrameRead::frame;
}

}  // namespace qmx
