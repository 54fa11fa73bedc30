// The frames of a run read ahead of the one being coded, for the coders
// that look at what follows (the reuse weights of -q and --size): a ring
// of frames whose first is the frame in hand. Its memory is `capacity`
// frames' pixels and sources, reused from frame to frame.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/frame.h"
#include "common/rgb565.h"

namespace qmx {

class FrameWindow {
 public:
  explicit FrameWindow(std::size_t capacity);

  std::size_t size() const { return count_; }
  bool full() const { return count_ == frames_.size(); }
  // The frame in hand; size() > 0.
  Frame& front() { return frames_[head_]; }
  // The slot the next frame is read into (full() false); push() keeps it.
  Frame& slot() { return frames_[(head_ + count_) % frames_.size()]; }
  void push() { ++count_; }
  void pop();

  // The sources of the frames after the one in hand that have its size, up
  // to the first that does not (a size change, or a frame without pixels).
  std::span<const std::span<const Rgb888>> ahead();

 private:
  std::vector<Frame> frames_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::vector<std::span<const Rgb888>> ahead_;
};

}  // namespace qmx
