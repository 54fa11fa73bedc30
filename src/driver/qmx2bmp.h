// qmx2bmp: checks a movie stream and rebuilds its frames as BMP files, or
// describes it record by record.
#pragma once

#include <span>
#include <string_view>

namespace qmx {

// `args` excludes the program name; returns the exit status.
int qmx2bmp_main(std::span<const std::string_view> args);

}  // namespace qmx
