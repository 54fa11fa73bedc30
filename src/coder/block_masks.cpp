#include "coder/block_masks.h"

#include <algorithm>
#include <cstring>

#include "coder/pixel_match.h"
#include "common/vector_level.h"

namespace qmx {
namespace {

// The codes the pass tests: where each one's neighbour lies from the pixel
// and which bit it sets.
struct CodeLane {
  const Rgb565* source;
  std::uint16_t bit;
};

struct CodeLanes {
  std::array<CodeLane, kCodeCount> lanes{};
  int count = 0;
};

CodeLanes code_lanes(const BlockPass& p) {
  CodeLanes out;
  const bool left = p.tolerance == 0;
  for (int code = 1; code < kCodeCount; ++code) {
    const PredictorEntry& e = kPredictorTable[code];
    if (e.from_previous && p.prev == nullptr) continue;
    if (copies_from_own_row(e) && !left) continue;
    const std::ptrdiff_t offset = e.dx + static_cast<std::ptrdiff_t>(e.dy) * p.width;
    out.lanes[static_cast<std::size_t>(out.count++)] = {(e.from_previous ? p.prev : p.work) + offset,
                                                        static_cast<std::uint16_t>(1u << kSearchRank[code])};
  }
  return out;
}

void fit_masks_scalar(const CodeLanes& codes, const BlockPass& p, std::size_t first, std::size_t count,
                      std::uint16_t* masks) {
  for (std::size_t i = first; i < first + count; ++i) {
    unsigned mask = 0;
    for (int c = 0; c < codes.count; ++c)
      if (within_tolerance(codes.lanes[static_cast<std::size_t>(c)].source[i], p.work[i], p.tolerance))
        mask |= codes.lanes[static_cast<std::size_t>(c)].bit;
    masks[i] = static_cast<std::uint16_t>(mask);
  }
}

#if QMX_X86_VECTORS

// kLanes pixels at a time in the compiler's vector types, which each
// instruction set below builds to its own widest registers.
template <int kLanes>
struct Lanes {
  typedef std::uint16_t Vector __attribute__((vector_size(2 * kLanes)));
};

template <int kLanes>
[[gnu::always_inline]] inline void fit_masks_vector(const BlockPass& p, std::size_t count, std::uint16_t* masks) {
  using V = typename Lanes<kLanes>::Vector;
  const CodeLanes codes = code_lanes(p);
  // Loads fill a vector in place: passing vectors by value in and out of a
  // call would change with the instruction set.
  const auto load = [](V& v, const Rgb565* at) { std::memcpy(&v, at, sizeof v); };
  // A component of u fits v's when u - (v - t) is at most 2t, unsigned.
  const std::uint16_t t = static_cast<std::uint16_t>(capped_tolerance(p.tolerance));
  // Every operand a whole vector: a scalar one can make the compiler split
  // the operation into lanes.
  const V twice = V{} + static_cast<std::uint16_t>(2 * t);
  const V green_mask = V{} + std::uint16_t{0x3F};
  const V blue_mask = V{} + std::uint16_t{0x1F};
  const auto block = [&](std::size_t i) {
    V v;
    load(v, p.work + i);
    V mask = {};
    V u;
    if (t == 0) {
      for (int c = 0; c < codes.count; ++c) {
        const CodeLane& code = codes.lanes[static_cast<std::size_t>(c)];
        load(u, code.source + i);
        mask |= (V)(u == v) & code.bit;
      }
    } else {
      const V red = (v >> 11) - t;
      const V green = ((v >> 5) & green_mask) - t;
      const V blue = (v & blue_mask) - t;
      for (int c = 0; c < codes.count; ++c) {
        const CodeLane& code = codes.lanes[static_cast<std::size_t>(c)];
        load(u, code.source + i);
        const V fits = (V)((u >> 11) - red <= twice) & (V)(((u >> 5) & green_mask) - green <= twice) &
                       (V)((u & blue_mask) - blue <= twice);
        mask |= fits & code.bit;
      }
    }
    std::memcpy(masks + i, &mask, sizeof mask);
  };
  if (count < static_cast<std::size_t>(kLanes)) {
    fit_masks_scalar(codes, p, 0, count, masks);
    return;
  }
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) block(i);
  // The last block overlaps the one before: the sets do not change.
  if (i < count) block(count - kLanes);
}

__attribute__((flatten)) void fit_masks_sse2(const BlockPass& p, std::size_t count, std::uint16_t* masks) {
  fit_masks_vector<8>(p, count, masks);
}
__attribute__((target("avx2"), flatten)) void fit_masks_avx2(const BlockPass& p, std::size_t count, std::uint16_t* masks) {
  fit_masks_vector<16>(p, count, masks);
}
__attribute__((target("avx512f,avx512bw"), flatten)) void fit_masks_avx512(const BlockPass& p, std::size_t count,
                                                                 std::uint16_t* masks) {
  fit_masks_vector<32>(p, count, masks);
}

#endif

void fit_masks_plain(const BlockPass& p, std::size_t count, std::uint16_t* masks) {
  fit_masks_scalar(code_lanes(p), p, 0, count, masks);
}

}  // namespace

void block_fit_masks(const BlockPass& pass, std::size_t count, std::uint16_t* masks) {
#if QMX_X86_VECTORS
  if (can_use(VectorLevel::avx512)) return fit_masks_avx512(pass, count, masks);
  if (can_use(VectorLevel::avx2)) return fit_masks_avx2(pass, count, masks);
  if (can_use(VectorLevel::sse2)) return fit_masks_sse2(pass, count, masks);
#endif
  fit_masks_plain(pass, count, masks);
}

}  // namespace qmx
