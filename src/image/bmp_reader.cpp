#include "image/bmp_reader.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <tuple>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "common/console.h"
#include "common/little_endian.h"
#include "common/vector_level.h"

#if QMX_X86_VECTORS
#include <tmmintrin.h>
#endif

namespace qmx {
namespace {

// File header (14 bytes): "BM", file size, reserved, pixel-data offset.
constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kPixelOffsetField = 10;
// Info header: the fields used sit in its first 40 bytes.
constexpr std::size_t kInfoHeaderMinSize = 40;
constexpr std::size_t kInfoSizeField = 0;
constexpr std::size_t kWidthField = 4;
constexpr std::size_t kHeightField = 8;
constexpr std::size_t kBitCountField = 14;
constexpr std::size_t kCompressionField = 16;
constexpr std::size_t kColoursUsedField = 32;
constexpr std::size_t kPaletteEntrySize = 4;  // blue, green, red, reserved

BmpDecodeResult fail(BmpStatus status, std::uint16_t bit_count = 0) {
  return {status, bit_count};
}

// One row of blue-green-red pixels to Rgb565.
void convert_bgr_row_plain(const std::uint8_t* row, Rgb565* out, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) out[x] = pack_rgb565(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
}

#if QMX_X86_VECTORS
// Eight pixels (24 bytes) at a time: byte shuffles gather blue and green,
// and red, into 16-bit lanes; shifts and masks pack them.
__attribute__((target("ssse3"))) void convert_bgr_row_ssse3(const std::uint8_t* row, Rgb565* out,
                                                            std::size_t width) {
  constexpr char z = -128;  // shuffle index that yields 0
  const __m128i blue_green_low = _mm_setr_epi8(0, 1, 3, 4, 6, 7, 9, 10, 12, 13, z, z, z, z, z, z);
  const __m128i blue_green_high = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 7, 8, 10, 11, 13, 14);
  const __m128i red_low = _mm_setr_epi8(z, 2, z, 5, z, 8, z, 11, z, 14, z, z, z, z, z, z);
  const __m128i red_high = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, 9, z, 12, z, 15);
  const __m128i red_mask = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i green_mask = _mm_set1_epi16(0x07E0);
  const __m128i blue_mask = _mm_set1_epi16(0x001F);
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * x));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * x + 8));
    const __m128i blue_green = _mm_or_si128(_mm_shuffle_epi8(first, blue_green_low), _mm_shuffle_epi8(second, blue_green_high));
    const __m128i red = _mm_or_si128(_mm_shuffle_epi8(first, red_low), _mm_shuffle_epi8(second, red_high));
    const __m128i pixels = _mm_or_si128(_mm_and_si128(red, red_mask),
                                        _mm_or_si128(_mm_and_si128(_mm_srli_epi16(blue_green, 5), green_mask),
                                                     _mm_and_si128(_mm_srli_epi16(blue_green, 3), blue_mask)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), pixels);
  }
  convert_bgr_row_plain(row + 3 * x, out + x, width - x);
}

#endif

void convert_bgr_row(const std::uint8_t* row, Rgb565* out, std::size_t width) {
#if QMX_X86_VECTORS
  if (can_use(VectorLevel::ssse3)) return convert_bgr_row_ssse3(row, out, width);
#endif
  convert_bgr_row_plain(row, out, width);
}

}  // namespace

