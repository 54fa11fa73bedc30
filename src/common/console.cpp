#include "common/console.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include "common/file_io.h"

namespace qmx {
namespace {

bool names_utf8(std::string_view codeset) {
  std::string folded;
  for (const char c : codeset)
    if (c != '-') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded == "utf8";
}

// The character set a locale name such as "ja_JP.UTF-8@euro" asks for.
std::string_view codeset_of(std::string_view locale_name) {
  const std::size_t dot = locale_name.find('.');
  if (dot == std::string_view::npos) return {};
  locale_name.remove_prefix(dot + 1);
  return locale_name.substr(0, locale_name.find('@'));
}

// The locale name the C library would have taken for LC_CTYPE.
std::string_view requested_locale() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

bool console_is_utf8() {
  static const bool utf8 = [] {
    if (std::setlocale(LC_CTYPE, "") != nullptr) return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    // The locale asked for is not installed: judge by its name, so that a
    // UTF-8 terminal still gets UTF-8.
    return names_utf8(codeset_of(requested_locale()));
  }();
  return utf8;
}

std::string to_cp932(std::string_view utf8_text) {
  iconv_t converter = iconv_open("CP932", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::string(utf8_text);
  // Shift_JIS never needs more bytes than UTF-8 for the same text.
  std::string out(utf8_text.size(), '\0');
  char* in_ptr = const_cast<char*>(utf8_text.data());
  std::size_t in_left = utf8_text.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  const std::size_t result = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(converter);
  if (result == static_cast<std::size_t>(-1)) return std::string(utf8_text);
  out.resize(out.size() - out_left);
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string localize(std::string_view utf8_text) {
  return console_is_utf8() ? std::string(utf8_text) : to_cp932(utf8_text);
}

namespace {

// The length of the status line on screen; 0 when none is.
std::size_t status_length = 0;

void end_status_line() {
  if (status_length == 0) return;
  status_length = 0;
  write_all(STDERR_FILENO, as_bytes("\n"));
}

}  // namespace

// Nowhere is left to report a failure of the console itself.
void write_stdout(std::string_view bytes) {
  end_status_line();
  write_all(STDOUT_FILENO, as_bytes(bytes));
}
void write_stderr(std::string_view bytes) {
  end_status_line();
  write_all(STDERR_FILENO, as_bytes(bytes));
}

void show_status_line(std::string_view text) {
  // Blanks over what a longer line before left.
  std::string line = "\r" + std::string(text);
  if (text.size() < status_length) line.append(status_length - text.size(), ' ');
  write_all(STDERR_FILENO, as_bytes(line));
  status_length = std::max<std::size_t>(text.size(), 1);
}

}  // namespace qmx
