// Console output. Everything is written straight to the file descriptor,
// unbuffered, so the lines of stdout and stderr keep the order in which
// they were printed and nothing is lost when the process ends at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/file_io.h"

namespace qmx {

// One of the program's own texts (Japanese, kept as UTF-8 in the source)
// as the console shows it: in English, from the message catalogue, when
// the locale asks for a language other than Japanese (C and POSIX keep
// Japanese); in Shift_JIS (code page 932) when the locale's character set
// is Shift_JIS, else in UTF-8. A text the catalogue lacks stays as it is.
// The locale is read once, on first use; a locale that is not installed
// is judged by its name.
std::string localize(std::string_view utf8_text);

// True when localize() gives English.
bool messages_in_english();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so
// that no file the program opens takes the place of a standard stream and
// receives its text. False when that fails; call it first thing.
bool open_standard_descriptors();

// True when `fd` (standard output or standard error) writes to `file`,
// unless that is the null device, where text harms nothing.
bool console_writes_to(int fd, const FileIdentity& file);

// Raw bytes, written whole (file names are printed as they were given).
// False when they could not be (errno tells why); once the reader of
// standard output has gone (EPIPE), nothing more is sent there.
bool write_stdout(std::string_view bytes);
bool write_stderr(std::string_view bytes);

// "1 frame", "2 frames": a count in an English line.
std::string count_of(std::size_t count, std::string_view noun);
// A status line on stderr, rewritten in place ("\r") by each call. The
// next write to stdout or stderr first ends it with a newline, so that
// nothing is printed over it.
void show_status_line(std::string_view text);

}  // namespace qmx
