#include "driver/stream_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "stream/container.h"

namespace qmx {

StreamFile::~StreamFile() {
  if (fd_ >= 0 && owned_) ::close(fd_);
}

void StreamFile::attach(int fd) {
  fd_ = fd;
  owned_ = false;
  emptied_ = true;
  regular_ = is_regular_file(fd_);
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
  regular_ = is_regular_file(fd_);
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
  return !owned_ || ::close(fd) == 0;
}

}  // namespace qmx
