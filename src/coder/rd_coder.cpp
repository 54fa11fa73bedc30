// The rate-distortion coder. Each row is coded by a trellis: one state per
// code of the run that is open at the pixel (the fifteen copy codes, and
// the literal with two candidate values), each state keeping the
// cheapest way to reach it, the length of its open run and the last two
// values it rebuilt, so that codes 14 and 15 copy what the player will.
// The row's cheapest end state is followed back to give its codes; then
// every literal takes the value closest to all the pixels that copy it.
//
// The cost of a path is 16 x squared error + 16 x lambda x bytes:
//   a run byte for every new run (the run-length section), or none (the
//   packed section, whose size does not depend on the codes);
//   two bytes for every literal.
// Both section forms are costed where either could win; the cheaper is kept.
#include "coder/rd_coder.h"

#include <algorithm>
#include <bit>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "coder/pixel_match.h"
#include "common/vector_level.h"
#include "coder/lambda_range.h"
#include "stream/payload.h"
#include "stream/stream_format.h"

#if QMX_X86_VECTORS
#include <immintrin.h>
#endif

namespace qmx {
namespace {

// States: 0..14 are codes 1..15, 15 and 16 the literal with its two
// candidate values (the nearest level, and the value that suits the next
// pixel as well, so that it can copy it). A value for more pixels was
// measured too: a run of copies keeps only its cheapest start, and the
// two-pixel value always is, so it was never chosen.
constexpr int kCopyStates = 15;
constexpr int kLiteralCandidates = 2;
constexpr int kStateCount = kCopyStates + kLiteralCandidates;
constexpr int kState14 = 13;
constexpr int kState15 = 14;
constexpr int kFirstLiteralState = kCopyStates;
constexpr int kFixedCopyCodes = 13;  // codes 1..13: their neighbour is final before the row
constexpr std::uint8_t kNoState = 0xFF;

constexpr int code_of_state(int state) { return state < kCopyStates ? state + 1 : kLiteralCode; }

// The error of a value that lies further than the cap from the source's
// truncated level: weighted, it makes any cost unreachable.
constexpr std::uint32_t kInvalid = 1u << 24;
// Costs are kept relative to the cheapest state of the pixel before, in
// 32 bits: a state's cost is at most a run byte, a literal and one
// pixel's weighted error above that, below kUnreachable; anything at or
// above it is unreachable.
constexpr std::int32_t kUnreachable = 1 << 28;
constexpr std::int64_t kLargestPixelError = 3 * 255 * 255;
static_assert(3 * 16 * static_cast<std::int64_t>(kMaxLambda) + kRdMaxWeight * kLargestPixelError < kUnreachable &&
                  2 * std::int64_t{kUnreachable} + 16 * static_cast<std::int64_t>(kMaxLambda) <
                      std::numeric_limits<std::int32_t>::max(),
              "a reachable state's cost stays below kUnreachable, and an unreachable one's sums fit 32 bits");
// A pixel's squared error is priced at its weight (kRdWeightOne when the
// frame has none), a byte at byte_price_at(lambda), at least 1: then among
// codings of the same error the fewer bytes still win.
static_assert(kRdWeightOne == kPriceSteps, "a byte's price and the error are weighed in the same units");


}  // namespace

struct RdWork::Buffers {
  // One row's work.
  // Each pixel's literal candidates and their errors, for the whole frame
  // (they do not depend on lambda).
  std::array<std::vector<Rgb565>, kLiteralCandidates> candidate;
  std::array<std::vector<std::uint32_t>, kLiteralCandidates> candidate_error;
  std::array<std::array<std::uint8_t, kStateCount>, kMaxWidth> from{};  // each state's predecessor
  std::array<std::uint8_t, kMaxWidth> chosen{};
  std::array<std::int16_t, kMaxWidth> root{};
  std::array<LiteralShare, kMaxWidth> row_shares{};  // the pixels of each literal of the row

  // One frame's codes and literals, and the codings of the two section
  // forms.
  std::vector<std::uint8_t> codes = std::vector<std::uint8_t>(kMaxPixels);
  std::vector<Rgb565> literals = std::vector<Rgb565>(kMaxPixels);
  struct Trial {
    std::vector<Rgb565> rebuilt = std::vector<Rgb565>(kMaxPixels);
    std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(kPayloadCapacity);
    RdFrameResult result;
    std::uint64_t weighted_error = 0;  // the error as the costs weigh it
  };
  std::array<Trial, 2> trials;  // the run-length and the packed section's codings
  // The whole frame's literal refit as the rows are coded: each pixel's
  // literal (-1: none), each literal's pixels so far and the last row that
  // shows it, each row's first literal, and the literals settled by reach
  // (those below the index), whose values `literals` holds.
  std::vector<std::int32_t> frame_root = std::vector<std::int32_t>(kMaxPixels);
  // The shares and last rows of the literals from `first_open_literal`
  // on: those settled by reach are dropped from the front as the rows
  // go, so that only about kRefitReach rows' literals are held.
  std::vector<LiteralShare> open_shares;
  std::vector<std::int32_t> open_last_rows;
  std::int32_t first_open_literal = 0;
  LiteralShare& share(std::int32_t k) { return open_shares[static_cast<std::size_t>(k - first_open_literal)]; }
  std::int32_t& last_row(std::int32_t k) { return open_last_rows[static_cast<std::size_t>(k - first_open_literal)]; }
  std::array<std::int32_t, kMaxHeight> row_first_literal{};
  std::int32_t settled_literals = 0;
  std::vector<Rgb565> gate_row = std::vector<Rgb565>(kMaxWidth);  // a row handed over
  // The caller's weights, each within [1, kRdMaxWeight], or
  // kRdWeightOne for every pixel where the caller gave none.
  std::vector<std::uint16_t> weights = std::vector<std::uint16_t>(kMaxPixels);
  std::size_t ones_in_weights = 0;  // leading weights left at kRdWeightOne by a call without any
  // Which rows have their literal candidates: a row whose coding is found
  // in the row cache needs none. The candidates depend on the sources,
  // the targets and the cap alone, so they are kept from the call before
  // when those repeat (the codings of one frame at other lambdas).
  std::array<bool, kMaxHeight> candidates_ready{};

