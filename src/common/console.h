// Console output. Everything is written straight to the file descriptor,
// unbuffered, so the lines of stdout and stderr keep the order in which
// they were printed and nothing is lost when the process ends at once.
#pragma once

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

// A status line on stderr, rewritten in place ("\r") by each call. The
// next write to stdout or stderr first ends it with a newline, so that
// nothing is printed over it.
void show_status_line(std::string_view text);

}  // namespace qmx
