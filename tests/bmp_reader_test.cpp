/*
 * Builds BMP files in memory from a BmpLayout, decodes them and compares status, packed pixels and
 * 8-bit source with values worked out from the layout itself. rgb24 and pal8 make the pictures,
 * build_bmp turns them into file bytes, and the decode helpers return the result together with the
 * frame. The palette table is the state that outlives a decode: a test that passes its own sees
 * entries carried over, the others start from zeros. Further tests read suite files from disk
 * against stored pixels, and check that a Y4M conversion packs the same clamped colours it keeps
 * as source.
 */
#include "image/bmp_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "image/y4m.h"
#include "test_support.h"

namespace {

using qmx::BmpStatus;
using qmx::Rgb565;
using testing_support::BmpLayout;
using testing_support::build_bmp;
using testing_support::Bytes;
using testing_support::put16;
using testing_support::put32;
using testing_support::rgb565;

// Bytes go in as blue, green, red and wrap at 256. The three channels follow different patterns,
// so a swapped channel or a shifted row shows up: pixel 0 is 0, 0, 255 and pixel 1 is 7, 13, 254.
BmpLayout rgb24(int w, int h) {
  BmpLayout s;
  s.width = w;
  s.height = h;
  for (int i = 0; i < w * h; ++i)
    s.pixels.insert(s.pixels.end(), {static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i * 13),
                                     static_cast<std::uint8_t>(255 - i)});
  return s;
}

// The layout holds its rows in frame order without pad bytes, so one walk in steps of three gives
// the frame's pixels, whichever way up the file stores the rows.
std::vector<Rgb565> expected_rgb24(const BmpLayout& s) {
  std::vector<Rgb565> out;
  for (std::size_t i = 0; i < s.pixels.size(); i += 3)
    out.push_back(rgb565(s.pixels[i + 2], s.pixels[i + 1], s.pixels[i]));
  return out;
}

// Red, green, blue of each pixel, from the layout's blue-green-red bytes.
Bytes expected_source(const BmpLayout& s) {
  Bytes out;
  for (std::size_t i = 0; i < s.pixels.size(); i += 3) out.insert(out.end(), {s.pixels[i + 2], s.pixels[i + 1], s.pixels[i]});
  return out;
}

Bytes source_bytes(const qmx::Frame& frame) {
  Bytes out;
  for (const qmx::Rgb888 c : frame.source) out.insert(out.end(), {c.red, c.green, c.blue});
  return out;
}

BmpLayout pal8(int w, int h, std::size_t colours) {
  BmpLayout s;
  s.width = w;
  s.height = h;
  s.bit_count = 8;
  // A colour count of 0 in a BMP header stands for the full table of the bit depth, so 256 colours
  // are declared as 0, while 16 is written as 16.
  s.colours_used = colours == 256 ? 0 : static_cast<std::uint32_t>(colours);
  for (std::size_t i = 0; i < colours; ++i)
    s.palette.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                         static_cast<std::uint8_t>(i * 3)});
  // Indices wrap at the table size and so stay inside the palette; a test that wants one past it
  // has to set it by hand.
  for (int i = 0; i < w * h; ++i) s.pixels.push_back(static_cast<std::uint8_t>(i % colours));
  return s;
}

struct Decoded {
  qmx::BmpDecodeResult result;
  qmx::Frame frame;
};

// With the 8-bit source kept, as the quality runs read.
Decoded decode(const Bytes& file, qmx::PaletteTable& palette) {
  Decoded d;
  d.result = qmx::decode_bmp(file, palette, d.frame, qmx::SourcePixels::fill);
  return d;
}

// Starts from a zeroed table on each call, so no colours carry over from one decode to the next.
Decoded decode(const Bytes& file) {
  qmx::PaletteTable palette{};
  return decode(file, palette);
}

