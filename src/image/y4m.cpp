/*
 * Turns Y4M header text into a checked format, one frame's planes into Rgb565, and Rgb565 pixels
 * back into Y4M text and planes. The format that parse_y4m_header fills drives the reading side:
 * y4m_frame_bytes tells from it how many plane bytes a frame takes, and y4m_to_rgb565 how to cut
 * and convert them. Conversion goes row by row, chroma first spread to one sample per pixel and
 * then combined with luma in integer arithmetic. Nothing is kept between calls, so a caller must
 * pass the same format to the size and conversion functions. The writing side has one fixed
 * layout, 4:4:4 in limited range, which the parser also accepts.
 */
#include "image/y4m.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace qmx {
namespace {

// Sizes past this are no video anyone makes; they are refused outright
// rather than computed with.
constexpr std::uint64_t kMaxY4mSide = 16384;

// The whole text has to be decimal digits: "25x" fails because parsing ends before the text does,
// and a sign is refused too. Ten digits at most cannot overflow 64 bits, so callers can compare
// the value with their own limits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Names are matched whole, so a name with anything added, such as a bit depth, is refused; the
// rest of the code counts on one byte a sample.
std::optional<ChromaLayout> parse_layout(std::string_view name) {
  if (name == "444") return ChromaLayout::yuv444;
  if (name == "422") return ChromaLayout::yuv422;
  if (name == "420" || name == "420jpeg" || name == "420mpeg2" || name == "420paldv") return ChromaLayout::yuv420;
  if (name == "mono") return ChromaLayout::mono;
  return std::nullopt;
}

struct ChromaSize {
  std::size_t width = 0;
  std::size_t height = 0;
};

// Size of one chroma plane. Odd sides round up, so that the last column or row still has a sample:
// 5 x 3 in 4:2:0 gives 3 x 2. Mono gives 0 x 0, which makes the chroma spans empty.
ChromaSize chroma_size(const Y4mFormat& f) {
  const auto w = static_cast<std::size_t>(f.width);
  const auto h = static_cast<std::size_t>(f.height);
  switch (f.layout) {
    case ChromaLayout::yuv444: return {w, h};
    case ChromaLayout::yuv422: return {(w + 1) / 2, h};
    case ChromaLayout::mono: return {0, 0};
    default: return {(w + 1) / 2, (h + 1) / 2};
  }
}

// BT.601 in fixed point: coefficients times 4096, chroma carried times 16,
// so a result is shifted by 16.
struct YcbcrToRgb {
  // The green coefficients are held as positive numbers; convert_row subtracts them.
  int luma_offset, luma, red_cr, green_cb, green_cr, blue_cb;
};
constexpr YcbcrToRgb kLimitedRange = {16, 4769, 6537, 1605, 3330, 8263};
constexpr YcbcrToRgb kFullRange = {0, 4096, 5743, 1410, 2925, 7258};

// Adds half of 65536 before the shift to round to nearest. In limited range luma 235 gives 219 *
// 4769 * 16 = 16710576, which comes out as 255; results below 0 or above 255, which valid samples
// can produce, are clamped.
std::uint8_t clamp_component(int scaled) {
  return static_cast<std::uint8_t>(std::clamp((scaled + (1 << 15)) >> 16, 0, 255));
}

// Chroma for luma row `y`, one sample per pixel, carried times 16. Each
// chroma sample stands for the pixels it covers (2 x 2 for 4:2:0, 2 x 1
// for 4:2:2), as ffmpeg's own conversion to RGB does; whatever the 4:2:0
// siting, the same samples cover the same pixels.
void chroma_row(const Y4mFormat& f, std::span<const std::uint8_t> plane, ChromaSize size, std::size_t y,
                std::span<std::int32_t> out) {
  const bool full_rows = f.layout == ChromaLayout::yuv444 || f.layout == ChromaLayout::yuv422;
  // In 4:2:0 two luma rows share a chroma row: rows 2 and 3 both read chroma row 1. Mono must not
  // come here, as its plane has no samples.
  const std::uint8_t* samples = plane.data() + (full_rows ? y : y / 2) * size.width;
  if (f.layout == ChromaLayout::yuv444) {
    for (std::size_t x = 0; x < out.size(); ++x) out[x] = samples[x] * 16;
    return;
  }
  // Pixels are filled in pairs, and an odd width leaves one over: with width 5 the pairs take
  // samples 0 and 1, and pixel 4 takes sample 2, the last of the three in the row.
  for (std::size_t x = 0; x + 1 < out.size(); x += 2) out[x] = out[x + 1] = samples[x / 2] * 16;
  if (out.size() % 2 != 0) out[out.size() - 1] = samples[out.size() / 2] * 16;
}

// One row to Rgb565, and with kKeepSource to 8-bit RGB as well; a loop
// of each kind, so that the one without the source stays as fast as it
// was.
template <bool kKeepSource>
void convert_row(const YcbcrToRgb& k, const std::uint8_t* luma, std::span<const std::int32_t> cb_row,
                 std::span<const std::int32_t> cr_row, Rgb565* out, Rgb888* source) {
  for (std::size_t x = 0; x < cb_row.size(); ++x) {
    // The extra 16 brings luma to the scale of the chroma terms, whose samples already carry it;
    // 4096 * 16 is the 65536 that clamp_component shifts away.
    const int luma_term = (luma[x] - k.luma_offset) * k.luma * 16;
    const int blue_diff = cb_row[x] - 128 * 16;
    const int red_diff = cr_row[x] - 128 * 16;
    const Rgb888 colour{clamp_component(luma_term + k.red_cr * red_diff),
                        clamp_component(luma_term - k.green_cb * blue_diff - k.green_cr * red_diff),
                        clamp_component(luma_term + k.blue_cb * blue_diff)};
    // `source` is null when kKeepSource is false, so this store must not be compiled into that
    // loop.
    if constexpr (kKeepSource) source[x] = colour;
    out[x] = pack_rgb565(colour.red, colour.green, colour.blue);
  }
}

}  // namespace

