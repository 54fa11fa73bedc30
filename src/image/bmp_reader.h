// Reads uncompressed 8-bit (palette) and 24-bit BMP files into Rgb565
// frames. decode_bmp works on the file's bytes in memory and prints
// nothing; load_bmp_frame is the thin file layer that prints the details.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/frame.h"
#include "common/rgb565.h"

namespace qmx {

// Files larger than this are read only up to it; no frame the player can
// show needs more than a small part of it.
inline constexpr std::size_t kMaxBmpFileBytes = std::size_t{64} << 20;

enum class BmpStatus {
  ok,
  header_read_error,      // file or info header cut short
  bad_signature,          // not "BM"
  unsupported_header,     // info header smaller than 40 bytes
  unsupported_bit_count,  // neither 8 nor 24 bits per pixel
  compressed,
  negative_width,
  palette_too_large,      // 8-bit file with colours-used above 256
  palette_read_error,     // colour table cut short
  pixel_read_error,       // pixel rows cut short, or no pixels at all
  allocation_error,
};

// Each 8-bit frame overwrites the entries of its own colour table; entries
// past its colour count keep what an earlier frame left there. Each entry
// is kept in both forms a frame carries: packed and as read.
inline constexpr std::size_t kPaletteEntries = 256;
struct PaletteTable {
  std::array<Rgb565, kPaletteEntries> packed{};
  std::array<Rgb888, kPaletteEntries> source{};
};

struct BmpDecodeResult {
  BmpStatus status = BmpStatus::ok;
  std::uint16_t bit_count = 0;  // for the bit count message
};

// Decodes `file` into `frame` (its source too with SourcePixels::fill). A
// frame larger than 320 x 240 is checked as far as its pixel rows being
// present, but comes back with its size and no pixels: nothing can code
// it.
BmpDecodeResult decode_bmp(std::span<const std::uint8_t> file, PaletteTable& palette_table, Frame& frame,
                           SourcePixels source = SourcePixels::skip);

// Bytes in the headers of a BMP file: enough to know its extent.
inline constexpr std::size_t kBmpHeadersSize = 54;

// Where the file that starts with `headers` (at least kBmpHeadersSize of
// its bytes) ends when files lie back to back, read two ways: by its
// file-size field and by the end of its pixel rows. The two disagree when
// a writer adds bytes after the rows, or when the field is wrong. Empty
// when the headers are of a file decode_bmp refuses.
struct BmpExtent {
  std::uint64_t size_field = 0;
  std::uint64_t rows_end = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // without the sign of top-down rows
};
std::optional<BmpExtent> bmp_extent(std::span<const std::uint8_t> headers);

// The detail text for a failure, without the leading file name; in UTF-8.
std::string bmp_failure_text(const BmpDecodeResult& result);

// State kept across the frames of a run.
struct BmpReader {
  explicit BmpReader(SourcePixels pixels = SourcePixels::skip) : source(pixels) {}

  SourcePixels source;  // whether the frames read get their source
  PaletteTable palette_table{};
  std::vector<std::uint8_t> file_bytes;  // reused for every file
};

// Opens `name` (or, when a name ending in ".BMP" does not exist, the same
// name ending in ".bmp"), reads and decodes it. On failure prints the
// detail (if any) on stdout, "name:text", and returns false.
bool load_bmp_frame(const std::string& name, BmpReader& reader, Frame& frame);

// The name of the file that load_bmp_frame would open for `name` (it or
// its ".bmp" form), if there is one.
std::optional<std::string> existing_frame_file(const std::string& name);

// The same without a word: empty when the file cannot be opened.
std::optional<BmpDecodeResult> read_bmp_frame(const std::string& name, BmpReader& reader, Frame& frame);

}  // namespace qmx
