// Expected console output kept once, in files beside the cases
// (tests/cli/, UTF-8). A test compares what a program printed with its
// file; with QMX_UPDATE_GOLDEN=1 in the environment it writes what the
// program printed into the file first, so that a changed text is one run
// and a diff to review.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// The text of tests/cli/<name>. `printed` is the program's output for it,
// in UTF-8 (none where the test saw it in another encoding): under
// QMX_UPDATE_GOLDEN=1 it replaces the file's text.
inline std::string golden_text(const std::string& name, std::optional<std::string_view> printed) {
  const std::filesystem::path path = std::filesystem::path(GOLDEN_DIR) / name;
  const char* update = std::getenv("QMX_UPDATE_GOLDEN");
  if (printed && update != nullptr && std::string_view(update) == "1") {
    std::ofstream out(path, std::ios::binary);
    out << *printed;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "no golden file " << path << " (QMX_UPDATE_GOLDEN=1 writes it)";
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testing_support
