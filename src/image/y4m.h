// Y4M (YUV4MPEG2) video, 8 bits a sample: the stream header and frame
// headers, and the colour conversion between Y'CbCr (BT.601) and Rgb565.
//
//   stream:  "YUV4MPEG2" { " " tag } "\n"  then frames
//   frame:   "FRAME" { " " tag } "\n"  then the planes Y, Cb, Cr
//   tags:    W<width> H<height> F<num>:<den> C<layout> XCOLORRANGE=FULL|LIMITED
//            (I, A and other X tags are read past)
//
// Planes are rows of samples without padding: Y is width x height; Cb and
// Cr are ceil(width/2) x ceil(height/2) for 4:2:0, ceil(width/2) x height
// for 4:2:2, width x height for 4:4:4, absent for mono.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/frame.h"
#include "common/rgb565.h"

namespace qmx {

inline constexpr std::string_view kY4mMagic = "YUV4MPEG2";
inline constexpr std::string_view kY4mFrameMagic = "FRAME";
// No header that a writer produces comes near this; a longer one is not Y4M.
inline constexpr std::size_t kMaxY4mHeaderBytes = 4096;

// How the chroma planes are sampled. The 4:2:0 sitings ffmpeg writes
// ("420jpeg", "420mpeg2", "420paldv", plain "420") all read as yuv420.
enum class ChromaLayout {
  yuv444,
  yuv422,
  yuv420,
  mono,
};

struct Y4mFormat {
  int width = 0;
  int height = 0;
  std::uint32_t rate_numerator = 0;  // 0 when the header names no rate
  std::uint32_t rate_denominator = 0;
  ChromaLayout layout = ChromaLayout::yuv420;
  bool full_range = false;
};

struct Y4mHeaderResult {
  Y4mFormat format;
  std::string error;  // empty when the header is usable
};

// Reads the stream header's text, from "YUV4MPEG2" up to, without, "\n".
Y4mHeaderResult parse_y4m_header(std::string_view line);

// The header's frame rate rounded to the nearest integer, at least 1; 0
// when it names none.
std::int64_t y4m_rounded_rate(const Y4mFormat& format);

// Bytes of one frame's planes.
std::size_t y4m_frame_bytes(const Y4mFormat& format);

// Converts one frame's planes to `frame` (format.width x format.height):
// the clamped 8-bit RGB packed into its pixels, and with
// SourcePixels::fill as it is into its source.
void y4m_to_rgb565(const Y4mFormat& format, std::span<const std::uint8_t> planes, Frame& frame,
                   SourcePixels source = SourcePixels::skip);

// Writing: 4:4:4, BT.601 limited range, `frame_rate` frames per second.
std::string y4m_stream_header(int width, int height, int frame_rate);
// Appends "FRAME\n" and the three planes of `pixels` to `out`.
void append_y4m_frame(std::span<const Rgb565> pixels, std::vector<std::uint8_t>& out);

}  // namespace qmx
