/*
 * Lays out a complete BMP file in one zero-filled vector and copies the picture into it. A shared
 * helper sizes the vector and writes the headers; the encoders then fill in the colour table, if
 * there is one, and the rows. Rgb565 pixels are first widened to packed byte triples and go
 * through the 24-bit encoder. No state outlives a call.
 */
#include "image/bmp_writer.h"

#include <algorithm>

#include "common/little_endian.h"

namespace qmx {
namespace {

constexpr std::size_t kHeadersSize = 14 + 40;

// Returns the whole file, not just its headers: colour table and rows are zeros for the caller to
// overwrite. Fields not written here, such as compression at offset 30, rely on that zero fill.
std::vector<std::uint8_t> bmp_headers(int width, int height, int bit_count,
                                      std::size_t palette_entries, std::size_t row_size) {
  const std::size_t pixels_at = kHeadersSize + palette_entries * 4;
  const std::size_t file_size = pixels_at + row_size * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> file(file_size, 0);
  file[0] = 'B';
  file[1] = 'M';
  put_u32(file, 2, static_cast<std::uint32_t>(file_size));
  put_u32(file, 10, static_cast<std::uint32_t>(pixels_at));
  put_u32(file, 14, 40);
  put_u32(file, 18, static_cast<std::uint32_t>(width));
  // A positive height marks the rows as stored bottom first, which the encoders' row order must
  // match.
  put_u32(file, 22, static_cast<std::uint32_t>(height));
  put_u16(file, 26, 1);  // planes
  put_u16(file, 28, static_cast<std::uint16_t>(bit_count));
  put_u32(file, 34, static_cast<std::uint32_t>(row_size * static_cast<std::size_t>(height)));
  put_u32(file, 38, 2835);  // 72 dpi
  put_u32(file, 42, 2835);
  put_u32(file, 46, static_cast<std::uint32_t>(palette_entries));
  return file;
}

// Rounds up to a multiple of 4: 15 bytes (five 24-bit pixels) become 16, while 12 stay 12.
std::size_t padded_row(std::size_t bytes) { return (bytes + 3) / 4 * 4; }

}  // namespace

std::vector<std::uint8_t> encode_bmp24(int width, int height, std::span<const std::uint8_t> bgr) {
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t row_size = padded_row(w * 3);
  std::vector<std::uint8_t> file = bmp_headers(width, height, 24, 0, row_size);
  for (int y = 0; y < height; ++y) {
    const auto source = bgr.subspan(static_cast<std::size_t>(y) * w * 3, w * 3);
    // With height 3, source row 0 lands in file row 2. Only w * 3 bytes are copied, so the padding
    // stays zero.
    const std::size_t at = kHeadersSize + static_cast<std::size_t>(height - 1 - y) * row_size;
    std::copy(source.begin(), source.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return file;
}

std::vector<std::uint8_t> encode_bmp24(int width, int height, std::span<const Rgb565> pixels) {
  std::vector<std::uint8_t> bgr;
  bgr.reserve(pixels.size() * 3);
  for (const Rgb565 pixel : pixels) {
    const Rgb888 c = widen_rgb565(pixel);
    bgr.insert(bgr.end(), {c.blue, c.green, c.red});
  }
  return encode_bmp24(width, height, bgr);
}

std::vector<std::uint8_t> encode_bmp8(int width, int height, std::span<const std::uint8_t> indices,
                                      std::span<const std::array<std::uint8_t, 3>> palette) {
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t row_size = padded_row(w);
  std::vector<std::uint8_t> file = bmp_headers(width, height, 8, palette.size(), row_size);
  // Entries are 4 bytes apart but 3 are copied; the reserved fourth stays zero.
  for (std::size_t i = 0; i < palette.size(); ++i)
    std::copy(palette[i].begin(), palette[i].end(), file.begin() + static_cast<std::ptrdiff_t>(kHeadersSize + i * 4));
  const std::size_t pixels_at = kHeadersSize + palette.size() * 4;
  for (int y = 0; y < height; ++y) {
    const auto source = indices.subspan(static_cast<std::size_t>(y) * w, w);
    const std::size_t at = pixels_at + static_cast<std::size_t>(height - 1 - y) * row_size;
    std::copy(source.begin(), source.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return file;
}

}  // namespace qmx