  // Rows coded before, by everything their trellis reads: a row whose
  // inputs repeat an earlier row's (a still background, a letterbox bar,
  // a flat area row after row) takes that row's codes, literals and
  // pixels instead of being coded again. Direct-mapped by a hash of the
  // inputs; a hit compares the inputs whole, so a reused row is exactly
  // the row the trellis would give.
  struct RowEntry {
    std::uint64_t hash = 0;
    std::vector<std::uint8_t> inputs;  // empty: never filled
    std::vector<std::uint8_t> codes;
    std::vector<Rgb565> literals;
    std::vector<Rgb565> rebuilt;
    std::uint8_t end_state = 0;
    std::uint8_t end_length = 0;
  };
  // About one frame's rows: an entry holds ~7 KB, in every thread's
  // work, and twice as many saved no measurable coding.
  static constexpr std::size_t kRowEntries = 256;
  std::vector<RowEntry> row_cache = std::vector<RowEntry>(kRowEntries);
  std::vector<std::uint8_t> row_inputs;  // the row being coded
  // The sources of the call before, for a cheap first test: only a row
  // whose source repeats the row above or the same row of the call before
  // is looked up in the cache (or put in it).
  std::vector<Rgb888> last_source = std::vector<Rgb888>(kMaxPixels);
  int last_width = 0;
  int last_height = 0;
  // The targets and cap of the call before (its targets only where it
  // had its own, apart from the sources).
  std::vector<Rgb888> last_target;  // grown on the first call with targets
  bool last_own_targets = true;
  int last_cap = -1;
  bool reuse_rows = true;                // RdWork's, for this call
  std::uint64_t rows_reused = 0;         // in this call
};

RdWork::RdWork() : buffers(std::make_unique<Buffers>()) {
  for (std::size_t k = 0; k < kLiteralCandidates; ++k) {
    buffers->candidate[k].resize(kMaxPixels);
    buffers->candidate_error[k].resize(kMaxPixels);
  }
}
RdWork::~RdWork() = default;

namespace {

using Buffers = RdWork::Buffers;

struct FrameView {
  const Rgb565* previous;  // null: none
  const Rgb888* source;
  // Each pixel's weight, kRdWeightOne's where the caller gave none: the
  // per-pixel loops read it without a test, and a frame of ones codes and
  // measures as one without weights.
  const std::uint16_t* pixel_weight;
  Rgb565* rebuilt;
  int width;
  int height;
  int cap;
  // The whole frame's literal refit after the rows (the per-frame PSNR
  // search measures its passes without it).
  bool refit_frame = true;
  // What each pixel's error is measured against (the cap stays on its
  // source): the source itself, or the caller's targets.
  const Rgb888* target = nullptr;
};

// Byte prices of one coding pass, in cost units.
struct Prices {
  std::int64_t run;      // a new run byte (0 for the packed section)
  std::int64_t literal;  // the two bytes of a literal
};

// The run that is open where a row starts: the state that ended the row
// above and its length.
struct OpenRun {
  std::uint8_t state = kNoState;
  std::uint8_t length = 0;
};

// One pixel as the error test needs it: the 8-bit components its error is
// measured against and its source's truncated levels.
struct SourcePixel {
  std::int32_t red, green, blue;
  std::int32_t red_level, green_level, blue_level;
};

// The error test of a pixel whose error is measured against `t` and whose
// cap lies around source `s`.
SourcePixel source_pixel(Rgb888 s, Rgb888 t) {
  const Components level = source_level(s);
  return {t.red, t.green, t.blue, level.red, level.green, level.blue};
}

// The squared error of showing `u` for `s`, or kInvalid when a component
// lies more than `cap` levels from the source's truncated level. Plain
// arithmetic, so that loops over many values vectorise.
inline std::int32_t error_of(std::int32_t u, const SourcePixel& s, std::int32_t cap) {
  const std::int32_t r = u >> 11;
  const std::int32_t g = (u >> 5) & 0x3F;
  const std::int32_t b = u & 0x1F;
  const std::int32_t dr = widen5(r) - s.red;
  const std::int32_t dg = widen6(g) - s.green;
  const std::int32_t db = widen5(b) - s.blue;
  const std::int32_t fr = r - s.red_level;
  const std::int32_t fg = g - s.green_level;
  const std::int32_t fb = b - s.blue_level;
  const bool within = (fr <= cap) & (fr >= -cap) & (fg <= cap) & (fg >= -cap) & (fb <= cap) & (fb >= -cap);
  return within ? dr * dr + dg * dg + db * db : static_cast<std::int32_t>(kInvalid);
}

// The cost of `error` at `weight`: unreachable for a value outside the
// cap, so that the sums below stay far from overflow.
inline std::int32_t weighted(std::int32_t error, std::int32_t weight) {
  return error >= static_cast<std::int32_t>(kInvalid) ? kUnreachable : error * weight;
}

inline std::int32_t weight_at(const FrameView& f, std::size_t at) {
  return f.pixel_weight[at];
}

// The literal candidates of pixels [x, end) of row y, one at a time: the
// level nearest the mean of this pixel, and of this pixel and the next (as
// many as the row has), within this pixel's cap.
void prepare_candidates_plain(const FrameView& f, int y, int x, int end, Buffers& b) {
  const int w = f.width;
  const std::size_t row_at = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
  const Rgb888* const source = f.source + row_at;
  const Rgb888* const target = f.target + row_at;
  for (; x < end; ++x) {
    const CapBox box = cap_box(source_level(source[x]), f.cap);
    const SourcePixel pixel = source_pixel(source[x], target[x]);
    // This pixel's target, and the rounded mean of this pixel's and the
    // next one's (this pixel's alone at the row's end).
    const Rgb888 next = target[std::min(x + 1, w - 1)];
    const int own[3] = {target[x].red, target[x].green, target[x].blue};
    const int after[3] = {next.red, next.green, next.blue};
    const std::size_t at = row_at + static_cast<std::size_t>(x);
    for (std::size_t k = 0; k < kLiteralCandidates; ++k) {
      int level[3];
      for (std::size_t c = 0; c < 3; ++c) {
        const int mean = k == 0 || x + 1 >= w ? own[c] : (own[c] + after[c] + 1) >> 1;
        level[c] = std::clamp(nearest_level(mean, static_cast<int>(c)), box.low[c], box.high[c]);
      }
      const Rgb565 value = compose_levels(level);
      b.candidate[k][at] = value;
      b.candidate_error[k][at] = static_cast<std::uint32_t>(error_of(value, pixel, f.cap));
    }
  }
}

constexpr int kPaddedStates = 24;  // whole vectors of 8

struct States {
  alignas(32) std::array<std::int32_t, kPaddedStates> cost;
  alignas(32) std::array<std::int32_t, kPaddedStates> run;
  alignas(32) std::array<std::int32_t, kPaddedStates> last;    // the value the state's path gave this pixel
  alignas(32) std::array<std::int32_t, kPaddedStates> before;  // and the pixel before it
};

struct Choice {
  std::int32_t cost;
  int state;
};

// The cheapest of `cost[0 .. count)`, the first on a tie.
inline Choice cheapest(const std::int32_t* cost, int count) {
  Choice best{cost[0], 0};
  for (int s = 1; s < count; ++s) {
    const bool cheaper = cost[s] < best.cost;
    best.cost = cheaper ? cost[s] : best.cost;
    best.state = cheaper ? s : best.state;
  }
  return best;
}

// Where each fixed code's neighbours lie along row y, and the columns
// where they lie inside the frame; codes without a neighbour row read a
// row of zeros and are never taken.
struct RowNeighbours {
  std::array<const Rgb565*, kFixedCopyCodes> at{};
  std::array<int, kFixedCopyCodes> first_column{};
  std::array<int, kFixedCopyCodes> end_column{};
};

RowNeighbours row_neighbours(const FrameView& f, int y) {
  static constexpr std::array<Rgb565, kMaxWidth + 4> kNoRow{};
  RowNeighbours out;
  const int w = f.width;
  for (int code = 1; code <= kFixedCopyCodes; ++code) {
    const std::size_t s = static_cast<std::size_t>(code - 1);
    const PredictorEntry& e = kPredictorTable[static_cast<std::size_t>(code)];
    const Rgb565* const frame = e.from_previous ? f.previous : f.rebuilt;
    const int row = y + e.dy;
    if (frame == nullptr || row < 0 || row >= f.height) {
      out.at[s] = kNoRow.data() + 2;
    } else {
      out.at[s] = frame + static_cast<std::ptrdiff_t>(row) * w + e.dx;
      out.first_column[s] = std::max(0, -e.dx);
      out.end_column[s] = std::min(w, w - e.dx);
    }
  }
  return out;
}

// The fixed codes' values at column x, -1 where a code has no neighbour.
inline void fixed_values(const RowNeighbours& nb, int x, std::int32_t* value) {
  for (std::size_t s = 0; s < kFixedCopyCodes; ++s)
    value[s] = x >= nb.first_column[s] && x < nb.end_column[s] ? nb.at[s][x] : -1;
}

// The states before a row's first pixel: all unreachable but the one whose
// run is open (none on the frame's first row), at cost 0.
inline std::array<States, 2> start_states(OpenRun open) {
  std::array<States, 2> states{};
  for (States& s : states) s.cost.fill(kUnreachable);
  if (open.state != kNoState) {
    states[0].cost[open.state] = 0;
    states[0].run[open.state] = open.length;
  }
  return states;
}

// One state's values at the next pixel.
struct StateValues {
  std::int32_t cost, run, last, before;
};

// The literal's states at pixel `at` (index into the frame): its run goes
// on from the cheapest literal state whose run has room, else a new run
// starts after the cheapest state (cost 0, `enter_from`, whose value was
// `best_last`). Returns the states' predecessor.
inline std::uint8_t literal_states(const States& cur, std::int32_t run_price, std::int32_t literal_price,
                                   std::uint8_t enter_from, std::int32_t best_last, const Buffers& b, std::size_t at,
                                   std::int32_t weight, std::array<StateValues, kLiteralCandidates>& out) {
  std::int32_t stay = kUnreachable;
  int p = -1;
  for (std::size_t s = kFirstLiteralState; s < kStateCount; ++s) {
    const bool better = cur.run[s] < static_cast<std::int32_t>(kLongestRun) && cur.cost[s] < stay;
    stay = better ? cur.cost[s] : stay;
    p = better ? static_cast<int>(s) : p;
  }
  const bool stays = stay <= run_price;
  const std::int32_t run = stays ? cur.run[static_cast<std::size_t>(p)] + 1 : 1;
  const std::int32_t base = (stays ? stay : run_price) + literal_price;
  const std::int32_t before = stays ? cur.last[static_cast<std::size_t>(p)] : best_last;
  for (std::size_t k = 0; k < kLiteralCandidates; ++k)
    out[k] = {base + weighted(static_cast<std::int32_t>(b.candidate_error[k][at]), weight), run, b.candidate[k][at],
              before};
  return stays ? static_cast<std::uint8_t>(p) : enter_from;
}

// Code 14 entered after the cheapest state `best` (none: -1), whose cost
// is 0: a run byte and `error`, that of the value two pixels back.
inline Choice enter_two_back(const States& cur, int best, std::int32_t run_price, std::int32_t error,
                             std::int32_t weight) {
  if (best < 0) return {kUnreachable, 0};
  const std::size_t b = static_cast<std::size_t>(best);
  return {error >= static_cast<std::int32_t>(kInvalid) ? kUnreachable : cur.cost[b] + run_price + error * weight,
          best};
}

// The trellis over row y: every pixel's states and their predecessors
// (in b.from). Returns the cheapest end state and its open run.
OpenRun trellis_plain(const FrameView& f, int y, const Prices& prices, OpenRun open, const RowNeighbours& nb,
                      Buffers& b) {
  const int w = f.width;
  const std::size_t row_at = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
  const Rgb888* const source = f.source + row_at;
  const Rgb888* const target = f.target + row_at;
  const std::int32_t cap = f.cap;
  const std::int32_t run_price = static_cast<std::int32_t>(prices.run);
  const std::int32_t literal_price = static_cast<std::int32_t>(prices.literal);
  std::array<States, 2> states = start_states(open);
  States* current = &states[0];
  States* next = &states[1];
  int best_state = open.state == kNoState ? -1 : open.state;

  for (int x = 0; x < w; ++x) {
    const std::size_t xi = static_cast<std::size_t>(x);
    std::uint8_t* const from = b.from[xi].data();
    const States& cur = *current;
    States& nxt = *next;
    const SourcePixel pixel = source_pixel(source[x], target[x]);
    const std::int32_t weight = weight_at(f, row_at + xi);
    const std::int32_t enter = run_price;  // a new run after the cheapest state, whose cost is 0
    const std::uint8_t enter_from = best_state < 0 ? kNoState : static_cast<std::uint8_t>(best_state);
    const std::int32_t best_last = best_state < 0 ? 0 : cur.last[static_cast<std::size_t>(best_state)];

    // Codes 1..13: the neighbour's value is fixed.
    alignas(32) std::array<std::int32_t, 16> value{};
    fixed_values(nb, x, value.data());
    for (std::size_t s = 0; s < kFixedCopyCodes; ++s) {
      const std::int32_t error = value[s] < 0 ? static_cast<std::int32_t>(kInvalid) : error_of(value[s], pixel, cap);
      const std::int32_t stay = cur.run[s] < static_cast<std::int32_t>(kLongestRun) ? cur.cost[s] : kUnreachable;
      const bool stays = stay <= enter;
      const std::int32_t cost = (stays ? stay : enter) + weighted(error, weight);
      nxt.cost[s] = error >= static_cast<std::int32_t>(kInvalid) ? kUnreachable : cost;
      nxt.run[s] = stays ? cur.run[s] + 1 : 1;
      from[s] = stays ? static_cast<std::uint8_t>(s) : enter_from;
      nxt.last[s] = value[s];
      nxt.before[s] = stays ? cur.last[s] : best_last;
    }

    // Code 15 copies the path's own last value: entered after any state,
    // or kept. Code 14 copies the second-last: entered after the cheapest
    // state only (after any other it was measured to change nearly
    // nothing), or kept.
    alignas(32) std::array<std::int32_t, kPaddedStates> enter15{};
    for (std::size_t t = 0; t < kStateCount; ++t)
      enter15[t] = cur.cost[t] + run_price + weighted(error_of(cur.last[t], pixel, cap), weight);
    const Choice entered15 = cheapest(enter15.data(), kStateCount);
    const std::int32_t kept15 = enter15[kState15] - run_price;
    const Choice entered14 = enter_two_back(
        cur, best_state, run_price, best_state < 0 ? 0 : error_of(cur.before[static_cast<std::size_t>(best_state)], pixel, cap),
        weight);
    const std::int32_t kept14 = cur.cost[kState14] + weighted(error_of(cur.before[kState14], pixel, cap), weight);
    const auto copy_left = [&](std::size_t s, Choice choice, std::int32_t kept, bool allowed) {
      std::int32_t run = 1;
      // Keeping the open run costs no byte.
      if (cur.run[s] < static_cast<std::int32_t>(kLongestRun) && kept <= choice.cost) {
        choice = {kept, static_cast<int>(s)};
        run = cur.run[s] + 1;
      }
      const bool reachable = allowed && choice.cost < kUnreachable;
      nxt.cost[s] = reachable ? choice.cost : kUnreachable;
      const std::size_t p = static_cast<std::size_t>(choice.state);
      nxt.run[s] = run;
      from[s] = static_cast<std::uint8_t>(p);
      nxt.last[s] = s == kState15 ? cur.last[p] : cur.before[p];
      nxt.before[s] = cur.last[p];
    };
    copy_left(kState15, entered15, kept15, x >= 1);
    copy_left(kState14, entered14, kept14, x >= 2);

    // The literal.
    {
      std::array<StateValues, kLiteralCandidates> literal;
      const std::uint8_t origin = literal_states(cur, run_price, literal_price, enter_from, best_last, b,
                                                 row_at + xi, weight, literal);
      for (std::size_t k = 0; k < kLiteralCandidates; ++k) {
        const std::size_t s = kFirstLiteralState + k;
        nxt.cost[s] = literal[k].cost;
        nxt.run[s] = literal[k].run;
        from[s] = origin;
        nxt.last[s] = literal[k].last;
        nxt.before[s] = literal[k].before;
      }
    }

    const Choice best = cheapest(nxt.cost.data(), kStateCount);
    best_state = best.state;
    for (std::size_t s = 0; s < kStateCount; ++s)
      nxt.cost[s] = nxt.cost[s] >= kUnreachable ? kUnreachable : nxt.cost[s] - best.cost;
    std::swap(current, next);
  }

  return {static_cast<std::uint8_t>(best_state),
          static_cast<std::uint8_t>(current->run[static_cast<std::size_t>(best_state)])};
}

#if QMX_X86_VECTORS

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load8(const std::int32_t* at) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(at));
}
[[gnu::target("avx2"), gnu::always_inline]] inline void store8(std::int32_t* at, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), v);
}