TEST(BmpReader, TrueColourPixelsArePackedAndPaddingSkipped) {
  BmpLayout s = rgb24(3, 2);  // rows of 9 bytes and 3 pad bytes
  s.pixels[0] = 0xFF;       // blue
  s.pixels[1] = 0x80;       // green
  s.pixels[2] = 0x00;       // red
  const Decoded d = decode(build_bmp(s));
  ASSERT_EQ(d.result.status, BmpStatus::ok);
  EXPECT_EQ(d.frame.width, 3);
  EXPECT_EQ(d.frame.height, 2);
  // Red 0, green 0x80 and blue 0xFF pack to 0 << 11 | 32 << 5 | 31 = 0x041F. The literal checks
  // channel order and bit widths without going through the rgb565 helper.
  EXPECT_EQ(d.frame.pixels[0], 0x041F);
  EXPECT_EQ(d.frame.pixels, expected_rgb24(s));
  EXPECT_EQ(source_bytes(d.frame), expected_source(s));

  // Without SourcePixels::fill the source is not filled, and the pixels are the same.
  qmx::PaletteTable palette{};
  qmx::Frame plain;
  ASSERT_EQ(qmx::decode_bmp(build_bmp(s), palette, plain).status, BmpStatus::ok);
  EXPECT_TRUE(plain.source.empty());
  EXPECT_EQ(plain.pixels, d.frame.pixels);
}

TEST(BmpReader, RowLayoutVariantsReadTheSamePicture) {
  const BmpLayout plain = rgb24(5, 4);
  const std::vector<Rgb565> expected = expected_rgb24(plain);
  struct Variant {
    const char* name;
    void (*apply)(BmpLayout&);
  };
  // Each entry edits its own copy of the plain layout, so variants do not add up, and the expected
  // pixels come from the unedited one.
  const Variant variants[] = {
      {"top-down", [](BmpLayout& s) { s.top_down = true; }},
      {"V4 header", [](BmpLayout& s) { s.info_size = 108; }},
      {"V5 header", [](BmpLayout& s) { s.info_size = 124; }},
      {"offset behind a gap", [](BmpLayout& s) { s.extra_gap = 10; }},
      {"offset 0", [](BmpLayout& s) { s.offset_points_at_pixels = false; }},
      {"24-bit with a colour table", [](BmpLayout& s) {
         // True-colour pixels do not index a table, so these two entries must be stepped over and
         // leave the picture unchanged.
         s.colours_used = 2;
         s.palette = {{1, 2, 3}, {4, 5, 6}};
       }},
  };
  for (const Variant& v : variants) {
    BmpLayout s = plain;
    v.apply(s);
    const Decoded d = decode(build_bmp(s));
    ASSERT_EQ(d.result.status, BmpStatus::ok) << v.name;
    // The top-down variant must report a positive 4 too, although such a file stores its height as
    // a negative number.
    EXPECT_EQ(d.frame.height, 4) << v.name;
    EXPECT_EQ(d.frame.pixels, expected) << v.name;
    EXPECT_EQ(source_bytes(d.frame), expected_source(plain)) << v.name;
  }
}

TEST(BmpReader, PaletteEntriesPastTheColourCountSurviveFromEarlierFrames) {
  qmx::PaletteTable palette{};
  BmpLayout full = pal8(4, 2, 256);
  ASSERT_EQ(decode(build_bmp(full), palette).result.status, BmpStatus::ok);
  const qmx::PaletteTable after_full = palette;
  // Entry 200 holds blue 200, green 255 - 200 = 55 and red 600 & 0xFF = 88.
  EXPECT_EQ(after_full.packed[200], rgb565(200 * 3 & 0xFF, 55, 200));

  // 16 colours: a 64-byte table, only entries 0..15 change, and an index
  // past the count takes what the earlier frame left.
  BmpLayout small = pal8(4, 2, 16);
  // The full table left green at 240 or more in entries 0..15, so a nine in its place proves that
  // the entry was overwritten.
  for (auto& entry : small.palette) entry = {9, 9, 9};
  small.pixels[7] = 200;
  const Decoded d = decode(build_bmp(small), palette);
  ASSERT_EQ(d.result.status, BmpStatus::ok);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(palette.packed[i], rgb565(9, 9, 9));
  for (int i = 16; i < 256; ++i) EXPECT_EQ(palette.packed[i], after_full.packed[i]);
  EXPECT_EQ(d.frame.pixels[7], after_full.packed[200]);
  // The 8-bit table beside it follows the same rule.
  EXPECT_EQ(source_bytes(d.frame)[0], 9);
  EXPECT_EQ(source_bytes(d.frame)[7 * 3], 200 * 3 & 0xFF);  // red of entry 200
  EXPECT_EQ(source_bytes(d.frame)[7 * 3 + 1], 55);
  EXPECT_EQ(source_bytes(d.frame)[7 * 3 + 2], 200);
}

