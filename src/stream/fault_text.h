// How the stream reader's fault texts spell numbers. Internal to stream/.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qmx::fault_text {

inline std::string number(std::uint64_t value) { return std::to_string(value); }

inline std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
  return text;
}

}  // namespace qmx::fault_text