// Four pixels from `at` in the low half.
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i load4(const Rgb565* at) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
}

// The fixed codes come in rows of three side by side (dx -1, 0, +1), codes
// 1..3, 4..6, 7..9 and 11..13, and code 10 alone: the vector trellis reads
// each row of three with one load.
constexpr bool fixed_codes_in_rows_of_three() {
  for (const int first : {1, 4, 7, 11}) {
    const PredictorEntry& e0 = kPredictorTable[static_cast<std::size_t>(first)];
    for (int k = 0; k < 3; ++k) {
      const PredictorEntry& e = kPredictorTable[static_cast<std::size_t>(first + k)];
      if (e.dx != k - 1 || e.dy != e0.dy || e.from_previous != e0.from_previous) return false;
    }
  }
  return kFixedCopyCodes == 13;
}
static_assert(fixed_codes_in_rows_of_three());

// The first of the cheapest among 16 lanes, and its cost.
[[gnu::target("avx2"), gnu::always_inline]] inline Choice cheapest16(__m256i a, __m256i b) {
  __m256i m = _mm256_min_epi32(a, b);
  m = _mm256_min_epi32(m, _mm256_permute2x128_si256(m, m, 1));
  m = _mm256_min_epi32(m, _mm256_shuffle_epi32(m, 0x4E));
  m = _mm256_min_epi32(m, _mm256_shuffle_epi32(m, 0xB1));
  const unsigned hits =
      static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(a, m)))) |
      static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(b, m)))) << 8;
  return Choice{_mm256_cvtsi256_si32(m), std::countr_zero(hits)};
}

// A source pixel for the error of eight values at once, each lane alike
// (or eight pixels, one a lane): the components the error is measured
// against, the lowest level the cap allows of each (below zero too), and
// the width of the cap's range.
struct SourceLanes {
  __m256i red, green, blue, red_low, green_low, blue_low, span;
};

// The squared errors of eight values, and which of them lie within the
// cap (all ones); a lane outside holds no error of use.
struct Errors8 {
  __m256i error, within;
};

[[gnu::target("avx2"), gnu::always_inline]] inline Errors8 errors_within8(__m256i u, const SourceLanes& s) {
  const __m256i mask5 = _mm256_set1_epi32(0x1F);
  const __m256i mask6 = _mm256_set1_epi32(0x3F);
  const __m256i r = _mm256_srli_epi32(u, 11);
  const __m256i g = _mm256_and_si256(_mm256_srli_epi32(u, 5), mask6);
  const __m256i b = _mm256_and_si256(u, mask5);
  const __m256i dr = _mm256_sub_epi32(_mm256_or_si256(_mm256_slli_epi32(r, 3), _mm256_srli_epi32(r, 2)), s.red);
  const __m256i dg = _mm256_sub_epi32(_mm256_or_si256(_mm256_slli_epi32(g, 2), _mm256_srli_epi32(g, 4)), s.green);
  const __m256i db = _mm256_sub_epi32(_mm256_or_si256(_mm256_slli_epi32(b, 3), _mm256_srli_epi32(b, 2)), s.blue);
  // Each difference fits 16 bits: red and green share a lane's two halves,
  // so that one multiply-add squares and adds them.
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i red_green = _mm256_or_si256(_mm256_and_si256(dr, low16), _mm256_slli_epi32(dg, 16));
  const __m256i blue_only = _mm256_and_si256(db, low16);
  const __m256i e = _mm256_add_epi32(_mm256_madd_epi16(red_green, red_green), _mm256_madd_epi16(blue_only, blue_only));
  // Within the cap where every component's distance above the lowest
  // level allowed, taken unsigned (a level below it wraps round to a
  // large one), is at most the span.
  const __m256i farthest = _mm256_max_epu32(
      _mm256_max_epu32(_mm256_sub_epi32(r, s.red_low), _mm256_sub_epi32(g, s.green_low)), _mm256_sub_epi32(b, s.blue_low));
  return {e, _mm256_cmpeq_epi32(_mm256_min_epu32(farthest, s.span), farthest)};
}

// error_of for eight values.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i error_of8(__m256i u, const SourceLanes& s) {
  const Errors8 e = errors_within8(u, s);
  return _mm256_blendv_epi8(_mm256_set1_epi32(static_cast<std::int32_t>(kInvalid)), e.error, e.within);
}

// One source pixel broadcast to sixteen 16-bit lanes, as SourceLanes.
struct SourceLanes16 {
  __m256i red, green, blue, red_low, green_low, blue_low, span;
};

// What SourceLanes16 holds of each pixel of a row, one 16-bit plane a
// lane: the target's red, green and blue, and the lowest red, green and
// blue levels the cap allows around the source.
struct RowLanes {
  alignas(32) std::array<std::array<std::int16_t, kMaxWidth>, 6> plane;
};

// Byte shuffles that take one component of eight pixels (24 bytes) into
// 16-bit lanes: `first` from bytes 0..15 into lanes 0..4, `after` from
// bytes 8..23 into lanes 5..7.
struct ComponentPicks {
  __m128i first[3], after[3];
};

