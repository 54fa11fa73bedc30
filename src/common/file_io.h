// Whole-buffer writes to descriptors and files, retried on interruption
// and short writes, every failure reported.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qmx {

// A file as the system knows it, whatever names lead to it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file `path` leads to (symbolic links followed), if it exists.
std::optional<FileIdentity> identity_of(const std::string& path);

// Writes all of `bytes` to `fd`; false on the first failed write (errno
// tells why).
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// Writes `bytes` as the file `path`, replacing it whole: the data goes to
// a new file beside it, which is renamed over `path` once it is complete,
// so that `path` never holds a half-written file. The new file's mode is
// that of a newly created file (0666 less the umask). False when anything
// fails (errno tells why); nothing is left behind then.
bool replace_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace qmx
