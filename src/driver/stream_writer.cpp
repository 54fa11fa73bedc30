#include "driver/stream_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "coder/stream_format.h"
#include "common/little_endian.h"

namespace qmx {

StreamFile::~StreamFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool StreamFile::open(const std::string& path) {
  for (;;) {
    // First as an existing file, which is not truncated here ...
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ >= 0) {
      existing_ = identity_of(fd_);
      break;
    }
    if (errno != ENOENT) return false;
    // ... else as a new one (unless another process just made it).
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      emptied_ = true;
      break;
    }
    if (errno != EEXIST) return false;
  }
  // Only a regular file can be emptied or cut back; a pipe or a device has
  // nothing to lose.
  struct stat info {};
  regular_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
  return true;
}

bool StreamFile::write(std::span<const std::uint8_t> bytes) {
  if (!emptied_) {
    if (regular_ && ::ftruncate(fd_, 0) != 0) return false;
    emptied_ = true;
  }
  if (write_all(fd_, bytes)) {
    whole_bytes_ += bytes.size();
    return true;
  }
  // A failed write (a full disk) leaves part of its header or record: cut
  // it off, so that the file holds the header and whole frames.
  const int saved = errno;
  if (regular_) (void)::ftruncate(fd_, static_cast<off_t>(whole_bytes_));
  errno = saved;
  return false;
}

bool StreamFile::write_header(int width, int height, std::int32_t frame_rate) {
  std::array<std::uint8_t, kStreamHeaderSize> header{};
  std::copy(kStreamMagic.begin(), kStreamMagic.end(), header.begin());
  put_u16(header, 4, kFormatWord);
  put_u16(header, 6, static_cast<std::uint16_t>(width));
  put_u16(header, 8, static_cast<std::uint16_t>(height));
  put_u16(header, 10, static_cast<std::uint16_t>(frame_rate));  // low 16 bits
  put_u16(header, 12, kClosingWord);
  return write(header);
}

bool StreamFile::write_frame_record(std::span<std::uint8_t> record, std::size_t payload_length) {
  put_u32(record, 0, static_cast<std::uint32_t>(payload_length));
  put_u32(record, 4, kRecordFrame);
  return write(record.first(kRecordHeaderSize + payload_length));
}

bool StreamFile::write_end_record() {
  std::array<std::uint8_t, kRecordHeaderSize> end{};
  put_u32(end, 0, 0);
  put_u32(end, 4, kRecordEnd);
  return write(end);
}

bool StreamFile::close() {
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

}  // namespace qmx