[[gnu::target("avx2"), gnu::always_inline]] inline void components8(const Rgb888* at, const ComponentPicks& pick,
                                                                    __m128i* component) {
  const auto* const bytes = reinterpret_cast<const std::uint8_t*>(at);
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 8));
  for (std::size_t c = 0; c < 3; ++c)
    component[c] = _mm_or_si128(_mm_shuffle_epi8(first, pick.first[c]), _mm_shuffle_epi8(after, pick.after[c]));
}

// Row y's lanes, eight pixels at a time where whole eights go.
[[gnu::target("avx2")]] void row_lanes(const FrameView& f, int y, RowLanes& out) {
  static_assert(sizeof(Rgb888) == 3);
  const int w = f.width;
  const std::size_t row_at = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
  const Rgb888* const source = f.source + row_at;
  const Rgb888* const target = f.target + row_at;
  ComponentPicks pick;
  for (int c = 0; c < 3; ++c) {
    alignas(16) std::array<std::int8_t, 16> first;
    alignas(16) std::array<std::int8_t, 16> after;
    first.fill(-1);
    after.fill(-1);
    for (int k = 0; k < 8; ++k) {
      const int at = 3 * k + c;
      if (k < 5) first[static_cast<std::size_t>(2 * k)] = static_cast<std::int8_t>(at);
      else after[static_cast<std::size_t>(2 * k)] = static_cast<std::int8_t>(at - 8);
    }
    pick.first[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(first.data()));
    pick.after[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(after.data()));
  }
  const __m128i cap = _mm_set1_epi16(static_cast<std::int16_t>(f.cap));
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    __m128i own[3];
    __m128i shown[3];
    components8(source + x, pick, own);
    if (target == source) {
      std::copy(own, own + 3, shown);
    } else {
      components8(target + x, pick, shown);
    }
    const __m128i low[3] = {_mm_sub_epi16(_mm_srli_epi16(own[0], 3), cap), _mm_sub_epi16(_mm_srli_epi16(own[1], 2), cap),
                            _mm_sub_epi16(_mm_srli_epi16(own[2], 3), cap)};
    for (std::size_t c = 0; c < 3; ++c) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.plane[c].data() + x), shown[c]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.plane[c + 3].data() + x), low[c]);
    }
  }
  for (; x < w; ++x) {
    const SourcePixel p = source_pixel(source[x], target[x]);
    const std::size_t xi = static_cast<std::size_t>(x);
    const std::int32_t lane[6] = {p.red, p.green, p.blue, p.red_level - f.cap, p.green_level - f.cap,
                                  p.blue_level - f.cap};
    for (std::size_t c = 0; c < 6; ++c) out.plane[c][xi] = static_cast<std::int16_t>(lane[c]);
  }
}

[[gnu::target("avx2"), gnu::always_inline]] inline SourceLanes16 source_lanes16(const RowLanes& row, std::size_t x,
                                                                                __m256i span) {
  return {_mm256_set1_epi16(row.plane[0][x]), _mm256_set1_epi16(row.plane[1][x]), _mm256_set1_epi16(row.plane[2][x]),
          _mm256_set1_epi16(row.plane[3][x]), _mm256_set1_epi16(row.plane[4][x]), _mm256_set1_epi16(row.plane[5][x]),
          span};
}

// errors_within8 for sixteen values at once, the values given in two
// vectors of eight (each a 16-bit value, or below zero: a code without a
// neighbour, outside the cap).
// The components' differences fit 16 bits, so they are worked out in
// sixteen lanes, and only the sums of squares take 32.
struct Errors16 {
  Errors8 low, high;  // of `low`'s lanes and of `high`'s
};

[[gnu::target("avx2"), gnu::always_inline]] inline Errors16 errors_within16(__m256i low, __m256i high,
                                                                            const SourceLanes16& s) {
  // Packed, the lanes run 0..3, 8..11 in the first half and 4..7, 12..15
  // in the second, so that unpacking them again gives 0..7 and 8..15.
  const __m256i u = _mm256_packus_epi32(low, high);  // below zero: 0, then marked absent
  const __m256i absent = _mm256_packs_epi32(_mm256_srai_epi32(low, 31), _mm256_srai_epi32(high, 31));
  const __m256i r = _mm256_srli_epi16(u, 11);
  const __m256i g = _mm256_and_si256(_mm256_srli_epi16(u, 5), _mm256_set1_epi16(0x3F));
  const __m256i b = _mm256_and_si256(u, _mm256_set1_epi16(0x1F));
  const __m256i dr = _mm256_sub_epi16(_mm256_or_si256(_mm256_slli_epi16(r, 3), _mm256_srli_epi16(r, 2)), s.red);
  const __m256i dg = _mm256_sub_epi16(_mm256_or_si256(_mm256_slli_epi16(g, 2), _mm256_srli_epi16(g, 4)), s.green);
  const __m256i db = _mm256_sub_epi16(_mm256_or_si256(_mm256_slli_epi16(b, 3), _mm256_srli_epi16(b, 2)), s.blue);
  const __m256i farthest = _mm256_max_epu16(
      _mm256_max_epu16(_mm256_sub_epi16(r, s.red_low), _mm256_sub_epi16(g, s.green_low)), _mm256_sub_epi16(b, s.blue_low));
  const __m256i within =
      _mm256_andnot_si256(absent, _mm256_cmpeq_epi16(_mm256_min_epu16(farthest, s.span), farthest));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i red_green_low = _mm256_unpacklo_epi16(dr, dg);
  const __m256i red_green_high = _mm256_unpackhi_epi16(dr, dg);
  const __m256i blue_low = _mm256_unpacklo_epi16(db, zero);
  const __m256i blue_high = _mm256_unpackhi_epi16(db, zero);
  return {{_mm256_add_epi32(_mm256_madd_epi16(red_green_low, red_green_low), _mm256_madd_epi16(blue_low, blue_low)),
           _mm256_unpacklo_epi16(within, within)},
          {_mm256_add_epi32(_mm256_madd_epi16(red_green_high, red_green_high), _mm256_madd_epi16(blue_high, blue_high)),
           _mm256_unpackhi_epi16(within, within)}};
}

// weighted() of the errors within the cap, kUnreachable elsewhere.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i weighted_within8(const Errors8& e, __m256i weight) {
  return _mm256_blendv_epi8(_mm256_set1_epi32(kUnreachable), _mm256_mullo_epi32(e.error, weight), e.within);
}

// `v` with lanes 5, 6 and 7 replaced.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i with_high_lanes(__m256i v, std::int32_t lane5,
                                                                           std::int32_t lane6, std::int32_t lane7) {
  return _mm256_blend_epi32(v, _mm256_setr_epi32(0, 0, 0, 0, 0, lane5, lane6, lane7), 0xE0);
}

// Costs relative to the cheapest, unreachable ones kept so.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i relative_cost(__m256i c, __m256i shift) {
  const __m256i unreachable = _mm256_set1_epi32(kUnreachable);
  return _mm256_blendv_epi8(_mm256_sub_epi32(c, shift), unreachable,
                            _mm256_cmpgt_epi32(c, _mm256_set1_epi32(kUnreachable - 1)));
}

// The level of kBits bits nearest an 8-bit value (the lower one on a
// tie, as nearest_level gives) is (value x (2^kBits - 1) + offset) / 256:
// one multiply in place of a search.
template <int kBits>
constexpr int nearest_level_offset = kBits == 5 ? 131 : 129;

template <int kBits>
constexpr int nearest_level_by_product(int value) {
  return (value * ((1 << kBits) - 1) + nearest_level_offset<kBits>) >> 8;
}

constexpr bool products_give_nearest_levels() {
  for (int value = 0; value < 256; ++value)
    if (nearest_level_by_product<5>(value) != nearest_level(value, 0) ||
        nearest_level_by_product<6>(value) != nearest_level(value, 1))
      return false;
  return true;
}
static_assert(products_give_nearest_levels());

// nearest_level for each lane's 8-bit mean, within [low, high]. The
// products fit the low 16 bits of each lane.
template <int kBits>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i nearest_level8(__m256i mean, __m256i low, __m256i high) {
  const __m256i product = _mm256_mullo_epi16(mean, _mm256_set1_epi32((1 << kBits) - 1));
  const __m256i level = _mm256_srli_epi32(_mm256_add_epi32(product, _mm256_set1_epi32(nearest_level_offset<kBits>)), 8);
  return _mm256_min_epi32(_mm256_max_epi32(level, low), high);
}

