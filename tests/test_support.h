// Helpers shared by the tests. Everything here is written independently of
// the library's own code, so that the tests compare two implementations.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// Empty when the public BMP suite is at `suite`; else what to do about it.
inline std::string missing_bmp_suite(const std::filesystem::path& suite) {
  if (std::filesystem::exists(suite / "expected")) return {};
  return "no BMP suite at " + suite.string() +
         ": configure with -DBMP2QMX_BMPSUITE_DIR=<folder with g, b, q, x, expected>";
}

inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A BMP file described field by field; pixels are given top row first as
// raw bytes per pixel (1 for 8-bit, blue-green-red for 24-bit).
struct BmpLayout {
  int width = 2;
  int height = 2;
  int bit_count = 24;
  std::uint32_t info_size = 40;
  bool top_down = false;
  std::uint32_t compression = 0;
  std::uint32_t colours_used = 0;
  std::vector<std::array<std::uint8_t, 3>> palette;  // blue, green, red
  std::uint32_t extra_gap = 0;          // bytes between colour table and pixels
  bool offset_points_at_pixels = true;  // else the offset field is 0
  Bytes pixels;                         // width * height * bytes per pixel
  char signature[2] = {'B', 'M'};
};

inline Bytes build_bmp(const BmpLayout& s) {
  const std::size_t bytes_per_pixel = s.bit_count == 8 ? 1 : 3;
  const std::size_t row = (static_cast<std::size_t>(s.width) * bytes_per_pixel + 3) / 4 * 4;
  const std::size_t table_at = 14 + s.info_size;
  const std::size_t pixels_at = table_at + s.palette.size() * 4 + s.extra_gap;
  Bytes file(pixels_at + row * static_cast<std::size_t>(s.height), 0);
  file[0] = static_cast<std::uint8_t>(s.signature[0]);
  file[1] = static_cast<std::uint8_t>(s.signature[1]);
  put32(file, 2, static_cast<std::uint32_t>(file.size()));
  put32(file, 10, s.offset_points_at_pixels ? static_cast<std::uint32_t>(pixels_at) : 0);
  put32(file, 14, s.info_size);
  put32(file, 18, static_cast<std::uint32_t>(s.width));
  put32(file, 22, static_cast<std::uint32_t>(s.top_down ? -s.height : s.height));
  put16(file, 26, 1);
  put16(file, 28, static_cast<std::uint32_t>(s.bit_count));
  put32(file, 30, s.compression);
  put32(file, 46, s.colours_used);
  for (std::size_t i = 0; i < s.palette.size(); ++i)
    for (std::size_t c = 0; c < 3; ++c) file[table_at + i * 4 + c] = s.palette[i][c];
  for (int y = 0; y < s.height; ++y) {
    const int file_row = s.top_down ? y : s.height - 1 - y;
    for (std::size_t i = 0; i < static_cast<std::size_t>(s.width) * bytes_per_pixel; ++i)
      file[pixels_at + static_cast<std::size_t>(file_row) * row + i] =
          s.pixels[static_cast<std::size_t>(y) * s.width * bytes_per_pixel + i];
  }
  return file;
}

inline std::uint16_t rgb565(int r8, int g8, int b8) {
  return static_cast<std::uint16_t>((r8 & 0xF8) << 8 | (g8 & 0xFC) << 3 | b8 >> 3);
}

// A moving test picture as a 24-bit BMP of w x h, and the 16-bit pixels a
// reader must make of it: red steps that slide right with `frame`, green
// bands, blue flat but for random specks. Most 8-bit components are not
// exact in 16 bits, so the low bits dropped by the reader show.
struct TestBmp {
  Bytes file;
  std::vector<std::uint16_t> pixels;  // top row first
};

inline TestBmp moving_bmp(int w, int h, int frame) {
  BmpLayout layout;
  layout.width = w;
  layout.height = h;
  TestBmp bmp;
  std::mt19937 random(static_cast<unsigned>(frame * 7919 + w));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t r = static_cast<std::uint8_t>(((x + frame) / 3) * 40);
      const std::uint8_t g = static_cast<std::uint8_t>((y / 2) * 50);
      const std::uint8_t b = static_cast<std::uint8_t>(random() % 5 == 0 ? random() : 0x80);
      layout.pixels.insert(layout.pixels.end(), {b, g, r});
      bmp.pixels.push_back(rgb565(r, g, b));
    }
  }
  bmp.file = build_bmp(layout);
  return bmp;
}

