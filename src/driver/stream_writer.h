// The stream container (header, record headers, end record), written to a
// file descriptor at once and checked on every write.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qmx {

class StreamFile {
 public:
  // Creates or truncates `path`; false when it cannot be created.
  bool create(const std::string& path);
  bool write_header(int width, int height, std::int32_t frame_rate);
  // `record` holds 8 free bytes for the record header, then the payload.
  bool write_frame_record(std::span<std::uint8_t> record, std::size_t payload_length);
  bool write_end_record();
  bool close();

 private:
  bool write_all(std::span<const std::uint8_t> bytes);
  int fd_ = -1;
};

}  // namespace qmx