// The candidates of a row eight pixels at a time, as far as a pixel is
// left after each eight (the plain code takes the rest).
[[gnu::target("avx2")]] int candidates_avx2(const FrameView& f, int y, Buffers& b) {
  const int w = f.width;
  const std::size_t row_at = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
  const Rgb888* const source = f.source + row_at;
  const Rgb888* const target = f.target + row_at;
  // The targets' components, then the sources' (the same where the
  // targets are the sources).
  alignas(32) std::array<std::array<std::int32_t, kMaxWidth + 8>, 6> plane;
  for (int x = 0; x < w; ++x) {
    plane[0][static_cast<std::size_t>(x)] = target[x].red;
    plane[1][static_cast<std::size_t>(x)] = target[x].green;
    plane[2][static_cast<std::size_t>(x)] = target[x].blue;
  }
  const bool own_targets = target == source;
  for (int x = 0; x < w && !own_targets; ++x) {
    plane[3][static_cast<std::size_t>(x)] = source[x].red;
    plane[4][static_cast<std::size_t>(x)] = source[x].green;
    plane[5][static_cast<std::size_t>(x)] = source[x].blue;
  }
  const __m256i cap = _mm256_set1_epi32(f.cap);
  const __m256i one = _mm256_set1_epi32(1);
  constexpr int kShifts[3] = {3, 2, 3};
  const __m256i tops[3] = {_mm256_set1_epi32(31), _mm256_set1_epi32(63), _mm256_set1_epi32(31)};
  int x = 0;
  for (; x + 8 + 1 <= w; x += 8) {
    __m256i means[kLiteralCandidates][3];  // [candidate][component]
    __m256i low[3];
    __m256i high[3];
    SourceLanes lanes;
    __m256i own[3];
    for (int c = 0; c < 3; ++c) {
      const std::int32_t* const p = plane[static_cast<std::size_t>(c)].data() + x;
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      means[0][c] = v0;
      means[1][c] = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(v0, v1), one), 1);
      const __m256i s0 =
          own_targets ? v0
                      : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane[static_cast<std::size_t>(c) + 3].data() + x));
      const __m256i level = _mm256_srli_epi32(s0, kShifts[c]);
      low[c] = _mm256_max_epi32(_mm256_sub_epi32(level, cap), _mm256_setzero_si256());
      high[c] = _mm256_min_epi32(_mm256_add_epi32(level, cap), tops[c]);
      own[c] = v0;
      (c == 0 ? lanes.red_low : c == 1 ? lanes.green_low : lanes.blue_low) = _mm256_sub_epi32(level, cap);
    }
    lanes.red = own[0];
    lanes.green = own[1];
    lanes.blue = own[2];
    lanes.span = _mm256_add_epi32(cap, cap);
    const std::size_t at = row_at + static_cast<std::size_t>(x);
    for (std::size_t k = 0; k < kLiteralCandidates; ++k) {
      const __m256i r = nearest_level8<5>(means[k][0], low[0], high[0]);
      const __m256i g = nearest_level8<6>(means[k][1], low[1], high[1]);
      const __m256i bl = nearest_level8<5>(means[k][2], low[2], high[2]);
      const __m256i value = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(r, 11), _mm256_slli_epi32(g, 5)), bl);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.candidate_error[k].data() + at), error_of8(value, lanes));
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(value, value), 0xD8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(b.candidate[k].data() + at), _mm256_castsi256_si128(packed));
    }
  }
  return x;
}

// The same trellis with the states in vectors of eight: every cost, run,
// value and predecessor computed as the plain one does, so the two give
// the same codes.
[[gnu::target("avx2")]] OpenRun trellis_avx2(const FrameView& f, int y, const Prices& prices, OpenRun open,
                                              const RowNeighbours& nb, Buffers& b) {
  const int w = f.width;
  const std::size_t row_at = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
  const std::int32_t run_price = static_cast<std::int32_t>(prices.run);
  const std::int32_t literal_price = static_cast<std::int32_t>(prices.literal);
  RowLanes lanes_of_row;
  row_lanes(f, y, lanes_of_row);
  const __m256i unreachable = _mm256_set1_epi32(kUnreachable);
  const __m256i longest = _mm256_set1_epi32(static_cast<std::int32_t>(kLongestRun) - 1);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i enter = _mm256_set1_epi32(run_price);
  const __m256i lanes_low = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i lanes_high = _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i span16 = _mm256_set1_epi16(static_cast<std::int16_t>(2 * f.cap));

  std::array<States, 2> states = start_states(open);
  States* current = &states[0];
  States* next = &states[1];
  int best_state = open.state == kNoState ? -1 : open.state;
  // All ones in the lanes of codes whose neighbour row lies outside the
  // frame (or that have no previous frame), and of the lanes past code 13.
  alignas(32) std::array<std::int32_t, 16> absent{};
  for (std::size_t s = 0; s < 16; ++s)
    absent[s] = s >= kFixedCopyCodes || nb.end_column[s] == 0 ? -1 : 0;
  const __m256i no_row[2] = {load8(absent.data()), load8(absent.data() + 8)};
  // Byte shuffles that pick the fixed codes' values out of two pairs of
  // neighbour rows, four pixels each (-1 gives a zero): codes 1..6 from the
  // previous frame's rows above and level, 7..9 from its row below, 11..13
  // from this frame's row above; code 10 is inserted on its own.
  const __m128i pick_codes_1_to_6 = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
  const __m128i pick_codes_7_8 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3);
  const __m128i pick_codes_9_to_13 = _mm_setr_epi8(4, 5, -1, -1, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1, -1, -1);
  for (int x = 0; x < w; ++x) {
    const std::size_t xi = static_cast<std::size_t>(x);
    std::uint8_t* const from = b.from[xi].data();
    const States& cur = *current;
    States& nxt = *next;
    const SourceLanes16 lanes16 = source_lanes16(lanes_of_row, xi, span16);
    const std::int32_t weight = weight_at(f, row_at + xi);
    const __m256i weight_v = _mm256_set1_epi32(weight);
    const std::uint8_t enter_from = best_state < 0 ? kNoState : static_cast<std::uint8_t>(best_state);
    const std::int32_t best_last = best_state < 0 ? 0 : cur.last[static_cast<std::size_t>(best_state)];
    const __m256i enter_from_v = _mm256_set1_epi32(enter_from);
    const __m256i best_last_v = _mm256_set1_epi32(best_last);

    // Codes 1..13 in lanes 0..12. The values go straight into vectors: a
    // vector load of what scalar stores just wrote would wait for them.
    // Lanes 13..15 carry the three errors that the vectors of code 15 leave
    // out: state 16's last value (for code 15), and the second-last values
    // of the cheapest state and of code 14's own (for code 14); whatever
    // the lanes give states 13..15 is written over below.
    constexpr std::size_t kLast = kStateCount - 1;
    const std::size_t cheapest_state = best_state < 0 ? 0 : static_cast<std::size_t>(best_state);
    const __m256i left_values = _mm256_setr_epi32(0, 0, 0, 0, 0, cur.last[kLast], cur.before[cheapest_state],
                                                  cur.before[kState14]);
    __m256i values[2];
    if (x >= 1 && x + 3 <= w) {
      // Every column lies inside the frame: only the rows decide. Each
      // row of three neighbours comes in one load of four pixels.
      const __m128i up_previous = load4(nb.at[0] + x);
      const __m128i same_previous = load4(nb.at[3] + x);
      const __m128i down_previous = load4(nb.at[6] + x);
      const __m128i up_current = load4(nb.at[10] + x);
      const __m128i first = _mm_unpacklo_epi64(up_previous, same_previous);
      const __m128i second = _mm_unpacklo_epi64(down_previous, up_current);
      const __m128i codes_1_to_8 =
          _mm_or_si128(_mm_shuffle_epi8(first, pick_codes_1_to_6), _mm_shuffle_epi8(second, pick_codes_7_8));
      const __m128i codes_9_to_13 = _mm_insert_epi16(_mm_shuffle_epi8(second, pick_codes_9_to_13), nb.at[9][x], 1);
      values[0] = _mm256_or_si256(_mm256_cvtepu16_epi32(codes_1_to_8), no_row[0]);
      values[1] = _mm256_or_si256(_mm256_cvtepu16_epi32(codes_9_to_13), no_row[1]);
    } else {
      // At the row's ends (four pixels of a row) the columns decide too.
      alignas(32) std::array<std::int32_t, 16> border;
      border.fill(-1);
      fixed_values(nb, x, border.data());
      values[0] = load8(border.data());
      values[1] = load8(border.data() + 8);
    }
    values[1] = _mm256_blend_epi32(values[1], left_values, 0xE0);
    // The runs and values of states 0..12 go straight to the next pixel's
    // states; the costs wait for the cheapest state.
    __m256i cost_out[2];
    __m256i origin[2];
    const Errors16 errors = errors_within16(values[0], values[1], lanes16);
    for (std::size_t h = 0; h < 2; ++h) {
      const __m256i v = values[h];
      const Errors8& e = h == 0 ? errors.low : errors.high;
      const __m256i cost = load8(cur.cost.data() + 8 * h);
      const __m256i run = load8(cur.run.data() + 8 * h);
      const __m256i stay = _mm256_blendv_epi8(cost, unreachable, _mm256_cmpgt_epi32(run, longest));
      const __m256i leaves = _mm256_cmpgt_epi32(stay, enter);
      const __m256i total = _mm256_add_epi32(_mm256_blendv_epi8(stay, enter, leaves), _mm256_mullo_epi32(e.error, weight_v));
      cost_out[h] = _mm256_blendv_epi8(unreachable, total, e.within);
      store8(nxt.run.data() + 8 * h, _mm256_blendv_epi8(_mm256_add_epi32(run, one), one, leaves));
      store8(nxt.last.data() + 8 * h, v);
      store8(nxt.before.data() + 8 * h, _mm256_blendv_epi8(load8(cur.last.data() + 8 * h), best_last_v, leaves));
      origin[h] = _mm256_blendv_epi8(h == 0 ? lanes_low : lanes_high, enter_from_v, leaves);
    }
    const __m256i origin16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(origin[0], origin[1]), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(from),
                     _mm_packus_epi16(_mm256_castsi256_si128(origin16), _mm256_extracti128_si256(origin16, 1)));

    // Codes 15 and 14, one state each: 15 entered after any state (states
    // 0..15 in the vectors, 16 on its own), 14 after the cheapest.
    const Errors16 last_errors = errors_within16(load8(cur.last.data()), load8(cur.last.data() + 8), lanes16);
    const __m256i entered15_low = _mm256_add_epi32(_mm256_add_epi32(load8(cur.cost.data()), enter),
                                                   weighted_within8(last_errors.low, weight_v));
    const __m256i entered15_high = _mm256_add_epi32(_mm256_add_epi32(load8(cur.cost.data() + 8), enter),
                                                    weighted_within8(last_errors.high, weight_v));
    Choice entered15 = cheapest16(entered15_low, entered15_high);
    // The three errors from lanes 13..15.
    // Weighted, kUnreachable outside the cap: no error within it weighs
    // that much.
    const __m256i rest = weighted_within8(errors.high, weight_v);
    {
      const std::int32_t alone = cur.cost[kLast] + run_price + _mm256_extract_epi32(rest, 5);
      if (alone < entered15.cost) entered15 = {alone, static_cast<int>(kLast)};
    }
    // Code 14 entered after the cheapest state, as enter_two_back does.
    Choice entered14{kUnreachable, 0};
    if (best_state >= 0) {
      const std::int32_t two_back = _mm256_extract_epi32(rest, 6);
      entered14 = {two_back >= kUnreachable ? kUnreachable : cur.cost[cheapest_state] + run_price + two_back,
                   best_state};
    }
    StateValues left[2];  // codes 15, 14
    for (std::size_t i = 0; i < 2; ++i) {
      const std::size_t s = i == 0 ? kState15 : kState14;
      Choice choice = i == 0 ? entered15 : entered14;
      // Code 15's state lies in lane 6 of the second vector.
      const std::int32_t kept = i == 0 ? _mm256_extract_epi32(entered15_high, 6) - run_price
                                       : cur.cost[s] + _mm256_extract_epi32(rest, 7);
      std::int32_t run = 1;
      if (cur.run[s] < static_cast<std::int32_t>(kLongestRun) && kept <= choice.cost) {
        choice = {kept, static_cast<int>(s)};
        run = cur.run[s] + 1;
      }
      const bool reachable = (s == kState15 ? x >= 1 : x >= 2) && choice.cost < kUnreachable;
      const std::size_t p = static_cast<std::size_t>(choice.state);
      from[s] = static_cast<std::uint8_t>(p);
      left[i] = {reachable ? choice.cost : kUnreachable, run, s == kState15 ? cur.last[p] : cur.before[p], cur.last[p]};
    }

    // The literal, two states.
    std::array<StateValues, kLiteralCandidates> literal;
    {
      const std::uint8_t origin = literal_states(cur, run_price, literal_price, enter_from, best_last, b,
                                                 row_at + xi, weight, literal);
      for (std::size_t k = 0; k < kLiteralCandidates; ++k) from[kFirstLiteralState + k] = origin;
    }
    // States 13..16, each on its own; the lanes after state 16 keep the
    // unreachable costs they started with. The costs of 13..15 go into the
    // second vector, for the cheapest state.
    const StateValues* const alone[] = {&left[1], &left[0], &literal[0], &literal[1]};
    for (std::size_t k = 0; k < std::size(alone); ++k) {
      const std::size_t s = kState14 + k;
      nxt.run[s] = alone[k]->run;
      nxt.last[s] = alone[k]->last;
      nxt.before[s] = alone[k]->before;
    }
    cost_out[1] = with_high_lanes(cost_out[1], left[1].cost, left[0].cost, literal[0].cost);

    Choice best = cheapest16(cost_out[0], cost_out[1]);
    if (literal[1].cost < best.cost) best = {literal[1].cost, kStateCount - 1};
    best_state = best.state;
    const __m256i shift = _mm256_set1_epi32(best.cost);
    for (std::size_t h = 0; h < 2; ++h) store8(nxt.cost.data() + 8 * h, relative_cost(cost_out[h], shift));
    constexpr std::size_t kLastLiteral = kStateCount - 1;
    nxt.cost[kLastLiteral] = literal[1].cost >= kUnreachable ? kUnreachable : literal[1].cost - best.cost;
    std::swap(current, next);
  }
  return {static_cast<std::uint8_t>(best_state),
          static_cast<std::uint8_t>(current->run[static_cast<std::size_t>(best_state)])};
}
#endif