// Test pictures of many kinds, frame after frame: each kind stresses
// something of the coders, and `frame` moves the content along.
enum class Picture {
  noise,
  few_close_colours,      // three colours one step apart
  drifting_blocks,        // blocks of four colours, one bit of noise
  slow_gradient,
  alternating_columns,    // red and blue columns with rare one-bit noise
  speckled_grey,          // two close greys, now and then a random pixel
  busy_and_flat_bands,    // bands of noisy and of flat rows
  drifting_within_one,    // every pixel within 1 of a drifting colour
  flat_bands,             // vertical bands of four flat colours
  smooth,                 // a smooth 24-bit ramp, dropped to 16 bits
  small_blocks,           // small blocks of five colours, one bit of noise
  rings,                  // concentric rings of seven colours
};

inline std::vector<std::uint16_t> test_picture(std::mt19937& random, int w, int h, Picture kind, int frame) {
  std::vector<std::uint16_t> out(static_cast<std::size_t>(w * h));
  const auto byte = [](int v) { return static_cast<std::uint8_t>(v); };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint32_t v = 0;
      switch (kind) {
        case Picture::noise: v = random(); break;
        case Picture::few_close_colours: v = random() % 3 * 0x0821; break;
        case Picture::drifting_blocks: v = ((x + frame) / 7 + y / 5) % 4 * 0x18C3 + random() % 2; break;
        case Picture::slow_gradient: v = static_cast<std::uint32_t>(x * 3 / 2 + y + frame) * 0x0841; break;
        case Picture::alternating_columns: v = (x % 2 ? 0xF800 : 0x001F) + (random() % 5 == 0); break;
        case Picture::speckled_grey: v = random() % 11 == 0 ? random() : 0x7BEF + (random() % 2) * 0x0821; break;
        case Picture::busy_and_flat_bands: v = (y / 3) % 2 != 0 ? random() : 0x4208 * ((x + frame) / 9 % 3); break;
        case Picture::drifting_within_one: v = 0x8410 + (x / 4 + frame) % 3 * 0x0821 + random() % 2 * 0x0841; break;
        case Picture::flat_bands: v = ((x + frame) / 5 % 4) * 0x39E7; break;
        case Picture::smooth:
          v = rgb565(byte(x * 3 + frame), byte(y * 2), byte(static_cast<int>((x + y + random() % 3) * 2)));
          break;
        case Picture::small_blocks: v = ((x + frame) / 3 + y / 2) % 5 * 0x1863 + random() % 2; break;
        case Picture::rings: v = ((x * x + y * y + frame * 9) / 40) % 7 * 0x2104; break;
      }
      out[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint16_t>(v);
    }
  }
  return out;
}

// A stream built field by field: the 14-byte header (magic, format word,
// width, height, frame rate, the closing word 60), then records of an 8-byte
// header (payload length, kind) and their payload, then the end record.
inline constexpr std::size_t kStreamHeaderBytes = 14;
inline constexpr std::size_t kRecordHeaderBytes = 8;
inline constexpr std::uint32_t kFrameRecord = 1;
inline constexpr std::uint32_t kEndRecordKind = 0xFFFFFFFF;
inline const Bytes kEndRecord = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};

inline Bytes stream_header(int width, int height, int frame_rate = 4) {
  Bytes header = {'Q', 'M', 'X', 0x1A, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 60, 0};
  put16(header, 6, static_cast<std::uint32_t>(width));
  put16(header, 8, static_cast<std::uint32_t>(height));
  put16(header, 10, static_cast<std::uint32_t>(frame_rate));
  return header;
}

inline void append_record(Bytes& stream, std::span<const std::uint8_t> payload, std::uint32_t kind = kFrameRecord) {
  Bytes header(kRecordHeaderBytes, 0);
  put32(header, 0, static_cast<std::uint32_t>(payload.size()));
  put32(header, 4, kind);
  stream.insert(stream.end(), header.begin(), header.end());
  stream.insert(stream.end(), payload.begin(), payload.end());
}

