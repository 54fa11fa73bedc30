/*
 * Keeps frames in a ring and lends views of the sources queued behind the front one.
 */
#include "driver/frame_window.h"

namespace qmx {

// At least one slot, since the ring's index is taken modulo the size.
FrameWindow::FrameWindow(std::size_t capacity) : frames_(capacity < 1 ? 1 : capacity) {
  ahead_.reserve(frames_.size());
}

void FrameWindow::pop() {
  head_ = (head_ + 1) % frames_.size();
  --count_;
}

std::span<const std::span<const Rgb888>> FrameWindow::ahead() {
  ahead_.clear();
  const Frame& first = front();
  const std::size_t n = static_cast<std::size_t>(first.width) * static_cast<std::size_t>(first.height);
  for (std::size_t k = 1; k < count_; ++k) {
    const Frame& f = frames_[(head_ + k) % frames_.size()];
    // Stops at the first unfit frame, so the views stay consecutive.
    if (f.width != first.width || f.height != first.height || f.source.size() < n || n == 0) break;
    ahead_.emplace_back(f.source.data(), n);
  }
  return ahead_;
}

}  // namespace qmx
