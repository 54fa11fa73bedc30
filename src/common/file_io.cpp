#include "common/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmx {

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

bool replace_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  // A name of our own beside the target: O_EXCL never touches a file that
  // someone else made.
  const std::string base = path + ".part" + std::to_string(::getpid());
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = attempt == 0 ? base : base + "." + std::to_string(attempt);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  const bool written = write_all(fd, bytes);
  int saved_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (written && !closed) saved_errno = errno;
  if (written && closed && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  if (written && closed) saved_errno = errno;
  ::unlink(temporary.c_str());
  errno = saved_errno;
  return false;
}

}  // namespace qmx