// Stops at the first bad tag, with `error` set and the format only partly filled, so the format
// counts only when `error` is empty. Tags may come in any order and a repeated one replaces the
// earlier. Without a C or XCOLORRANGE tag the defaults of Y4mFormat hold: 4:2:0, limited range.
Y4mHeaderResult parse_y4m_header(std::string_view line) {
  Y4mHeaderResult result;
  Y4mFormat& f = result.format;
  if (!line.starts_with(kY4mMagic)) {
    result.error = "not a Y4M stream";
    return result;
  }
  line.remove_prefix(kY4mMagic.size());
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  while (!line.empty()) {
    // Can fail only right after the magic, as in "YUV4MPEG2W320": each tag taken below runs up to
    // the next blank or the end.
    if (line[0] != ' ') {
      result.error = "Y4M header: tags must be separated by blanks";
      return result;
    }
    line.remove_prefix(1);
    const std::string_view tag = line.substr(0, line.find(' '));
    line.remove_prefix(tag.size());
    // Two blanks in a row, or one at the end, give an empty tag; skipping it keeps tag[0] below
    // valid.
    if (tag.empty()) continue;
    const std::string_view value = tag.substr(1);
    switch (tag[0]) {
      case 'W':
      case 'H': {
        const std::optional<std::uint64_t> side = parse_count(value);
        // The upper limit keeps the casts to int and the later products of width and height in
        // range.
        if (!side || *side == 0 || *side > kMaxY4mSide) {
          result.error = std::string("Y4M header: ") + (tag[0] == 'W' ? "width " : "height ") +
                         std::string(value) + " is not valid";
          return result;
        }
        (tag[0] == 'W' ? width : height) = side;
        break;
      }
      case 'F': {
        const std::size_t colon = value.find(':');
        const std::optional<std::uint64_t> num = parse_count(value.substr(0, colon));
        // A rate without a colon has no denominator and is refused, as in "F25".
        const std::optional<std::uint64_t> den =
            colon == std::string_view::npos ? std::nullopt : parse_count(value.substr(colon + 1));
        // The zero test on the denominator comes before the division that needs it. The limit
        // applies to the rounded rate: 30000:1001 gives (30000 + 500) / 1001 = 30.
        if (!num || !den || *num == 0 || *den == 0 || *num > UINT32_MAX || *den > UINT32_MAX ||
            (*num + *den / 2) / *den > 65535) {
          result.error = "Y4M header: frame rate " + std::string(value) + " is not valid";
          return result;
        }
        f.rate_numerator = static_cast<std::uint32_t>(*num);
        f.rate_denominator = static_cast<std::uint32_t>(*den);
        break;
      }
      case 'C': {
        const std::optional<ChromaLayout> layout = parse_layout(value);
        if (!layout) {
          result.error = "Y4M colour space C" + std::string(value) +
                         " is not supported (8-bit 4:4:4, 4:2:2, 4:2:0 or mono only)";
          return result;
        }
        f.layout = *layout;
        break;
      }
      case 'X':
        if (value.starts_with("COLORRANGE=")) {
          const std::string_view range = value.substr(11);
          if (range != "FULL" && range != "LIMITED") {
            result.error = "Y4M colour range " + std::string(range) + " is not supported (FULL or LIMITED)";
            return result;
          }
          f.full_range = range == "FULL";
        }
        break;
      default: break;  // interlacing, aspect ratio, comments: no bearing on the pixels
    }
  }
  if (!width || !height) {
    result.error = std::string("Y4M header has no ") + (!width ? "width (W)" : "height (H)");
    return result;
  }
  f.width = static_cast<int>(*width);
  f.height = static_cast<int>(*height);
  return result;
}

// A zero denominator marks a header without a rate. The sum is made in 64 bits so that it cannot
// wrap. A slow rate such as 1:3 rounds to 0 and is raised to 1, to keep it apart from no rate.
std::int64_t y4m_rounded_rate(const Y4mFormat& f) {
  if (f.rate_denominator == 0) return 0;
  const std::uint64_t rate = (std::uint64_t{f.rate_numerator} + f.rate_denominator / 2) / f.rate_denominator;
  return static_cast<std::int64_t>(std::max<std::uint64_t>(rate, 1));
}

