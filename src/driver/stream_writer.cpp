#include "driver/stream_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stream/container.h"

namespace qmx {

StreamFile::~StreamFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool StreamFile::open(const std::string& path) {
  for (;;) {
    // First as an existing file, which is not truncated here ...
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ >= 0) {
      struct stat info {};
      if (::fstat(fd_, &info) == 0) existing_ = FileIdentity{info.st_dev, info.st_ino};
      return true;
    }
    if (errno != ENOENT) return false;
    // ... else as a new one (unless another process just made it).
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      emptied_ = true;
      return true;
    }
    if (errno != EEXIST) return false;
  }
}

bool StreamFile::write(std::span<const std::uint8_t> bytes) {
  if (!emptied_) {
    // Only a regular file can be emptied; a pipe or a device has nothing to
    // lose.
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return false;
    if (S_ISREG(info.st_mode) && ::ftruncate(fd_, 0) != 0) return false;
    emptied_ = true;
  }
  return write_all(fd_, bytes);
}

bool StreamFile::write_header(int width, int height, std::int32_t frame_rate) {
  return write(stream_header_bytes(width, height, frame_rate));
}

bool StreamFile::write_frame_record(std::span<std::uint8_t> record, std::size_t payload_length) {
  put_frame_record_header(record, payload_length);
  return write(record.first(kRecordHeaderSize + payload_length));
}

bool StreamFile::write_end_record() {
  return write(kEndRecord);
}

bool StreamFile::close() {
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

}  // namespace qmx