inline void append_end_record(Bytes& stream) { stream.insert(stream.end(), kEndRecord.begin(), kEndRecord.end()); }

// A stream of one frame record per payload, at 4 frames/s.
inline Bytes stream_of(int width, int height, const std::vector<Bytes>& payloads, bool with_end_record = true) {
  Bytes stream = stream_header(width, height);
  for (const Bytes& payload : payloads) append_record(stream, payload);
  if (with_end_record) append_end_record(stream);
  return stream;
}

// A stream split the other way: its header fields and its whole records.
struct StreamRecord {
  std::size_t offset = 0;  // of the record's header
  std::uint32_t kind = 0;
  Bytes payload;
};

struct SplitStream {
  int width = 0;
  int height = 0;
  int frame_rate = 0;
  std::vector<StreamRecord> records;  // up to and with the end record
};

// Stops at the end record or at the first record that is not whole; a
// stream shorter than its header has no fields and no records.
inline SplitStream split_stream(const Bytes& stream) {
  SplitStream split;
  if (stream.size() < kStreamHeaderBytes) return split;
  const auto get16 = [&](std::size_t at) { return stream[at] | stream[at + 1] << 8; };
  split.width = get16(6);
  split.height = get16(8);
  split.frame_rate = get16(10);
  std::size_t at = kStreamHeaderBytes;
  while (stream.size() - at >= kRecordHeaderBytes) {
    const std::uint32_t length = get32(stream, at);
    if (stream.size() - at - kRecordHeaderBytes < length) break;
    const auto payload = stream.begin() + static_cast<std::ptrdiff_t>(at + kRecordHeaderBytes);
    split.records.push_back({at, get32(stream, at + 4), Bytes(payload, payload + length)});
    at += kRecordHeaderBytes + length;
    if (split.records.back().kind == kEndRecordKind) break;
  }
  return split;
}

// The neighbour of each code, {dx, dy, from previous frame}, written down
// here on its own for the reference coder and decoder.
inline constexpr int kTable[16][3] = {{0, 0, 0},  {-1, -1, 1}, {0, -1, 1}, {1, -1, 1},
                                      {-1, 0, 1}, {0, 0, 1},   {1, 0, 1},  {-1, 1, 1},
                                      {0, 1, 1},  {1, 1, 1},   {0, -2, 0}, {-1, -1, 0},
                                      {0, -1, 0}, {1, -1, 0},  {-2, 0, 0}, {-1, 0, 0}};

// Every component of a and b (5-bit red and blue, 6-bit green) within t.
inline bool within_tolerance(std::uint16_t a, std::uint16_t b, int t) {
  return std::abs((a >> 11) - (b >> 11)) <= t && std::abs((a >> 5 & 63) - (b >> 5 & 63)) <= t &&
         std::abs((a & 31) - (b & 31)) <= t;
}

// The plainest possible coder: one pixel at a time with coordinates,
// every neighbour bounds-checked, no cursors and no fast paths.
struct ReferenceCoding {
  std::vector<std::uint8_t> codes;
  std::vector<std::uint16_t> literals;
};

inline ReferenceCoding reference_choose_codes(const std::vector<std::uint16_t>* previous,
                                              std::vector<std::uint16_t>& work, int w, int h,
                                              int tolerance) {
  static constexpr int kOrder[] = {5, 10, 14, 11, 13, 1, 3, 7, 9, 12, 15, 2, 4, 6, 8};
  ReferenceCoding out;
  auto matches = [&](int x, int y, int code) {
    const int nx = x + kTable[code][0];
    const int ny = y + kTable[code][1];
    if (nx < 0 || nx >= w || ny < 0 || ny >= h) return false;
    const std::vector<std::uint16_t>* source = kTable[code][2] ? previous : &work;
    if (source == nullptr) return false;
    const std::uint16_t u = (*source)[static_cast<std::size_t>(ny * w + nx)];
    if (!within_tolerance(u, work[static_cast<std::size_t>(y * w + x)], tolerance)) return false;
    work[static_cast<std::size_t>(y * w + x)] = u;
    return true;
  };
  int last = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int code = 0;
      if (last != 0 && matches(x, y, last)) {
        code = last;
      } else {
        for (const int c : kOrder) {
          if (matches(x, y, c)) {
            code = c;
            break;
          }
        }
      }
      if (code == 0) out.literals.push_back(work[static_cast<std::size_t>(y * w + x)]);
      out.codes.push_back(static_cast<std::uint8_t>(code));
      last = code;
    }
  }
  return out;
}

