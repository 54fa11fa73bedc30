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
// The file open as `fd`.
std::optional<FileIdentity> identity_of(int fd);
// True when `path` leads to a regular file (symbolic links followed).
bool is_regular_file(const std::string& path);
// True when the file open as `fd` is a regular file.
bool is_regular_file(int fd);

// Writes all of `bytes` to `fd`; false on the first failed write (errno
// tells why).
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// A file written beside its final name and renamed over it once complete,
// so that the name never leads to a half-written file. The new file's mode
// is that of the file it replaces, else that of any newly created file
// (0666 less the umask). Unless commit() succeeds, nothing is left behind,
// also when a stop signal ends the process (see stop_signal.h). A
// symbolic link is followed: the file it leads to is replaced in its own
// folder and the link stays. A name that is neither a regular file nor a folder (a device, a FIFO,
// /dev/stdout) is written straight into instead.
class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // False when the file beside `path` cannot be made (errno tells why).
  bool open(const std::string& path);
  // The same, but only ever beside the final name: where open() would
  // write straight into it, false with errno ENOTSUP and nothing opened.
  bool open_beside(const std::string& path);
  int descriptor() const { return fd_; }
  // The file written beside the final name (empty when written straight).
  const std::string& temporary_path() const { return temporary_; }
  bool write(std::span<const std::uint8_t> bytes) { return write_all(fd_, bytes); }
  // Closes the file and renames it over the final name (if written beside
  // it).
  bool commit();

 private:
  bool open(const std::string& path, bool beside_only);
  void discard();
  int fd_ = -1;
  std::string path_;
  std::string temporary_;
};

// Writes `bytes` as the file `path` through a ReplacingFile.
bool replace_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace qmx