// How many pixels from row y's start the vector code has taken the
// candidates of; prepare_candidates_plain takes the rest.
int candidates_vector([[maybe_unused]] const FrameView& f, [[maybe_unused]] int y, [[maybe_unused]] Buffers& b) {
#if QMX_X86_VECTORS
  if (can_use(VectorLevel::avx2)) return candidates_avx2(f, y, b);
#endif
  return 0;
}

void prepare_candidates(const FrameView& f, int y, Buffers& b) {
  if (b.candidates_ready[static_cast<std::size_t>(y)]) return;
  prepare_candidates_plain(f, y, candidates_vector(f, y, b), f.width, b);
  b.candidates_ready[static_cast<std::size_t>(y)] = true;
}

OpenRun trellis(const FrameView& f, int y, const Prices& prices, OpenRun open, const RowNeighbours& nb, Buffers& b) {
#if QMX_X86_VECTORS
  if (can_use(VectorLevel::avx2)) return trellis_avx2(f, y, prices, open, nb, b);
#endif
  return trellis_plain(f, y, prices, open, nb, b);
}

// Runs the trellis over row y and writes its codes, literals and rebuilt
// pixels. Returns the run that is open at the row's end.
OpenRun code_row(const FrameView& f, int y, const Prices& prices, OpenRun open, Buffers& b, std::uint8_t* codes,
                 Rgb565*& literals) {
  const int w = f.width;
  const std::size_t row_at = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
  const Rgb888* const source = f.source + row_at;
  const Rgb888* const target = f.target + row_at;
  Rgb565* const rebuilt = f.rebuilt + row_at;
  const RowNeighbours nb = row_neighbours(f, y);
  prepare_candidates(f, y, b);
  const OpenRun end = trellis(f, y, prices, open, nb, b);

  // Back from the cheapest end state, then forward to rebuild the row.
  std::uint8_t state = end.state;
  for (int x = w - 1; x >= 0; --x) {
    b.chosen[static_cast<std::size_t>(x)] = state;
    state = b.from[static_cast<std::size_t>(x)][state];
  }
  // Where each state's value lies along the row, and how far back the
  // pixel lies whose literal an in-frame copy of the row shows. Chosen
  // codes vary from pixel to pixel: the rebuild takes every pixel the
  // same way rather than branch on them.
  std::array<const Rgb565*, kStateCount> shown;
  std::array<std::uint8_t, kStateCount> back{};
  for (std::size_t s = 0; s < kFixedCopyCodes; ++s) shown[s] = nb.at[s];
  shown[kState14] = rebuilt;
  shown[kState15] = rebuilt;
  back[kState14] = 2;
  back[kState15] = 1;
  for (std::size_t k = 0; k < kLiteralCandidates; ++k) shown[kFirstLiteralState + k] = b.candidate[k].data() + row_at;
  Rgb565* const first_literal = literals;
  for (int x = 0; x < w; ++x) {
    const std::size_t xi = static_cast<std::size_t>(x);
    const std::size_t s = b.chosen[xi];
    const bool literal = s >= kFirstLiteralState;
    codes[row_at + xi] = static_cast<std::uint8_t>(code_of_state(static_cast<int>(s)));
    // A chosen copy of the pixel one or two back never starts a row.
    const Rgb565 pixel_value = shown[s][xi - back[s]];
    const std::int16_t copied_root = b.root[xi - back[s]];
    b.root[xi] = literal ? static_cast<std::int16_t>(literals - first_literal) : back[s] > 0 ? copied_root : -1;
    // Fewer literals than pixels come before this one: the slot exists,
    // and only a literal moves on from it.
    *literals = pixel_value;
    literals += literal ? 1 : 0;
    rebuilt[x] = pixel_value;
  }

  // Every literal takes, at no cost in bytes, the value closest to all the
  // pixels of the row that copy it, within the cap of each of them.
  const std::size_t literal_count = static_cast<std::size_t>(literals - first_literal);
  if (literal_count > 0 && f.cap > 0) {
    std::array<LiteralShare, kMaxWidth>& shares = b.row_shares;
    for (std::size_t k = 0; k < literal_count; ++k) shares[k] = LiteralShare{};
    for (int x = 0; x < w; ++x) {
      const int r = b.root[static_cast<std::size_t>(x)];
      if (r >= 0)
        shares[static_cast<std::size_t>(r)].add_source(source[x], target[x], f.cap,
                                                       weight_at(f, row_at + static_cast<std::size_t>(x)));
    }
    for (std::size_t k = 0; k < literal_count; ++k) first_literal[k] = shares[k].nearest_to_mean();
    for (int x = 0; x < w; ++x) {
      const int r = b.root[static_cast<std::size_t>(x)];
      if (r >= 0) rebuilt[x] = first_literal[r];
    }
  }
  return end;
}


template <typename T>
void append_bytes(std::vector<std::uint8_t>& out, const T* data, std::size_t count) {
  const auto* const bytes = reinterpret_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + count * sizeof(T));
}