// 321 is one column more than a stream can hold. The status is still ok, so a caller must look at
// the size or the empty pixels before using the frame.
TEST(BmpReader, OversizeFrameComesBackWithItsSizeAndNoPixels) {
  const Decoded d = decode(build_bmp(rgb24(321, 1)));
  ASSERT_EQ(d.result.status, BmpStatus::ok);
  EXPECT_EQ(d.frame.width, 321);
  EXPECT_TRUE(d.frame.pixels.empty());
}

TEST(BmpReader, RefusesWhatItCannotReadRight) {
  struct Case {
    const char* name;
    Bytes file;
    BmpStatus status;
  };
  const Bytes good = build_bmp(rgb24(4, 3));
  const Bytes good8 = build_bmp(pal8(4, 3, 256));
  // Takes the file by value, so the good files stay intact for the next case. The bit count needs
  // the 2-byte write: four bytes at 28 would also overwrite the start of the compression field at
  // 30.
  auto with = [](Bytes b, std::size_t at, std::uint32_t v, int width = 4) {
    if (width == 2) put16(b, at, v); else put32(b, at, v);
    return b;
  };
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  BmpLayout wrong_signature = rgb24(4, 3);
  wrong_signature.signature[0] = 'X';
  // The cuts sit just inside a boundary: 13 is one byte short of the 14-byte file header, 53 one
  // short of both headers together, and 54 + 1000 ends the 1024-byte colour table after 250
  // entries. 0xFFFFFFFC is a width of -4. The huge sizes overflow 32-bit arithmetic when
  // multiplied, and 0x80000000 has no positive counterpart in 32 bits, so neither may reach a
  // plain int product or negation.
  const Case cases[] = {
      {"empty", {}, BmpStatus::header_read_error},
      {"cut in file header", cut(good, 13), BmpStatus::header_read_error},
      {"signature", build_bmp(wrong_signature), BmpStatus::bad_signature},
      {"cut in info header", cut(good, 53), BmpStatus::header_read_error},
      {"OS/2 header", with(good, 14, 12), BmpStatus::unsupported_header},
      {"info header past the end", with(good, 14, 4000), BmpStatus::header_read_error},
      {"16-bit", with(good, 28, 16, 2), BmpStatus::unsupported_bit_count},
      {"32-bit", with(good, 28, 32, 2), BmpStatus::unsupported_bit_count},
      {"RLE", with(good8, 30, 1), BmpStatus::compressed},
      {"negative width", with(good, 18, 0xFFFFFFFC), BmpStatus::negative_width},
      {"257 colours", with(good8, 46, 257), BmpStatus::palette_too_large},
      {"0xFFFFFFFF colours", with(good8, 46, 0xFFFFFFFF), BmpStatus::palette_too_large},
      {"cut in colour table", cut(good8, 54 + 1000), BmpStatus::palette_read_error},
      {"cut in pixel rows", cut(good, good.size() - 1), BmpStatus::pixel_read_error},
      {"width 0", with(good, 18, 0), BmpStatus::pixel_read_error},
      {"height 0", with(good, 22, 0), BmpStatus::pixel_read_error},
      {"huge declared block", with(with(good, 18, 0x7FFFFFFF), 22, 0x7FFFFFFF), BmpStatus::pixel_read_error},
      {"most negative height", with(good, 22, 0x80000000), BmpStatus::pixel_read_error},
      {"pixel offset past the end", with(good, 10, 0xFFFFFFF0), BmpStatus::pixel_read_error},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.file);
    EXPECT_EQ(d.result.status, c.status) << c.name;
  }
}

