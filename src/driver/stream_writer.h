// The stream container (header, record headers, end record), written to a
// file descriptor at once and checked on every write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/file_io.h"

namespace qmx {

class StreamFile {
 public:
  StreamFile() = default;
  ~StreamFile();
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;

  // Opens `path` for writing, creating it when it does not exist; false
  // when that fails. An existing file keeps its bytes (and its inode, mode
  // and links) until the first write, which empties it first, so a run
  // that stops before it writes anything destroys nothing.
  bool open(const std::string& path);
  // Writes into `fd`, a new empty file that someone else owns and closes
  // (close() then only ends the writing).
  void attach(int fd);
  // The opened file, when it existed before open().
  std::optional<FileIdentity> existing_identity() const { return existing_; }
  // False while an existing file still holds its old bytes.
  bool emptied() const { return emptied_; }

  bool write_header(int width, int height, std::int32_t frame_rate);
  // Each write is of one whole unit (header, record, end record); when it
  // fails, a regular file is cut back to the units before it.
  // `record` holds 8 free bytes for the record header, then the payload.
  bool write_frame_record(std::span<std::uint8_t> record, std::size_t payload_length);
  bool write_end_record();
  bool close();

 private:
  bool write(std::span<const std::uint8_t> bytes);
  int fd_ = -1;
  bool owned_ = true;
  bool emptied_ = false;
  bool regular_ = false;
  std::uint64_t whole_bytes_ = 0;  // written in whole units since emptied
  std::optional<FileIdentity> existing_;
};

}  // namespace qmx
