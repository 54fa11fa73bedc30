// Explicit little-endian field access: every multi-byte field of the
// stream and of BMP files is little-endian, whatever the host is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qmx {

inline void put_u16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put_u32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) {
  put_u16(out, at, static_cast<std::uint16_t>(value));
  put_u16(out, at + 2, static_cast<std::uint16_t>(value >> 16));
}

inline std::uint16_t get_u16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] | in[at + 1] << 8);
}

inline std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
  return get_u16(in, at) | static_cast<std::uint32_t>(get_u16(in, at + 2)) << 16;
}

inline std::int32_t get_i32(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::int32_t>(get_u32(in, at));
}

}  // namespace qmx