// A small decoder for one payload, written from the format description:
// returns false when the payload does not describe exactly w * h pixels.
inline bool reference_decode_payload(const Bytes& payload, const std::vector<std::uint16_t>& previous,
                                     std::vector<std::uint16_t>& frame, int w, int h) {
  const std::size_t n = static_cast<std::size_t>(w) * h;
  if (payload.size() < 4) return false;
  const std::uint32_t section = get32(payload, 0);
  std::vector<int> codes;
  std::size_t literals_at = 0;
  if (section == 0) {
    for (std::size_t i = 0; i < n / 2; ++i) {
      if (4 + i >= payload.size()) return false;
      codes.push_back(payload[4 + i] >> 4);
      codes.push_back(payload[4 + i] & 15);
    }
    literals_at = 4 + n / 2 + (n / 2) % 2;
    if (codes.size() != n) return false;
  } else {
    if (4 + static_cast<std::size_t>(section) > payload.size()) return false;
    for (std::size_t i = 0; i < section && codes.size() < n; ++i)
      codes.insert(codes.end(), (payload[4 + i] & 15) + 1, payload[4 + i] >> 4);
    if (codes.size() != n) return false;
    literals_at = 4 + section;
  }
  frame.assign(n, 0);
  std::size_t next_literal = literals_at;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int code = codes[static_cast<std::size_t>(y * w + x)];
      std::uint16_t value = 0;
      if (code == 0) {
        if (next_literal + 2 > payload.size()) return false;
        value = static_cast<std::uint16_t>(payload[next_literal] | payload[next_literal + 1] << 8);
        next_literal += 2;
      } else {
        const int nx = x + kTable[code][0];
        const int ny = y + kTable[code][1];
        if (nx < 0 || nx >= w || ny < 0 || ny >= h) return false;
        value = (kTable[code][2] ? previous : frame)[static_cast<std::size_t>(ny * w + nx)];
      }
      frame[static_cast<std::size_t>(y * w + x)] = value;
    }
  }
  return next_literal == payload.size();
}

}  // namespace testing_support

namespace testing_support {

// The payload for a frame's codes and literals, written the plainest way
// (level 2: runs when shorter than n / 2; a frame with an odd pixel count
// always keeps its runs).
inline Bytes reference_payload(const std::vector<std::uint8_t>& codes,
                               const std::vector<std::uint16_t>& literals, int level) {
  const std::size_t n = codes.size();
  Bytes runs;
  for (std::size_t i = 0; i < n;) {
    std::size_t length = 1;
    while (i + length < n && codes[i + length] == codes[i] && length < 16) ++length;
    runs.push_back(static_cast<std::uint8_t>(codes[i] << 4 | (length - 1)));
    i += length;
  }
  if (runs.size() % 2 != 0) runs.push_back(0);
  Bytes payload(4, 0);
  if (level >= 2 && (runs.size() < n / 2 || n % 2 != 0)) {
    put32(payload, 0, static_cast<std::uint32_t>(runs.size()));
    payload.insert(payload.end(), runs.begin(), runs.end());
  } else {
    for (std::size_t i = 0; i + 1 < n; i += 2)
      payload.push_back(static_cast<std::uint8_t>(codes[i] << 4 | codes[i + 1]));
    if ((n / 2) % 2 != 0) payload.push_back(0);
  }
  for (const std::uint16_t literal : literals) {
    payload.push_back(static_cast<std::uint8_t>(literal));
    payload.push_back(static_cast<std::uint8_t>(literal >> 8));
  }
  return payload;
}

}  // namespace testing_support
