#include "common/file_io.h"

#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/stop_signal.h"

namespace qmx {

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::optional<FileIdentity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_regular_file(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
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

ReplacingFile::~ReplacingFile() { discard(); }

namespace {

struct WriteTarget {
  std::string path;       // absolute, symbolic links followed
  bool straight = false;  // a descriptor link under /proc (/dev/stdout): written into
};

// Follows symbolic links from `path` to the name they end at, which need
// not exist yet (a dangling link leads to the file it would make). The
// links under /proc that stand for open descriptors are not followed:
// what they lead to is open already, perhaps by a shell's redirection.
std::optional<WriteTarget> write_target(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path name = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    const fs::path folder = fs::canonical(name.has_parent_path() ? name.parent_path() : fs::path("."), error);
    if (!error) name = folder / name.filename();
    if (!error && name.string().starts_with("/proc/")) return WriteTarget{name.string(), true};
    const fs::file_status status = fs::symlink_status(name, error);
    if (status.type() == fs::file_type::not_found || (!error && !fs::is_symlink(status)))
      return WriteTarget{name.string(), false};
    const fs::path target = error ? fs::path() : fs::read_symlink(name, error);
    if (error) {
      errno = error.value();
      return std::nullopt;
    }
    name = target.is_absolute() ? target : name.parent_path() / target;
  }
  errno = ELOOP;
  return std::nullopt;
}

}  // namespace

bool ReplacingFile::open(const std::string& path) { return open(path, false); }

bool ReplacingFile::open_beside(const std::string& path) { return open(path, true); }

bool ReplacingFile::open(const std::string& path, bool beside_only) {
  discard();
  const std::optional<WriteTarget> target = write_target(path);
  if (!target) return false;
  path_ = target->path;
  // A device, FIFO or socket is written into: renaming over it would put
  // a plain file in place of the node.
  struct stat info {};
  const bool exists = ::stat(path_.c_str(), &info) == 0;
  if (target->straight || (exists && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
    if (beside_only) {
      errno = ENOTSUP;
      return false;
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    return fd_ >= 0;
  }
  // The new file gets the old one's permission bits; a private file stays
  // private.
  const bool keeps_mode = exists && S_ISREG(info.st_mode);
  const mode_t mode = keeps_mode ? (info.st_mode & 0777) : 0666;
  // A name of our own beside the target; O_EXCL never touches a file that
  // someone else made. From its making to its being known for removal no
  // stop signal comes between.
  const StopSignalsHeld held;
  const std::string base = path_ + ".part" + std::to_string(::getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = attempt == 0 ? base : base + "." + std::to_string(attempt);
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) break;
    if (errno != EEXIST) break;
  }
  if (fd_ < 0) {
    temporary_.clear();
    return false;
  }
  int failure = 0;
  if (!remove_if_ended(temporary_)) failure = EMFILE;
  // The umask may have taken bits that the old file had.
  else if (keeps_mode && ::fchmod(fd_, mode) != 0) failure = errno;
  if (failure == 0) return true;
  discard();
  errno = failure;
  return false;
}

bool ReplacingFile::commit() {
  const int fd = fd_;
  fd_ = -1;
  const bool closed = ::close(fd) == 0;
  if (temporary_.empty()) return closed;
  bool renamed = false;
  if (closed) {
    const StopSignalsHeld held;
    renamed = ::rename(temporary_.c_str(), path_.c_str()) == 0;
    if (renamed) keep_if_ended(temporary_);
  }
  if (!renamed) {
    const int saved = errno;
    discard();
    errno = saved;
    return false;
  }
  temporary_.clear();
  return true;
}

void ReplacingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (temporary_.empty()) return;
  const StopSignalsHeld held;
  ::unlink(temporary_.c_str());
  keep_if_ended(temporary_);
  temporary_.clear();
}

bool replace_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  int saved = 0;
  {
    ReplacingFile file;
    if (!file.open(path)) return false;
    if (file.write(bytes) && file.commit()) return true;
    saved = errno;
  }  // the half-written file is gone here
  errno = saved;
  return false;
}

}  // namespace qmx