// For 5 x 3 in 4:2:0 this is 15 + 2 * 3 * 2 = 27.
std::size_t y4m_frame_bytes(const Y4mFormat& f) {
  const ChromaSize c = chroma_size(f);
  return static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) + 2 * c.width * c.height;
}

// `planes` must hold at least y4m_frame_bytes(f) bytes, since the spans below are cut without a
// check; bytes past that are ignored. The frame's old contents are overwritten and its vectors
// resized to fit.
void y4m_to_rgb565(const Y4mFormat& f, std::span<const std::uint8_t> planes, Frame& frame,
                   SourcePixels source_pixels) {
  const bool keep_source = source_pixels == SourcePixels::fill;
  const std::size_t width = static_cast<std::size_t>(f.width);
  const std::size_t height = static_cast<std::size_t>(f.height);
  const ChromaSize c = chroma_size(f);
  const std::span<const std::uint8_t> luma = planes.first(width * height);
  const std::span<const std::uint8_t> cb = planes.subspan(width * height, c.width * c.height);
  const std::span<const std::uint8_t> cr = planes.subspan(width * height + c.width * c.height, c.width * c.height);
  const YcbcrToRgb& k = f.full_range ? kFullRange : kLimitedRange;

  frame.width = f.width;
  frame.height = f.height;
  frame.pixels.resize(width * height);
  // Emptied when no source is wanted, so that a reused frame does not keep the source of an
  // earlier picture.
  frame.source.resize(keep_source ? width * height : 0);
  // One allocation serves both chroma rows for the whole frame: Cb in the first half, Cr in the
  // second.
  std::vector<std::int32_t> work(2 * width);
  const std::span<std::int32_t> cb_row(work.data(), width);
  const std::span<std::int32_t> cr_row(work.data() + width, width);
  for (std::size_t y = 0; y < height; ++y) {
    if (f.layout == ChromaLayout::mono) {
      // 128 is neutral chroma: both differences in convert_row become 0 and the three components
      // come out equal, a grey.
      std::fill(cb_row.begin(), cb_row.end(), 128 * 16);
      std::fill(cr_row.begin(), cr_row.end(), 128 * 16);
    } else {
      chroma_row(f, cb, c, y, cb_row);
      chroma_row(f, cr, c, y, cr_row);
    }
    const std::uint8_t* row = luma.data() + y * width;
    Rgb565* out = frame.pixels.data() + y * width;
    if (keep_source)
      convert_row<true>(k, row, cb_row, cr_row, out, frame.source.data() + y * width);
    else
      convert_row<false>(k, row, cb_row, cr_row, out, nullptr);
  }
}

// The C444 and LIMITED tags describe what append_y4m_frame writes, so the two have to change
// together.
std::string y4m_stream_header(int width, int height, int frame_rate) {
  // A stream with no rate plays at one frame a second rather than not at all.
  return std::string(kY4mMagic) + " W" + std::to_string(width) + " H" + std::to_string(height) + " F" +
         std::to_string(std::max(frame_rate, 1)) + ":1 Ip A1:1 C444 XYSCSS=444 XCOLORRANGE=LIMITED\n";
}

void append_y4m_frame(std::span<const Rgb565> pixels, std::vector<std::uint8_t>& out) {
  out.insert(out.end(), kY4mFrameMagic.begin(), kY4mFrameMagic.end());
  out.push_back('\n');
  const std::size_t n = pixels.size();
  // The planes' place is kept as an offset, because the resize may move the storage; pointers are
  // taken only after it.
  const std::size_t at = out.size();
  out.resize(at + 3 * n);
  std::uint8_t* y_plane = out.data() + at;
  std::uint8_t* cb_plane = y_plane + n;
  std::uint8_t* cr_plane = cb_plane + n;
  // BT.601 limited range, coefficients times 65536.
  for (std::size_t i = 0; i < n; ++i) {
    const Rgb888 c = widen_rgb565(pixels[i]);
    const int r = c.red, g = c.green, b = c.blue;
    // White, 255 in each component, gives 16 + 219 = 235 and black gives 16, so the cast cannot
    // wrap.
    y_plane[i] = static_cast<std::uint8_t>(16 + ((16829 * r + 33039 * g + 6416 * b + 32768) >> 16));
    // The coefficients of each chroma line add up to 0, so any grey gives exactly 128. The
    // extremes are 16 and 240: full blue gives 128 + 112 for Cb.
    cb_plane[i] = static_cast<std::uint8_t>(128 + ((-9714 * r - 19070 * g + 28784 * b + 32768) >> 16));
    cr_plane[i] = static_cast<std::uint8_t>(128 + ((28784 * r - 24103 * g - 4681 * b + 32768) >> 16));
  }
}

}  // namespace qmx