// Everything the coding of row y reads, as bytes: the prices, the cap,
// the run open where it starts, its sources, targets and weights, the
// previous frame's rows it can copy and this frame's rows above it as
// coded so far. Rows that lie outside the frame, or a previous frame that
// is not there, are marked as absent.
void row_inputs(const FrameView& f, int y, const Prices& prices, OpenRun open, std::vector<std::uint8_t>& out) {
  const std::size_t w = static_cast<std::size_t>(f.width);
  const std::size_t row_at = static_cast<std::size_t>(y) * w;
  const bool own_targets = f.target == f.source;
  out.clear();
  const std::int64_t header[] = {prices.run, prices.literal, f.cap, f.width, open.state, open.length, own_targets};
  append_bytes(out, header, std::size(header));
  append_bytes(out, f.source + row_at, w);
  if (!own_targets) append_bytes(out, f.target + row_at, w);
  append_bytes(out, f.pixel_weight + row_at, w);
  const auto add_row = [&](const Rgb565* frame, int row) {
    const bool present = frame != nullptr && row >= 0 && row < f.height;
    out.push_back(present ? 1 : 0);
    if (present) append_bytes(out, frame + static_cast<std::size_t>(row) * w, w);
  };
  for (int dy = -1; dy <= 1; ++dy) add_row(f.previous, y + dy);
  for (int dy = -2; dy <= -1; ++dy) add_row(f.rebuilt, y + dy);
}

// A hash of `bytes` for the row cache's slot: four words at a time in
// four independent lanes, so that it costs little beside a row's coding.
std::uint64_t hash_of(std::span<const std::uint8_t> bytes) {
  constexpr std::uint64_t kMultiplier = 0xFF51AFD7ED558CCDu;
  std::array<std::uint64_t, 4> lane = {0x9E3779B97F4A7C15u ^ bytes.size(), 0xC2B2AE3D27D4EB4Fu,
                                       0x165667B19E3779F9u, 0x27D4EB2F165667C5u};
  std::size_t i = 0;
  for (; i + 32 <= bytes.size(); i += 32) {
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i + 8 * k, 8);
      lane[k] = std::rotl(lane[k] ^ word, 31) * kMultiplier;
    }
  }
  std::uint64_t h = lane[0] ^ std::rotl(lane[1], 17) ^ std::rotl(lane[2], 33) ^ std::rotl(lane[3], 47);
  for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * kMultiplier;
  return h ^ (h >> 29);
}

// Whether row y's source repeats the row above it or the same row of the
// call before: only then can a row of the same inputs have been coded.
bool source_row_repeats(const FrameView& f, int y, const Buffers& b) {
  const std::size_t w = static_cast<std::size_t>(f.width);
  const Rgb888* const row = f.source + static_cast<std::size_t>(y) * w;
  const std::size_t bytes = w * sizeof(Rgb888);
  if (y > 0 && std::memcmp(row, row - w, bytes) == 0) return true;
  return b.last_width == f.width && b.last_height == f.height &&
         std::memcmp(row, b.last_source.data() + static_cast<std::size_t>(y) * w, bytes) == 0;
}

// Codes row y as code_row does, unless an earlier row with the same
// inputs is in the row cache: then its coding is copied. Either way the
// row ends up in the cache.
OpenRun code_row_cached(const FrameView& f, int y, const Prices& prices, OpenRun open, Buffers& b,
                        Rgb565*& literals) {
  const std::size_t w = static_cast<std::size_t>(f.width);
  const std::size_t row_at = static_cast<std::size_t>(y) * w;
  row_inputs(f, y, prices, open, b.row_inputs);
  const std::uint64_t hash = hash_of(b.row_inputs);
  Buffers::RowEntry& entry = b.row_cache[hash % Buffers::kRowEntries];
  if (entry.hash == hash && entry.inputs == b.row_inputs) {
    std::copy(entry.codes.begin(), entry.codes.end(), b.codes.begin() + static_cast<std::ptrdiff_t>(row_at));
    literals = std::copy(entry.literals.begin(), entry.literals.end(), literals);
    std::copy(entry.rebuilt.begin(), entry.rebuilt.end(), f.rebuilt + row_at);
    ++b.rows_reused;
    return {entry.end_state, entry.end_length};
  }
  Rgb565* const first_literal = literals;
  const OpenRun end = code_row(f, y, prices, open, b, b.codes.data(), literals);
  entry.hash = hash;
  entry.inputs.swap(b.row_inputs);
  entry.codes.assign(b.codes.begin() + static_cast<std::ptrdiff_t>(row_at),
                     b.codes.begin() + static_cast<std::ptrdiff_t>(row_at + w));
  entry.literals.assign(first_literal, literals);
  entry.rebuilt.assign(f.rebuilt + row_at, f.rebuilt + row_at + w);
  entry.end_state = end.state;
  entry.end_length = end.length;
  return end;
}

// The whole frame's literal refit, row by row as the rows are coded: every
// literal takes, at no cost in bytes, the level closest to the pixels that
// show its value through any chain of in-frame copies, within the cap of
// each, so that the (weighted) error can only fall; the rows' own refit
// saw only their row. Only the pixels of its own row and the kRefitReach
// rows below it move a literal's value: a column of copies would otherwise
// keep a literal open, and with it every row that shows it, to the foot of
// the frame (a gated coding hands over no such row before). Pixels further
// down show the value it was given then. By -q's BD-rate over the
// benchmark clips 32 rows cost nothing measurable, 16 up to 0.9% (a pan
// with a sky).
//
// A literal is settled once nothing later can move it: once no pixel of
// the last two rows coded shows it (in-frame copies reach at most two rows
// up), or once the rows of its reach are coded. A literal settled by its
// reach that later pixels may still copy is written into the two rows they
// copy from, so that they are coded against the value they will show.
constexpr int kRefitReach = 32;

// Drops the shares of the literals before `open_from`, settled by reach,
// once they are as many as those held after them: each share moves about
// once, and only the open literals' shares take room.
void drop_settled_shares(Buffers& b, std::int32_t open_from) {
  const auto dead = static_cast<std::size_t>(open_from - b.first_open_literal);
  if (dead == 0 || dead < b.open_shares.size() - dead) return;
  b.open_shares.erase(b.open_shares.begin(), b.open_shares.begin() + static_cast<std::ptrdiff_t>(dead));
  b.open_last_rows.erase(b.open_last_rows.begin(), b.open_last_rows.begin() + static_cast<std::ptrdiff_t>(dead));
  b.first_open_literal = open_from;
}

// Row y, just coded, into the refit: its pixels join the shares of the
// literals they show that are not settled by reach, and the literals whose
// reach ends with it are settled. `next_literal` is the index of the
// row's first literal.
void refit_row(const FrameView& f, Buffers& b, int y, std::int32_t& next_literal) {
  const std::size_t w = static_cast<std::size_t>(f.width);
  const std::size_t row_at = static_cast<std::size_t>(y) * w;
  std::int32_t* const root = b.frame_root.data();
  b.row_first_literal[static_cast<std::size_t>(y)] = next_literal;
  constexpr int reach = kRefitReach;
  // The literals of rows above y - reach no longer move.
  const std::int32_t open_from = y >= reach ? b.row_first_literal[static_cast<std::size_t>(y - reach)] : 0;
  drop_settled_shares(b, open_from);
  for (std::size_t i = row_at; i < row_at + w; ++i) {
    const int code = b.codes[i];
    root[i] = literal_root(root, code, i, f.width, next_literal);
    if (root[i] < 0) continue;
    if (code == kLiteralCode) {
      const std::size_t held = static_cast<std::size_t>(next_literal++ - b.first_open_literal);
      if (b.open_shares.size() <= held) {
        b.open_shares.resize(held + 1);
        b.open_last_rows.resize(held + 1);
      }
      b.open_shares[held] = LiteralShare{};
    }
    if (root[i] < open_from) continue;
    b.share(root[i]).add_source(f.source[i], f.target[i], f.cap, weight_at(f, i));
    b.last_row(root[i]) = y;
  }
  // Settled by reach now: the literals of row y - reach.
  b.settled_literals = open_from;
  if (y < reach) return;
  const std::int32_t settled = b.row_first_literal[static_cast<std::size_t>(y + 1 - reach)];
  bool still_copied = false;
  for (std::int32_t k = open_from; k < settled; ++k) {
    b.literals[static_cast<std::size_t>(k)] = b.share(k).closest_level();
    still_copied = still_copied || b.last_row(k) >= y - 1;
  }
  b.settled_literals = settled;
  if (!still_copied) return;
  for (std::size_t i = row_at - w; i < row_at + w; ++i) {
    const std::int32_t r = root[i];
    if (r >= open_from && r < settled) f.rebuilt[i] = b.literals[static_cast<std::size_t>(r)];
  }
}

// The end of the refit: every literal not settled by reach takes the level
// its share gives, and every pixel that shows a literal its value.
void finish_refit(const FrameView& f, Buffers& b, std::size_t literal_count, Rgb565* picture) {
  const std::size_t n = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height);
  const std::int32_t* const root = b.frame_root.data();
  for (auto k = static_cast<std::size_t>(b.settled_literals); k < literal_count; ++k)
    b.literals[k] = b.share(static_cast<std::int32_t>(k)).closest_level();
  for (std::size_t i = 0; i < n; ++i)
    if (root[i] >= 0) picture[i] = b.literals[static_cast<std::size_t>(root[i])];
}

