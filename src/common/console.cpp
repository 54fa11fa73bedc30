#include "common/console.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <libintl.h>
#include <unistd.h>

#include "common/bytes.h"
#include "common/file_io.h"

namespace qmx {
namespace {

constexpr const char* kTextDomain = "bmp2qmx";

// Lower case, without '-' and '_': "Shift_JIS" and "shift-jis" are one name.
std::string folded(std::string_view name) {
  std::string out;
  for (const char c : name)
    if (c != '-' && c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool names_shift_jis(std::string_view codeset) {
  const std::string name = folded(codeset);
  return name == "sjis" || name == "shiftjis" || name == "cp932" || name == "windows31j" || name == "mskanji";
}

// The character set a locale name such as "ja_JP.SJIS@euro" asks for.
std::string_view codeset_of(std::string_view locale_name) {
  const std::size_t dot = locale_name.find('.');
  if (dot == std::string_view::npos) return {};
  locale_name.remove_prefix(dot + 1);
  return locale_name.substr(0, locale_name.find('@'));
}

// The locale the C library takes for a category: the first of its
// variables that is set and not empty.
std::string_view requested_locale(std::initializer_list<const char*> variables) {
  for (const char* variable : variables) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

bool console_is_shift_jis() {
  static const bool shift_jis = [] {
    if (std::setlocale(LC_CTYPE, "") != nullptr) return names_shift_jis(nl_langinfo(CODESET));
    // The locale asked for is not installed: judge by its name.
    return names_shift_jis(codeset_of(requested_locale({"LC_ALL", "LC_CTYPE", "LANG"})));
  }();
  return shift_jis;
}

// The texts are Japanese; C, POSIX, no locale at all and any Japanese
// locale keep them. Any other language gets the English catalogue, the
// one translation there is, whether or not its locale is installed.
bool wants_english() {
  const std::string_view name = requested_locale({"LC_ALL", "LC_MESSAGES", "LANG"});
  const std::string_view language = name.substr(0, name.find_first_of("_.@"));
  return !(language.empty() || language == "C" || language == "POSIX" || language == "ja");
}

// The catalogue lies beside the program in the build tree (locale/), at
// the install tree's locale folder relative to the program once installed,
// or else where the build was configured to install it.
std::string catalogue_folder() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path program_folder = fs::read_symlink("/proc/self/exe", error).parent_path();
  if (!error) {
    for (const fs::path& folder : {program_folder / "locale", program_folder / BMP2QMX_LOCALEDIR_FROM_BINDIR})
      if (fs::exists(folder / "en" / "LC_MESSAGES" / (std::string(kTextDomain) + ".mo"), error)) return folder.string();
  }
  return BMP2QMX_LOCALEDIR;
}

bool english_catalogue_open() {
  static const bool open = [] {
    if (!wants_english()) return false;
    // gettext reads no catalogue in the C locale, which is what a locale
    // that is not installed leaves; C.UTF-8 is always there.
    const char* messages = std::setlocale(LC_MESSAGES, "");
    if (messages == nullptr || std::strcmp(messages, "C") == 0) std::setlocale(LC_MESSAGES, "C.UTF-8");
    ::setenv("LANGUAGE", "en", 1);
    ::bindtextdomain(kTextDomain, catalogue_folder().c_str());
    ::bind_textdomain_codeset(kTextDomain, "UTF-8");
    return true;
  }();
  return open;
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

}  // namespace

bool messages_in_english() { return english_catalogue_open(); }

std::string localize(std::string_view utf8_text) {
  std::string text(utf8_text);
  if (english_catalogue_open()) text = ::dgettext(kTextDomain, text.c_str());
  return console_is_shift_jis() ? to_cp932(text) : text;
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

bool open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, the lower ones being open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
  }
  return true;
}

bool console_writes_to(int fd, const FileIdentity& file) {
  return identity_of(fd) == file && identity_of("/dev/null") != file;
}

bool write_stdout(std::string_view bytes) {
  static bool reader_gone = false;
  end_status_line();
  if (reader_gone) {
    errno = EPIPE;
    return false;
  }
  if (write_all(STDOUT_FILENO, as_bytes(bytes))) return true;
  if (errno == EPIPE) reader_gone = true;
  return false;
}
bool write_stderr(std::string_view bytes) {
  end_status_line();
  return write_all(STDERR_FILENO, as_bytes(bytes));
}

void show_status_line(std::string_view text) {
  // Blanks over what a longer line before left.
  std::string line = "\r" + std::string(text);
  if (text.size() < status_length) line.append(status_length - text.size(), ' ');
  write_all(STDERR_FILENO, as_bytes(line));
  status_length = std::max<std::size_t>(text.size(), 1);
}

}  // namespace qmx

namespace qmx {

std::string count_of(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace qmx
