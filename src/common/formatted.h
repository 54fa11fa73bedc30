// printf-style formatting into a string of whatever length it needs (names
// in the texts have no length limit).
#pragma once

#include <cstdio>
#include <string>

namespace qmx {

template <typename... Args>
std::string formatted(const char* pattern, Args... args) {
  const int length = std::snprintf(nullptr, 0, pattern, args...);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, args...);
  return text;
}

}  // namespace qmx
