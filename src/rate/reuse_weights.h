// Reuse weights: how much of a pixel's error the frames after it inherit.
// A pixel that later frames copy carries its error forward, so before a
// frame is coded for rate and distortion, a look-ahead window of the next
// frames is coded by the cheap default coder; following its copies back
// from the window's end gives every pixel of the frame about to be coded
// the number of pixels, in this frame and later ones, that would show its
// value, each counted by how close its own source is. That count is the
// weight of the pixel's squared error (rd_coder.h, kRdWeightOne units).
//
// No file access, no printing; all state is in the work buffers passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "coder/frame_coder.h"
#include "common/rgb565.h"

namespace qmx {

// The window the driver keeps: this many frames after the one being coded.
inline constexpr int kReuseLookAhead = 4;

struct ReuseSettings {
  // The tolerance of the first pass (the default coder's -t).
  int first_pass_tolerance = 1;
  // A copy passes on s / (s + d^2) of its weight, d^2 the squared RGB
  // difference of the two pixels' sources: a copy of something else (grain,
  // a change of scene) carries little of the error forward.
  double similarity = 16;
  // The largest weight, in units of one pixel.
  double max_weight = 64;
};

// Work buffers for one window, sized for the largest frame and window.
struct ReuseWork {
  CoderWork coder;
  std::vector<Rgb565> pictures;       // each window frame as the first pass rebuilt it
  std::vector<std::uint8_t> codes;    // and its codes
  std::vector<Rgb565> literals = std::vector<Rgb565>(kMaxPixels);
  std::vector<float> future;          // the weight a frame's pixels pass back
  std::vector<float> total;           // T = 1 + future, gathered along in-frame copies
};

// The weights of the frame `window[0]` (width x height 8-bit pixels),
// coded next against `previous` (as rebuilt; empty for none), from the
// frames that follow it in `window` (any number, none at the end of the
// input: then every weight is one). `weights` receives width x height
// values. Returns false, leaving `weights` alone, for arguments out of
// range.
bool reuse_weights(std::span<const Rgb565> previous, std::span<const std::span<const Rgb888>> window, int width,
                   int height, std::span<std::uint16_t> weights, ReuseWork& work, const ReuseSettings& settings = {});

}  // namespace qmx
