// Console output. Everything is written straight to the file descriptor,
// unbuffered, so the lines of stdout and stderr keep the order in which
// they were printed and nothing is lost when the process ends at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qmx {

// Converts one of the program's own texts (kept as UTF-8 in the source)
// to the console's encoding: unchanged when the locale's character set
// is UTF-8, Shift_JIS (code page 932) otherwise. The locale is read once,
// on first use.
std::string localize(std::string_view utf8_text);

// Raw bytes, written whole (file names are printed as they were given).
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

// "1 frame", "2 frames": a count in an English line.
std::string count_of(std::size_t count, std::string_view noun);

}  // namespace qmx