// The comparison is exact, down to the leading colon and the newline that only the header text
// carries here. The second member is the bit count, which the unsupported-depth text prints: 16
// gives "16bit".
TEST(BmpReader, FailureTextsHaveTheirFixedForms) {
  EXPECT_EQ(qmx::bmp_failure_text({BmpStatus::header_read_error, 0}), ":ヘッダ読み込みに失敗しました\n");
  EXPECT_EQ(qmx::bmp_failure_text({BmpStatus::unsupported_bit_count, 16}), ":16bit color not support");
  EXPECT_EQ(qmx::bmp_failure_text({BmpStatus::palette_read_error, 8}), ":pallet read error");
  EXPECT_EQ(qmx::bmp_failure_text({BmpStatus::pixel_read_error, 8}), ":BMP graphic data read error");
}

// Every good file of the public BMP suite that the reader is meant for must
// read to exactly the pixels an independent reader found.
TEST(BmpReader, ReadsTheBmpSuiteGoodFilesExactly) {
  const std::filesystem::path suite = BMPSUITE_DIR;
  if (const std::string missing = testing_support::missing_bmp_suite(suite); !missing.empty()) {
    // A missing suite skips the test on a developer's machine but fails it wherever CI is set, so
    // the check cannot drop out there unnoticed.
    if (std::getenv("CI") != nullptr) FAIL() << missing;
    GTEST_SKIP() << missing;
  }
  int checked = 0;
  // The expected files drive the loop, so a suite picture without one is not decoded. An expected
  // file whose picture is absent reads as empty bytes and fails the status check under its name.
  for (const auto& entry : std::filesystem::directory_iterator(suite / "expected")) {
    const std::string stem = entry.path().stem().string();
    std::ifstream bmp(suite / "g" / (stem + ".bmp"), std::ios::binary);
    std::ifstream expected(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes file((std::istreambuf_iterator<char>(bmp)), std::istreambuf_iterator<char>());
    const Bytes want((std::istreambuf_iterator<char>(expected)), std::istreambuf_iterator<char>());
    const Decoded d = decode(file);
    ASSERT_EQ(d.result.status, BmpStatus::ok) << stem;
    // Expected files hold two bytes per pixel, low byte first. The sizes must agree before the
    // loop, which indexes both buffers by the frame's pixel count.
    ASSERT_EQ(d.frame.pixels.size() * 2, want.size()) << stem;
    for (std::size_t i = 0; i < d.frame.pixels.size(); ++i)
      ASSERT_EQ(d.frame.pixels[i], want[2 * i] | want[2 * i + 1] << 8) << stem << " pixel " << i;
    ++checked;
  }
  // An empty expected directory would otherwise pass without comparing anything.
  EXPECT_GT(checked, 0);
}

}  // namespace

namespace {

// Y4M keeps its colour conversion's 8-bit result, clamped, as the source;
// the pixels are that source truncated.
TEST(FrameSource, Y4mKeepsTheClampedRgbThatItPacks) {
  qmx::Y4mFormat format;
  format.width = 4;
  format.height = 1;
  // With 4:4:4 chroma each plane has one sample per pixel, so the 4 x 1 picture takes 3 x 4 = 12
  // bytes.
  format.layout = qmx::ChromaLayout::yuv444;
  // Planes Y, Cb, Cr: white, black, mid grey, and a pink whose red lies
  // past full intensity (BT.601: 255 + 1.596 x 127 red, 167 green, 178 blue).
  const Bytes planes = {235, 16, 126, 235, 128, 128, 128, 90, 128, 128, 128, 255};
  qmx::Frame frame;
  qmx::y4m_to_rgb565(format, planes, frame, qmx::SourcePixels::fill);
  ASSERT_EQ(frame.source.size(), 4u);
  EXPECT_EQ(source_bytes(frame), (Bytes{255, 255, 255, 0, 0, 0, 128, 128, 128, 255, 167, 178}));
  // Packing the kept source again must give the stored pixel, so both have to come from the
  // clamped value: the pink's red of about 458 counts as 255 in each. Mid grey 128 packs to 16,
  // 32, 16.
  for (std::size_t i = 0; i < 4; ++i) {
    const qmx::Rgb888 c = frame.source[i];
    EXPECT_EQ(frame.pixels[i], qmx::pack_rgb565(c.red, c.green, c.blue)) << i;
  }
}

}  // namespace