namespace {

// Where a file's parts lie, from its two headers alone (the first 54
// bytes). Sizes are computed in 64 bits from 32-bit fields, so nothing
// overflows.
struct BmpGeometry {
  BmpStatus status = BmpStatus::ok;
  std::uint16_t bit_count = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // without the sign that marks top-down rows
  bool top_down = false;
  bool palette_mode = false;
  std::uint64_t info_size = 0;
  std::uint64_t colour_count = 0;  // palette mode
  std::uint64_t table_begin = 0;
  std::uint64_t rows_begin = 0;
  std::uint64_t row_size = 0;      // padded to a multiple of 4 bytes
  std::uint64_t file_size_field = 0;
  std::uint64_t rows_end() const { return rows_begin + row_size * static_cast<std::uint64_t>(height); }
};

constexpr std::size_t kFileSizeField = 2;

// `whole_file`: `file` is all of the file, so an info header that runs past
// its end is a header cut short.
BmpGeometry bmp_geometry(std::span<const std::uint8_t> file, bool whole_file) {
  BmpGeometry g;
  const auto fail = [&](BmpStatus status) {
    g.status = status;
    return g;
  };
  if (file.size() < kFileHeaderSize) return fail(BmpStatus::header_read_error);
  if (file[0] != 'B' || file[1] != 'M') return fail(BmpStatus::bad_signature);
  if (file.size() < kFileHeaderSize + kInfoHeaderMinSize) return fail(BmpStatus::header_read_error);

  const std::span<const std::uint8_t> info = file.subspan(kFileHeaderSize);
  g.info_size = get_u32(info, kInfoSizeField);
  if (g.info_size < kInfoHeaderMinSize) return fail(BmpStatus::unsupported_header);
  if (whole_file && kFileHeaderSize + g.info_size > file.size()) return fail(BmpStatus::header_read_error);
  g.bit_count = get_u16(info, kBitCountField);
  if (g.bit_count != 8 && g.bit_count != 24) return fail(BmpStatus::unsupported_bit_count);
  if (get_u32(info, kCompressionField) != 0) return fail(BmpStatus::compressed);

  g.width = get_i32(info, kWidthField);
  const std::int64_t stored_height = get_i32(info, kHeightField);
  if (g.width < 0) return fail(BmpStatus::negative_width);
  g.top_down = stored_height < 0;  // rows stored top row first
  g.height = g.top_down ? -stored_height : stored_height;

  g.palette_mode = g.bit_count == 8;
  g.table_begin = kFileHeaderSize + g.info_size;
  std::uint64_t table_end = g.table_begin;
  if (g.palette_mode) {
    const std::uint32_t colours_used = get_u32(info, kColoursUsedField);
    g.colour_count = colours_used == 0 ? 256 : colours_used;
    if (g.colour_count > kPaletteEntries) return fail(BmpStatus::palette_too_large);
    table_end = g.table_begin + g.colour_count * kPaletteEntrySize;
  }
  // The rows start at the file header's pixel-data offset unless it points
  // into the headers or the colour table, in which case they follow the
  // colour table directly.
  const std::uint64_t bytes_per_pixel = g.palette_mode ? 1 : 3;
  g.row_size = (static_cast<std::uint64_t>(g.width) * bytes_per_pixel + 3) / 4 * 4;
  const std::uint64_t pixel_offset = get_u32(file, kPixelOffsetField);
  g.rows_begin = pixel_offset >= table_end ? pixel_offset : table_end;
  g.file_size_field = get_u32(file, kFileSizeField);
  return g;
}

}  // namespace

BmpDecodeResult decode_bmp(std::span<const std::uint8_t> file, PaletteTable& palette_table, Frame& frame,
                           SourcePixels source_pixels) {
  const bool keep_source = source_pixels == SourcePixels::fill;
  const std::uint64_t file_size = file.size();
  const BmpGeometry g = bmp_geometry(file, true);
  if (g.status != BmpStatus::ok) return fail(g.status, g.bit_count);

  if (g.palette_mode) {
    if (g.table_begin + g.colour_count * kPaletteEntrySize > file_size) return fail(BmpStatus::palette_read_error);
    for (std::size_t i = 0; i < g.colour_count; ++i) {
      const std::size_t entry = g.table_begin + i * kPaletteEntrySize;
      const Rgb888 colour{file[entry + 2], file[entry + 1], file[entry]};
      palette_table.source[i] = colour;
      palette_table.packed[i] = pack_rgb565(colour.red, colour.green, colour.blue);
    }
  }

  const std::uint64_t block_size = g.row_size * static_cast<std::uint64_t>(g.height);
  if (block_size == 0 || g.rows_begin > file_size || block_size > file_size - g.rows_begin)
    return fail(BmpStatus::pixel_read_error);

  frame.width = static_cast<int>(g.width);
  frame.height = static_cast<int>(g.height > INT_MAX ? INT_MAX : g.height);
  if (g.width > kMaxWidth || g.height > kMaxHeight) {
    frame.pixels.clear();
    frame.source.clear();
    return {BmpStatus::ok, g.bit_count};
  }

  const std::size_t w = static_cast<std::size_t>(g.width);
  const std::size_t h = static_cast<std::size_t>(g.height);
  frame.pixels.resize(w * h);
  frame.source.resize(keep_source ? w * h : 0);
  Rgb565* out = frame.pixels.data();
  Rgb888* source = frame.source.data();
  // A copy of its own: the compiler need not fear that the pixel stores
  // change the table, and the lookups run at their full speed.
  const std::array<Rgb565, kPaletteEntries> packed = palette_table.packed;
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t file_row = g.top_down ? y : h - 1 - y;
    const std::uint8_t* row = file.data() + g.rows_begin + file_row * g.row_size;
    if (g.palette_mode) {
      for (std::size_t x = 0; x < w; ++x) out[x] = packed[row[x]];
      if (keep_source)
        for (std::size_t x = 0; x < w; ++x) source[x] = palette_table.source[row[x]];
    } else {
      convert_bgr_row(row, out, w);
      if (keep_source)
        for (std::size_t x = 0; x < w; ++x) source[x] = {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    }
    out += w;
    if (keep_source) source += w;
  }
  return {BmpStatus::ok, g.bit_count};
}

