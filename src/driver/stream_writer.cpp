#include "driver/stream_writer.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "coder/stream_format.h"
#include "common/little_endian.h"

namespace qmx {

bool StreamFile::create(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

bool StreamFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

bool StreamFile::write_header(int width, int height, std::int32_t frame_rate) {
  std::array<std::uint8_t, kStreamHeaderSize> header{};
  std::copy(kStreamMagic.begin(), kStreamMagic.end(), header.begin());
  put_u16(header, 4, kFormatWord);
  put_u16(header, 6, static_cast<std::uint16_t>(width));
  put_u16(header, 8, static_cast<std::uint16_t>(height));
  put_u16(header, 10, static_cast<std::uint16_t>(frame_rate));  // low 16 bits
  put_u16(header, 12, kClosingWord);
  return write_all(header);
}

bool StreamFile::write_frame_record(std::span<std::uint8_t> record, std::size_t payload_length) {
  put_u32(record, 0, static_cast<std::uint32_t>(payload_length));
  put_u32(record, 4, kRecordFrame);
  return write_all(record.first(kRecordHeaderSize + payload_length));
}

bool StreamFile::write_end_record() {
  std::array<std::uint8_t, kRecordHeaderSize> end{};
  put_u32(end, 0, 0);
  put_u32(end, 4, kRecordEnd);
  return write_all(end);
}

bool StreamFile::close() {
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

}  // namespace qmx