// Hands over the rows of a gated coding that the refit can no longer
// change, up to row `coded` (just coded, and in the refit): a row once
// every literal it shows is settled (all of them after the last row),
// with the values the refit gives it. Returns the rows handed over, from
// `ready`.
int hand_over_refit_rows(const FrameView& f, Buffers& b, int coded, int ready, RdRowGate& gate) {
  const std::size_t w = static_cast<std::size_t>(f.width);
  const std::int32_t* const root = b.frame_root.data();
  const bool last = coded + 1 == f.height;
  const auto by_reach = [&](std::int32_t r) { return r < b.settled_literals; };
  for (; ready <= coded; ++ready) {
    const std::size_t at = static_cast<std::size_t>(ready) * w;
    bool settled = true;
    for (std::size_t x = 0; x < w && settled && !last; ++x) {
      const std::int32_t r = root[at + x];
      settled = r < 0 || by_reach(r) || b.last_row(r) < coded - 1;
    }
    if (!settled) break;
    for (std::size_t x = 0; x < w; ++x) {
      const std::int32_t r = root[at + x];
      const std::size_t k = static_cast<std::size_t>(r);
      b.gate_row[x] = r < 0 ? f.rebuilt[at + x] : by_reach(r) ? b.literals[k] : b.share(r).closest_level();
    }
    gate.row_coded(ready, std::span<const Rgb565>(b.gate_row).first(w));
  }
  return ready;
}

// One whole frame at the given prices into `trial`. With a gate, each row
// waits for the previous frame's rows it reads, and the rows are handed
// over once final (see hand_over_refit_rows). False: the gate abandoned
// the coding.
bool code_frame_at(const FrameView& f, const Prices& prices, Buffers& b, Buffers::Trial& trial, RdRowGate* gate) {
  FrameView view = f;
  view.rebuilt = trial.rebuilt.data();
  OpenRun open;
  Rgb565* literals = b.literals.data();
  const std::size_t w = static_cast<std::size_t>(f.width);
  // The refit leaves every value alone where there is no cap or no literal.
  const bool refit = f.refit_frame && f.cap != 0;
  int ready = 0;
  std::int32_t next_literal = 0;
  b.settled_literals = 0;
  b.first_open_literal = 0;
  for (int y = 0; y < f.height; ++y) {
    if (gate != nullptr && !gate->previous_rows(std::min(y + 2, f.height))) return false;
    open = b.reuse_rows && source_row_repeats(view, y, b) ? code_row_cached(view, y, prices, open, b, literals)
                                                          : code_row(view, y, prices, open, b, b.codes.data(), literals);
    if (refit) refit_row(view, b, y, next_literal);
    if (gate == nullptr) continue;
    if (refit)
      ready = hand_over_refit_rows(view, b, y, ready, *gate);
    else
      gate->row_coded(y, std::span<const Rgb565>(view.rebuilt + static_cast<std::size_t>(y) * w, w));
  }
  const std::size_t n = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height);
  const std::size_t literal_count = static_cast<std::size_t>(literals - b.literals.data());
  if (refit) finish_refit(f, b, literal_count, trial.rebuilt.data());
  trial.result.payload_length = write_payload(std::span<const std::uint8_t>(b.codes.data(), n),
                                              std::span<const Rgb565>(b.literals.data(), literal_count),
                                              kLevelRuns, trial.payload);
  const std::span<const Rgb565> rebuilt(trial.rebuilt.data(), n);
  const std::span<const Rgb888> target(f.target, n);
  const std::span<const Rgb888> source(f.source, n);
  const std::span<const std::uint16_t> weights(f.pixel_weight, n);
  if (f.target == f.source) {
    const PlainAndWeightedError error = plain_and_weighted_error_of(rebuilt, source, weights);
    trial.result.squared_error = error.plain;
    trial.weighted_error = error.weighted;
  } else {
    trial.result.squared_error = squared_error_of(rebuilt, source);
    trial.weighted_error = squared_error_of(rebuilt, target, weights);
  }
  return true;
}

std::int64_t total_cost(const Buffers::Trial& t, std::int64_t byte_price) {
  return static_cast<std::int64_t>(t.weighted_error) + byte_price * static_cast<std::int64_t>(t.result.payload_length);
}

CoderFault arguments_fault(std::span<const Rgb565> previous, std::span<const Rgb888> source,
                           std::span<Rgb565> rebuilt, std::span<std::uint8_t> payload, int width, int height, int cap,
                           std::span<const std::uint16_t> weights, std::span<const Rgb888> targets) {
  if (const CoderFault fault = coding_arguments_fault(width, height, cap, rebuilt.size(), previous, payload.size());
      fault != CoderFault::none)
    return fault;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (source.size() < n) return CoderFault::short_source;
  if (!weights.empty() && weights.size() < n) return CoderFault::short_weights;
  if (!targets.empty() && targets.size() < n) return CoderFault::short_targets;
  return CoderFault::none;
}

// Codes the frame at `lambda` into trial 0; both section forms where the
// packed one could win. Null: the gate abandoned the coding.
const RdFrameResult* code_trial(const FrameView& f, double lambda, Buffers& b, RdRowGate* gate) {
  const std::int64_t byte_price = byte_price_at(lambda);
  Buffers::Trial& runs = b.trials[0];
  Buffers::Trial& packed = b.trials[1];
  const Prices run_prices{byte_price, 2 * byte_price};
  const Prices packed_prices{0, 2 * byte_price};
  // The packed trial first, where asked, is coded whether or not the runs
  // then make it eligible; the choice below is the same either way.
  const bool packed_first = gate != nullptr && gate->packed_first;
  if (packed_first) {
    if (!code_frame_at(f, packed_prices, b, packed, gate)) return nullptr;
    code_frame_at(f, run_prices, b, runs, nullptr);
  } else if (!code_frame_at(f, run_prices, b, runs, gate)) {
    return nullptr;
  }
  runs.result.lambda = lambda;
  // The packed section costs n / 2 bytes whatever the codes: worth a pass
  // of its own only where the runs come near that.
  const std::size_t n = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height);
  const std::uint32_t run_section = run_section_length(runs.payload);  // 0: the packed section won already
  if (run_section == 0 || std::size_t{run_section} * 10 > n / 2 * 7) {
    if (!packed_first) code_frame_at(f, packed_prices, b, packed, nullptr);
    packed.result.lambda = lambda;
    if (total_cost(packed, byte_price) < total_cost(runs, byte_price)) {
      std::swap(packed.rebuilt, runs.rebuilt);
      std::swap(packed.payload, runs.payload);
      std::swap(packed.result, runs.result);
      std::swap(packed.weighted_error, runs.weighted_error);
    }
  }
  return &runs.result;
}

// Whether this call's sources, targets (empty: the sources) and cap are
// those of the call before, whose literal candidates then still hold.
bool repeats_candidate_inputs(const Buffers& b, std::span<const Rgb888> source, std::span<const Rgb888> targets,
                              int width, int height, int cap) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const bool own_targets = targets.empty();
  return b.last_width == width && b.last_height == height && b.last_cap == cap &&
         b.last_own_targets == own_targets &&
         std::memcmp(source.data(), b.last_source.data(), n * sizeof(Rgb888)) == 0 &&
         (own_targets || std::memcmp(targets.data(), b.last_target.data(), n * sizeof(Rgb888)) == 0);
}

void deliver(const Buffers::Trial& trial, std::span<Rgb565> rebuilt, std::span<std::uint8_t> payload, std::size_t n) {
  std::copy_n(trial.rebuilt.begin(), n, rebuilt.begin());
  std::copy_n(trial.payload.begin(), trial.result.payload_length, payload.begin());
}

}  // namespace

RdFrameResult encode_frame_rd(std::span<const Rgb565> previous, std::span<const Rgb888> source,
                              std::span<Rgb565> rebuilt, std::span<std::uint8_t> payload, int width, int height,
                              double lambda, int cap, RdWork& work, std::span<const std::uint16_t> weights,
                              std::span<const Rgb888> targets, RdRowGate* gate) {
  if (const CoderFault fault =
          arguments_fault(previous, source, rebuilt, payload, width, height, cap, weights, targets);
      fault != CoderFault::none)
    return {.fault = fault};
  Buffers& b = *work.buffers;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (!weights.empty()) {
    for (std::size_t i = 0; i < n; ++i) b.weights[i] = std::clamp<std::uint16_t>(weights[i], 1, kRdMaxWeight);
    b.ones_in_weights = 0;
  } else if (b.ones_in_weights < n) {
    std::fill_n(b.weights.begin(), n, kRdWeightOne);
    b.ones_in_weights = n;
  }
  const FrameView f{previous.empty() ? nullptr : previous.data(),
                    source.data(),
                    b.weights.data(),
                    nullptr,
                    width,
                    height,
                    std::min(cap, kToleranceCap),
                    true,
                    targets.empty() ? source.data() : targets.data()};
  if (!repeats_candidate_inputs(b, source, targets, width, height, f.cap)) b.candidates_ready.fill(false);
  b.reuse_rows = work.reuse_rows;
  b.rows_reused = 0;
  const RdFrameResult* const coded = code_trial(f, lambda, b, gate);
  work.rows_reused += b.rows_reused;
  std::copy_n(source.begin(), n, b.last_source.begin());
  b.last_width = width;
  b.last_height = height;
  b.last_own_targets = targets.empty();
  if (!targets.empty()) b.last_target.assign(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(n));
  b.last_cap = f.cap;
  if (coded == nullptr) return {.fault = CoderFault::abandoned};
  deliver(b.trials[0], rebuilt, payload, n);
  return b.trials[0].result;
}

}  // namespace qmx