std::optional<BmpExtent> bmp_extent(std::span<const std::uint8_t> headers) {
  const BmpGeometry g = bmp_geometry(headers, false);
  if (g.status != BmpStatus::ok) return std::nullopt;
  return BmpExtent{g.file_size_field, g.rows_end(), g.width, g.height};
}

std::string bmp_failure_text(const BmpDecodeResult& result) {
  switch (result.status) {
    case BmpStatus::ok: return "";
    case BmpStatus::header_read_error: return ":ヘッダ読み込みに失敗しました\n";
    case BmpStatus::bad_signature: return ":not BMP file";
    case BmpStatus::unsupported_header: return ":BMP info header not support";
    case BmpStatus::unsupported_bit_count: {
      std::string text = ":";
      text += std::to_string(result.bit_count);
      text += "bit color not support";
      return text;
    }
    case BmpStatus::compressed: return ":compressed BMP not support";
    case BmpStatus::negative_width: return ":negative width not support";
    case BmpStatus::palette_too_large: return ":pallet size error";
    case BmpStatus::palette_read_error: return ":pallet read error";
    case BmpStatus::pixel_read_error: return ":BMP graphic data read error";
    case BmpStatus::allocation_error: return ":BMP malloc error";
  }
  return "";
}

namespace {

// Opening does not wait for a writer when the name is a FIFO; reads block
// as usual afterwards (and end at once when no writer has it open).
int open_for_reading(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The name to try when `name`, ending in ".BMP", does not exist.
std::optional<std::string> lower_case_fallback(const std::string& name) {
  constexpr std::string_view kUpper = ".BMP";
  if (!name.ends_with(kUpper)) return std::nullopt;
  std::string lower = name;
  lower.replace(lower.size() - kUpper.size(), kUpper.size(), ".bmp");
  return lower;
}

int open_frame_file(const std::string& name) {
  const int fd = open_for_reading(name);
  if (fd >= 0 || errno != ENOENT) return fd;
  const std::optional<std::string> lower = lower_case_fallback(name);
  return lower ? open_for_reading(*lower) : fd;
}

// Reads the whole file (up to kMaxBmpFileBytes) into `bytes`. A read error,
// such as on a directory, ends the data where it stands.
bool read_file(int fd, std::vector<std::uint8_t>& bytes) {
  struct stat info {};
  std::size_t room = std::size_t{1} << 16;
  // One byte past a regular file's size lets the read that meets its end
  // need no growth.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
    room = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size) + 1, kMaxBmpFileBytes));
  std::size_t length = 0;
  try {
    bytes.resize(room);
    for (;;) {
      if (length == bytes.size()) {
        if (length >= kMaxBmpFileBytes) break;
        bytes.resize(std::min(length * 2, kMaxBmpFileBytes));
      }
      const ssize_t got = ::read(fd, bytes.data() + length, bytes.size() - length);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      length += static_cast<std::size_t>(got);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  bytes.resize(length);
  return true;
}

}  // namespace

std::optional<BmpDecodeResult> read_bmp_frame(const std::string& name, BmpReader& reader, Frame& frame) {
  const int fd = open_frame_file(name);
  if (fd < 0) return std::nullopt;
  const bool read_ok = read_file(fd, reader.file_bytes);
  ::close(fd);
  BmpDecodeResult result{BmpStatus::allocation_error, 0};
  if (read_ok) {
    try {
      result = decode_bmp(reader.file_bytes, reader.palette_table, frame, reader.source);
    } catch (const std::bad_alloc&) {
      result = {BmpStatus::allocation_error, 0};
    }
  }
  return result;
}

bool load_bmp_frame(const std::string& name, BmpReader& reader, Frame& frame) {
  const std::optional<BmpDecodeResult> result = read_bmp_frame(name, reader, frame);
  if (!result) return false;
  if (result->status == BmpStatus::ok) return true;
  write_stdout(name + localize(bmp_failure_text(*result)));
  return false;
}

std::optional<std::string> existing_frame_file(const std::string& name) {
  if (identity_of(name)) return name;
  const std::optional<std::string> lower = lower_case_fallback(name);
  if (lower && identity_of(*lower)) return lower;
  return std::nullopt;
}

}  // namespace qmx
