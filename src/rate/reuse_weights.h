// Reuse weights: how much of a pixel's error the frames after it inherit.
// A pixel that later frames copy carries its error forward, so before a
// frame is coded for rate and distortion, a look-ahead window of the next
// frames is coded by the cheap default coder; following its copies back
// from the window's end gives every pixel of the frame about to be coded
// the number of pixels, in this frame and later ones, that would show its
// value, each counted by how close its own source is. That count is the
// weight of the pixel's squared error (rd_coder.h, kRdWeightOne units).
//
// The cheap pass keeps its own chain of frames: each frame of a run is
// coded by it once, when it enters the window, against the pass's own
// coding of the frame before, and kept until it leaves the window.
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
  // How far a target lies from the pixel's own source toward the mean of
  // the sources that show its value (0: at the source, 1: at the mean;
  // 0.4 measured best, 1 worse than none on zooms).
  double target_pull = 0.4;
};

// Where each pixel of a frame of the first pass's chain takes its value
// from in the frame before (following its in-frame copies to the pixel
// that copies the frame before), and the share of its weight that goes
// there.
struct ReuseLinks {
  std::vector<std::int32_t> ancestor;   // width x height: a literal's value, nothing passed back
  std::vector<float> share;
};

// One frame of the first pass's chain.
struct ReuseFrame {
  std::vector<Rgb888> source;           // the frame, to tell where a later window starts
  std::vector<Rgb565> picture;          // as the first pass rebuilt it
  ReuseLinks links;                     // none for the chain's first frame
};

// A pixel's weight (less its own) and weighted sum of sources, gathered.
struct ReuseSum {
  float weight = 0, red = 0, green = 0, blue = 0;
};

// Work buffers and the first pass's chain, for one run: the chain goes on
// from call to call while each window starts with a later frame of the
// window before; any other window starts it again.
struct ReuseWork {
  std::vector<ReuseFrame> chain;        // a ring, grown to the longest window
  std::size_t chain_first = 0;          // the ring's slot of the window's first frame
  std::size_t chain_count = 0;          // frames of the window the pass has coded
  int width = 0;                        // the chain's frame size and first-pass settings
  int height = 0;
  int tolerance = -1;
  double similarity = 0;
  std::vector<Rgb565> packed;           // a source at 16 bits, coded in place
  std::vector<std::uint8_t> codes;
  std::vector<Rgb565> literals;
  std::vector<float> future;            // the weight a frame's pixels pass back, and a spare
  std::vector<float> earlier;           // slot for the literals; the frame before's, being gathered
  std::vector<ReuseSum> future4;        // the same with the targets
  std::vector<ReuseSum> earlier4;
};

// The weights of the frame `window[0]` (width x height 8-bit pixels),
// coded next against `previous` (as rebuilt; empty for none), from the
// frames that follow it in `window` (any number, none at the end of the
// input: then every weight is one). `weights` receives width x height
// values. Returns false, leaving `weights` alone, for arguments out of
// range.
bool reuse_weights(std::span<const Rgb565> previous, std::span<const std::span<const Rgb888>> window, int width,
                   int height, std::span<std::uint16_t> weights, ReuseWork& work, const ReuseSettings& settings = {});

// The same, and in `targets` (width x height) what each pixel's error is
// best measured against: the mean of its own source and those of the
// pixels that would show its value, at their weights (uncapped), taken
// settings.target_pull of the way from its own source.
bool reuse_weights(std::span<const Rgb565> previous, std::span<const std::span<const Rgb888>> window, int width,
                   int height, std::span<std::uint16_t> weights, std::span<Rgb888> targets, ReuseWork& work,
                   const ReuseSettings& settings = {});

// Codes `source` (width x height 8-bit pixels) by the first pass against
// `before` (the chain's frame before as the first pass rebuilt it; for the
// chain's first frame what the run's first frame is coded against, empty
// for none) into `picture`, and, when `earlier` (the source of the chain's
// frame before) is not empty, fills `links`. `picture`, `codes` and
// `literals` need width x height entries. With a `gate`, the rows follow a
// coding of `before` on another thread (coder/frame_coder.h); a coding the
// gate abandoned, or one of arguments out of range, leaves `picture` and
// `links` of no use.
void code_chain_frame(std::span<const Rgb565> before, std::span<const Rgb888> source, std::span<const Rgb888> earlier,
                      int width, int height, std::span<Rgb565> picture, ReuseLinks& links,
                      std::span<std::uint8_t> codes, std::span<Rgb565> literals, CodeRowGate* gate = nullptr,
                      const ReuseSettings& settings = {});

// The weights (width x height pixels, `pixels` of them) of a frame from
// the links of the chain's frames after it, in order (at least one):
// reuse_weights' weights for that window. `future` and `earlier` are work
// buffers.
void weights_from_links(std::span<const ReuseLinks* const> after, std::size_t pixels,
                        std::span<std::uint16_t> weights, std::vector<float>& future, std::vector<float>& earlier,
                        const ReuseSettings& settings = {});

}  // namespace qmx
