// Builds uncompressed BMP files in memory (40-byte info header, rows
// bottom first, padded to 4 bytes).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/rgb565.h"

namespace qmx {

// 24-bit file from 8-bit components: `bgr` holds width x height x 3 bytes,
// blue, green, red per pixel, top row first.
std::vector<std::uint8_t> encode_bmp24(int width, int height, std::span<const std::uint8_t> bgr);

// 24-bit file from Rgb565 pixels, each widened by bit replication.
std::vector<std::uint8_t> encode_bmp24(int width, int height, std::span<const Rgb565> pixels);

// 8-bit file: `indices` holds width x height bytes, top row first;
// `palette` holds the colour table as blue, green, red triples.
std::vector<std::uint8_t> encode_bmp8(int width, int height, std::span<const std::uint8_t> indices,
                                      std::span<const std::array<std::uint8_t, 3>> palette);

}  // namespace qmx
