// Bytes as the readers take them: a source that fills spans, and views of
// bytes in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace qmx {

// Fills `out` from the start and returns how many bytes it got; fewer than
// out.size() only at the end of the data.
using ByteSource = std::function<std::size_t(std::span<std::uint8_t> out)>;

// A ByteSource over bytes in memory, from their start; `bytes` must outlive it.
inline ByteSource read_from_memory(std::span<const std::uint8_t> bytes) {
  return [bytes, at = std::size_t{0}](std::span<std::uint8_t> out) mutable {
    const std::size_t count = std::min(out.size(), bytes.size() - at);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, out.begin());
    at += count;
    return count;
  };
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace qmx
