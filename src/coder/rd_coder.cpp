// The rate-distortion coder. Each row is coded by a trellis: one state per
// code of the run that is open at the pixel (the fifteen copy codes, and
// the literal with three candidate values), each state keeping the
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
#include <array>
#include <cmath>
#include <limits>

#include "coder/frame_coder.h"
#include "coder/stream_format.h"
#include "common/little_endian.h"

namespace qmx {
namespace {

constexpr std::size_t kLongestRun = 16;

// States: 0..14 are codes 1..15, 15..17 the literal with its three
// candidate values (the nearest level, and the values that suit the next
// two and the next four pixels as well, so that they can copy it).
constexpr int kCopyStates = 15;
constexpr int kLiteralCandidates = 3;
constexpr int kStateCount = kCopyStates + kLiteralCandidates;
constexpr int kState14 = 13;
constexpr int kState15 = 14;
constexpr int kFirstLiteralState = kCopyStates;
constexpr int kFixedCopyCodes = 13;  // codes 1..13: their neighbour is final before the row
constexpr std::uint8_t kNoState = 0xFF;
constexpr std::array<int, kLiteralCandidates> kCandidateWidths = {1, 2, 4};

constexpr int code_of_state(int state) { return state < kCopyStates ? state + 1 : kLiteralCode; }

// Per component and source value, the squared error of each level, or
// kInvalid where the level lies further than the cap from the source's
// truncated level.
constexpr std::uint32_t kInvalid = 1u << 22;
constexpr std::int64_t kNoCost = std::numeric_limits<std::int64_t>::max() / 4;
constexpr std::int64_t kErrorScale = 16;

constexpr int widen5(int level) { return level << 3 | level >> 2; }
constexpr int widen6(int level) { return level << 2 | level >> 4; }

// The level of `bits` bits whose widened value lies nearest to `value`.
template <int kBits>
constexpr std::array<std::uint8_t, 256> nearest_level_table() {
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    int best = 0;
    for (int level = 0; level < (1 << kBits); ++level) {
      const int widened = kBits == 5 ? widen5(level) : widen6(level);
      const int best_widened = kBits == 5 ? widen5(best) : widen6(best);
      const int distance = widened > v ? widened - v : v - widened;  // std::abs is not constexpr in C++20
      const int best_distance = best_widened > v ? best_widened - v : v - best_widened;
      if (distance < best_distance) best = level;
    }
    table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(best);
  }
  return table;
}
constexpr auto kNearest5 = nearest_level_table<5>();
constexpr auto kNearest6 = nearest_level_table<6>();

}  // namespace

struct RdWork::Buffers {
  int cap = -1;  // the cap the error tables were built for
  std::array<std::array<std::uint32_t, 32>, 256> error5{};
  std::array<std::array<std::uint32_t, 64>, 256> error6{};

  // One row's work.
  std::array<std::array<std::uint32_t, kMaxWidth>, kFixedCopyCodes + 1> fixed_error{};  // by code
  std::array<std::array<Rgb565, kMaxWidth>, kLiteralCandidates> candidate{};
  std::array<std::array<std::uint32_t, kMaxWidth>, kLiteralCandidates> candidate_error{};
  std::array<std::array<std::uint8_t, kStateCount>, kMaxWidth> from{};  // each state's predecessor
  std::array<std::uint8_t, kMaxWidth> chosen{};
  std::array<std::int16_t, kMaxWidth> root{};

  // One frame's codes and literals, and the trial codings of the search.
  std::vector<std::uint8_t> codes = std::vector<std::uint8_t>(kMaxPixels);
  std::vector<Rgb565> literals = std::vector<Rgb565>(kMaxPixels);
  struct Trial {
    std::vector<Rgb565> rebuilt = std::vector<Rgb565>(kMaxPixels);
    std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(kPayloadCapacity);
    RdFrameResult result;
  };
  std::array<Trial, 3> trials;
};

RdWork::RdWork() : buffers(std::make_unique<Buffers>()) {}
RdWork::~RdWork() = default;

namespace {

using Buffers = RdWork::Buffers;

void build_error_tables(Buffers& b, int cap) {
  if (b.cap == cap) return;
  b.cap = cap;
  for (int v = 0; v < 256; ++v) {
    for (int level = 0; level < 32; ++level) {
      const int d = widen5(level) - v;
      b.error5[static_cast<std::size_t>(v)][static_cast<std::size_t>(level)] =
          std::abs(level - (v >> 3)) <= cap ? static_cast<std::uint32_t>(d * d) : kInvalid;
    }
    for (int level = 0; level < 64; ++level) {
      const int d = widen6(level) - v;
      b.error6[static_cast<std::size_t>(v)][static_cast<std::size_t>(level)] =
          std::abs(level - (v >> 2)) <= cap ? static_cast<std::uint32_t>(d * d) : kInvalid;
    }
  }
}

// The error of showing `u` for the source pixel whose table rows these
// are; kInvalid or more when a component lies outside the cap.
struct PixelError {
  const std::uint32_t* red;
  const std::uint32_t* green;
  const std::uint32_t* blue;
  std::uint32_t operator()(Rgb565 u) const { return red[u >> 11] + green[(u >> 5) & 0x3F] + blue[u & 0x1F]; }
};

PixelError pixel_error_for(const Buffers& b, Rgb888 s) {
  return {b.error5[s.red].data(), b.error6[s.green].data(), b.error5[s.blue].data()};
}

// The level nearest to the mean of `sum` / `count` 8-bit values, within
// [low, high].
int level_for_rounded_mean(int mean, int low, int high, bool six_bits) {
  const int level = six_bits ? kNearest6[static_cast<std::size_t>(mean)] : kNearest5[static_cast<std::size_t>(mean)];
  return std::clamp(level, low, high);
}

// sum / count rounded, for the counts 1 to 4 of the candidates without a
// division; any other count divides.
int rounded_mean(int sum, int count) {
  switch (count) {
    case 1: return sum;
    case 2: return (sum + 1) >> 1;
    case 4: return (sum + 2) >> 2;
    default: return (2 * sum + count) / (2 * count);
  }
}

int level_for_mean(int sum, int count, int low, int high, bool six_bits) {
  return level_for_rounded_mean(rounded_mean(sum, count), low, high, six_bits);
}

struct CapBox {
  int low[3];
  int high[3];
};

CapBox cap_box(Rgb888 s, int cap) {
  const int level[3] = {s.red >> 3, s.green >> 2, s.blue >> 3};
  const int top[3] = {31, 63, 31};
  CapBox box{};
  for (int k = 0; k < 3; ++k) {
    box.low[k] = std::max(0, level[k] - cap);
    box.high[k] = std::min(top[k], level[k] + cap);
  }
  return box;
}

Rgb565 compose(const int level[3]) { return static_cast<Rgb565>(level[0] << 11 | level[1] << 5 | level[2]); }

struct FrameView {
  const Rgb565* previous;  // null: none
  const Rgb888* source;
  Rgb565* rebuilt;
  int width;
  int height;
  int cap;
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

// Errors of codes 1..13 and of the literal candidates for every pixel of
// row y, before the trellis runs.
void prepare_row(const FrameView& f, int y, Buffers& b) {
  const int w = f.width;
  const std::size_t row_at = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
  const Rgb888* const source = f.source + row_at;
  for (int code = 1; code <= kFixedCopyCodes; ++code) {
    const PredictorEntry& e = kPredictorTable[static_cast<std::size_t>(code)];
    std::uint32_t* const out = b.fixed_error[static_cast<std::size_t>(code)].data();
    const Rgb565* const frame = e.from_previous ? f.previous : f.rebuilt;
    const int row = y + e.dy;
    if (frame == nullptr || row < 0 || row >= f.height) {
      std::fill_n(out, w, kInvalid);
      continue;
    }
    const Rgb565* const neighbours = frame + static_cast<std::ptrdiff_t>(row) * w + e.dx;
    for (int x = 0; x < w; ++x) {
      const int column = x + e.dx;
      out[x] = column < 0 || column >= w ? kInvalid : pixel_error_for(b, source[x])(neighbours[x]);
    }
  }
  // Literal candidates: the level nearest the mean of the next 1, 2 or 4
  // source pixels (as many as the row has), within this pixel's cap.
  for (int x = 0; x < w; ++x) {
    const CapBox box = cap_box(source[x], f.cap);
    const PixelError error = pixel_error_for(b, source[x]);
    int sum[3] = {0, 0, 0};
    int count = 0;
    for (std::size_t k = 0; k < kCandidateWidths.size(); ++k) {
      for (; count < kCandidateWidths[k] && x + count < w; ++count) {
        const Rgb888 s = source[x + count];
        sum[0] += s.red;
        sum[1] += s.green;
        sum[2] += s.blue;
      }
      int level[3];
      for (int c = 0; c < 3; ++c)
        level[c] = level_for_rounded_mean(rounded_mean(sum[c], count), box.low[c], box.high[c], c == 1);
      const Rgb565 value = compose(level);
      b.candidate[k][static_cast<std::size_t>(x)] = value;
      b.candidate_error[k][static_cast<std::size_t>(x)] = error(value);
    }
  }
}

struct States {
  std::array<std::int64_t, kStateCount> cost;
  std::array<std::uint8_t, kStateCount> run;
  std::array<Rgb565, kStateCount> last;    // the value the state's path gave this pixel
  std::array<Rgb565, kStateCount> before;  // and the pixel before it
};

// Runs the trellis over row y and writes its codes, literals and rebuilt
// pixels. Returns the run that is open at the row's end.
OpenRun code_row(const FrameView& f, int y, const Prices& prices, OpenRun open, Buffers& b,
                 std::uint8_t* codes, Rgb565*& literals) {
  const int w = f.width;
  const std::size_t row_at = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
  const Rgb888* const source = f.source + row_at;
  Rgb565* const rebuilt = f.rebuilt + row_at;
  prepare_row(f, y, b);

  std::array<States, 2> states{};
  States* current = &states[0];
  States* next = &states[1];
  current->cost.fill(kNoCost);
  std::int64_t best = 0;
  std::uint8_t best_state = open.state;
  if (open.state != kNoState) {
    current->cost[open.state] = 0;
    current->run[open.state] = open.length;
  }
  // The fixed neighbours' values, for the path's last values.
  std::array<const Rgb565*, kFixedCopyCodes + 1> fixed_value{};
  for (int code = 1; code <= kFixedCopyCodes; ++code) {
    const PredictorEntry& e = kPredictorTable[static_cast<std::size_t>(code)];
    const Rgb565* const frame = e.from_previous ? f.previous : f.rebuilt;
    fixed_value[static_cast<std::size_t>(code)] =
        frame == nullptr ? nullptr : frame + static_cast<std::ptrdiff_t>(y + e.dy) * w + e.dx;
  }

  for (int x = 0; x < w; ++x) {
    const std::size_t xi = static_cast<std::size_t>(x);
    std::uint8_t* const from = b.from[xi].data();
    const States& cur = *current;
    States& nxt = *next;
    const std::int64_t enter = best + prices.run;  // a new run after the cheapest state
    const Rgb565 best_last = best_state == kNoState ? 0 : cur.last[best_state];
    // Codes 1..13: the neighbour's value is fixed.
    for (std::size_t s = 0; s < kFixedCopyCodes; ++s) {
      const std::uint32_t error = b.fixed_error[s + 1][xi];
      if (error >= kInvalid) {
        nxt.cost[s] = kNoCost;
        continue;
      }
      const std::int64_t stay = cur.run[s] < kLongestRun ? cur.cost[s] : kNoCost;
      const bool stays = stay <= enter;
      nxt.cost[s] = (stays ? stay : enter) + kErrorScale * error;
      nxt.run[s] = stays ? static_cast<std::uint8_t>(cur.run[s] + 1) : 1;
      from[s] = stays ? static_cast<std::uint8_t>(s) : best_state;
      nxt.last[s] = fixed_value[s + 1][x];
      nxt.before[s] = stays ? cur.last[s] : best_last;
    }
    const PixelError error_of = pixel_error_for(b, source[x]);
    // Codes 15 and 14 copy the path's own last and second-last values. The
    // cheapest state is tried first, so that most others cost too much
    // before their error is looked at.
    const auto copy_left = [&](std::size_t s, bool two_back, bool allowed) {
      std::int64_t chosen = kNoCost;
      std::uint8_t p = kNoState;
      std::uint8_t run = 1;
      if (allowed) {
        const auto copied = [&](std::size_t state) { return two_back ? cur.before[state] : cur.last[state]; };
        const auto try_enter = [&](std::size_t t) {
          if (cur.cost[t] + prices.run >= chosen) return;
          const std::uint32_t e = error_of(copied(t));
          if (e >= kInvalid) return;
          const std::int64_t c = cur.cost[t] + prices.run + kErrorScale * e;
          if (c < chosen) {
            chosen = c;
            p = static_cast<std::uint8_t>(t);
            run = 1;
          }
        };
        if (cur.cost[s] < kNoCost && cur.run[s] < kLongestRun) {
          const std::uint32_t e = error_of(copied(s));
          if (e < kInvalid) {
            chosen = cur.cost[s] + kErrorScale * e;
            p = static_cast<std::uint8_t>(s);
            run = static_cast<std::uint8_t>(cur.run[s] + 1);
          }
        }
        if (best_state != kNoState) try_enter(best_state);
        for (std::size_t t = 0; t < kStateCount; ++t) try_enter(t);
      }
      nxt.cost[s] = chosen;
      if (chosen >= kNoCost) return;
      nxt.run[s] = run;
      from[s] = p;
      nxt.last[s] = two_back ? cur.before[p] : cur.last[p];
      nxt.before[s] = cur.last[p];
    };
    copy_left(kState15, false, x >= 1);
    copy_left(kState14, true, x >= 2);
    // The literal: its run goes on from any literal state.
    {
      std::int64_t stay = kNoCost;
      std::uint8_t p = kNoState;
      for (std::size_t s = kFirstLiteralState; s < kStateCount; ++s) {
        if (cur.run[s] < kLongestRun && cur.cost[s] < stay) {
          stay = cur.cost[s];
          p = static_cast<std::uint8_t>(s);
        }
      }
      const bool stays = stay <= enter;
      const std::uint8_t run = stays ? static_cast<std::uint8_t>(cur.run[p] + 1) : 1;
      if (!stays) p = best_state;
      const std::int64_t base = (stays ? stay : enter) + prices.literal;
      const Rgb565 before = p == kNoState ? 0 : cur.last[p];
      for (std::size_t k = 0; k < kLiteralCandidates; ++k) {
        const std::size_t s = kFirstLiteralState + k;
        nxt.cost[s] = base + kErrorScale * b.candidate_error[k][xi];
        nxt.run[s] = run;
        from[s] = p;
        nxt.last[s] = b.candidate[k][xi];
        nxt.before[s] = before;
      }
    }
    best = nxt.cost[0];
    best_state = 0;
    for (std::size_t s = 1; s < kStateCount; ++s) {
      if (nxt.cost[s] < best) {
        best = nxt.cost[s];
        best_state = static_cast<std::uint8_t>(s);
      }
    }
    std::swap(current, next);
  }

  // Back from the cheapest end state, then forward to rebuild the row.
  std::uint8_t state = best_state;
  const OpenRun end{state, current->run[state]};
  for (int x = w - 1; x >= 0; --x) {
    b.chosen[static_cast<std::size_t>(x)] = state;
    state = b.from[static_cast<std::size_t>(x)][state];
  }
  Rgb565* const first_literal = literals;
  for (int x = 0; x < w; ++x) {
    const std::size_t xi = static_cast<std::size_t>(x);
    const int s = b.chosen[xi];
    const int code = code_of_state(s);
    codes[row_at + xi] = static_cast<std::uint8_t>(code);
    Rgb565 value;
    if (code == kLiteralCode) {
      value = b.candidate[static_cast<std::size_t>(s - kFirstLiteralState)][xi];
      b.root[xi] = static_cast<std::int16_t>(literals - first_literal);
      *literals++ = value;
    } else if (code == 15) {
      value = rebuilt[x - 1];
      b.root[xi] = b.root[xi - 1];
    } else if (code == 14) {
      value = rebuilt[x - 2];
      b.root[xi] = b.root[xi - 2];
    } else {
      value = fixed_value[static_cast<std::size_t>(code)][x];
      b.root[xi] = -1;
    }
    rebuilt[x] = value;
  }

  // Every literal takes, at no cost in bytes, the value closest to all the
  // pixels of the row that copy it, within the cap of each of them.
  const std::size_t literal_count = static_cast<std::size_t>(literals - first_literal);
  if (literal_count > 0 && f.cap > 0) {
    struct Share {
      int sum[3];
      int count;
      CapBox box;
    };
    std::array<Share, kMaxWidth> shares;
    for (std::size_t k = 0; k < literal_count; ++k) shares[k] = {{0, 0, 0}, 0, {{0, 0, 0}, {31, 63, 31}}};
    for (int x = 0; x < w; ++x) {
      const int r = b.root[static_cast<std::size_t>(x)];
      if (r < 0) continue;
      Share& share = shares[static_cast<std::size_t>(r)];
      const Rgb888 s = source[x];
      const CapBox box = cap_box(s, f.cap);
      share.sum[0] += s.red;
      share.sum[1] += s.green;
      share.sum[2] += s.blue;
      ++share.count;
      for (int c = 0; c < 3; ++c) {
        share.box.low[c] = std::max(share.box.low[c], box.low[c]);
        share.box.high[c] = std::min(share.box.high[c], box.high[c]);
      }
    }
    for (std::size_t k = 0; k < literal_count; ++k) {
      const Share& share = shares[k];
      int level[3];
      for (int c = 0; c < 3; ++c)
        level[c] = level_for_mean(share.sum[c], share.count, share.box.low[c], share.box.high[c], c == 1);
      first_literal[k] = compose(level);
    }
    for (int x = 0; x < w; ++x) {
      const int r = b.root[static_cast<std::size_t>(x)];
      if (r >= 0) rebuilt[x] = first_literal[r];
    }
  }
  return end;
}

// One whole frame at the given prices into `trial`.
void code_frame_at(const FrameView& f, const Prices& prices, Buffers& b, Buffers::Trial& trial) {
  FrameView view = f;
  view.rebuilt = trial.rebuilt.data();
  OpenRun open;
  Rgb565* literals = b.literals.data();
  for (int y = 0; y < f.height; ++y) open = code_row(view, y, prices, open, b, b.codes.data(), literals);
  const std::size_t n = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height);
  const std::size_t literal_count = static_cast<std::size_t>(literals - b.literals.data());
  trial.result.payload_length = write_payload(std::span<const std::uint8_t>(b.codes.data(), n),
                                              std::span<const Rgb565>(b.literals.data(), literal_count),
                                              kLevelRuns, trial.payload);
  trial.result.squared_error =
      squared_error_of(std::span<const Rgb565>(trial.rebuilt.data(), n), std::span<const Rgb888>(f.source, n));
}

std::int64_t total_cost(const RdFrameResult& r, std::int64_t byte_price) {
  return kErrorScale * static_cast<std::int64_t>(r.squared_error) +
         byte_price * static_cast<std::int64_t>(r.payload_length);
}

bool arguments_valid(std::span<const Rgb565> previous, std::span<const Rgb888> source, std::span<Rgb565> rebuilt,
                     std::span<std::uint8_t> payload, int width, int height, int cap) {
  if (width < 1 || width > kMaxWidth || height < 1 || height > kMaxHeight || cap < 0) return false;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  return source.size() >= n && rebuilt.size() >= n && payload.size() >= kPayloadCapacity &&
         (previous.empty() || previous.size() >= n);
}

// Codes the frame at `lambda` into trial slot `slot`; both section forms
// where the packed one could win.
const RdFrameResult& code_trial(const FrameView& f, double lambda, Buffers& b, std::size_t slot) {
  const std::int64_t byte_price = std::llround(std::clamp(lambda, 0.0, 1e9) * kErrorScale);
  Buffers::Trial& runs = b.trials[slot];
  code_frame_at(f, {byte_price, 2 * byte_price}, b, runs);
  runs.result.lambda = lambda;
  // The packed section costs n / 2 bytes whatever the codes: worth a pass
  // of its own only where the runs come near that.
  const std::size_t n = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height);
  const std::uint32_t run_section = get_u32(runs.payload, 0);  // 0: the packed section won already
  if (byte_price > 0 && (run_section == 0 || std::size_t{run_section} * 10 > n / 2 * 7)) {
    Buffers::Trial& packed = b.trials[2];
    code_frame_at(f, {0, 2 * byte_price}, b, packed);
    packed.result.lambda = lambda;
    if (total_cost(packed.result, byte_price) < total_cost(runs.result, byte_price)) {
      std::swap(packed.rebuilt, runs.rebuilt);
      std::swap(packed.payload, runs.payload);
      std::swap(packed.result, runs.result);
    }
  }
  return runs.result;
}

void deliver(const Buffers::Trial& trial, std::span<Rgb565> rebuilt, std::span<std::uint8_t> payload, std::size_t n) {
  std::copy_n(trial.rebuilt.begin(), n, rebuilt.begin());
  std::copy_n(trial.payload.begin(), trial.result.payload_length, payload.begin());
}

}  // namespace

double psnr_of(std::uint64_t squared_error, std::uint64_t pixel_count) {
  if (squared_error == 0 || pixel_count == 0) return std::numeric_limits<double>::infinity();
  const double mse = static_cast<double>(squared_error) / (3.0 * static_cast<double>(pixel_count));
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::uint64_t squared_error_of(std::span<const Rgb565> picture, std::span<const Rgb888> source) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < picture.size(); ++i) {
    const Rgb888 shown = widen_rgb565(picture[i]);
    const int r = shown.red - source[i].red;
    const int g = shown.green - source[i].green;
    const int b = shown.blue - source[i].blue;
    total += static_cast<std::uint64_t>(r * r + g * g + b * b);
  }
  return total;
}

RdFrameResult encode_frame_rd(std::span<const Rgb565> previous, std::span<const Rgb888> source,
                              std::span<Rgb565> rebuilt, std::span<std::uint8_t> payload, int width, int height,
                              double lambda, int cap, RdWork& work) {
  if (!arguments_valid(previous, source, rebuilt, payload, width, height, cap)) return {};
  Buffers& b = *work.buffers;
  build_error_tables(b, std::min(cap, kMaxRdCap));
  const FrameView f{previous.empty() ? nullptr : previous.data(), source.data(), nullptr, width, height,
                    std::min(cap, kMaxRdCap)};
  code_trial(f, lambda, b, 0);
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  deliver(b.trials[0], rebuilt, payload, n);
  return b.trials[0].result;
}

RdTargetResult encode_frame_to_psnr(std::span<const Rgb565> previous, std::span<const Rgb888> source,
                                    std::span<Rgb565> rebuilt, std::span<std::uint8_t> payload, int width,
                                    int height, double target_psnr, int cap, RdWork& work) {
  if (!arguments_valid(previous, source, rebuilt, payload, width, height, cap)) return {};
  Buffers& b = *work.buffers;
  build_error_tables(b, std::min(cap, kMaxRdCap));
  const FrameView f{previous.empty() ? nullptr : previous.data(), source.data(), nullptr, width, height,
                    std::min(cap, kMaxRdCap)};
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // The error a frame may have at the target, and the window of PSNR a
  // frame is accepted in without a further pass.
  const double target_error = 3.0 * static_cast<double>(n) * 255.0 * 255.0 / std::pow(10.0, target_psnr / 10.0);
  constexpr double kBelow = 0.05;  // dB under the target still taken
  constexpr double kAbove = 0.4;   // dB over the target taken without another pass
  constexpr int kMaxPasses = 5;

  double lambda = work.lambda > 0 ? work.lambda : target_error / static_cast<double>(n);
  double feasible_lambda = 0;    // the largest lambda known to reach the target
  double infeasible_lambda = 0;  // the smallest known to miss it
  // The coding kept so far: the fewest bytes among those that reach the
  // target, or the least error while none does.
  std::size_t kept = SIZE_MAX;
  bool reached = false;
  double last_lambda = 0;
  double last_error = 0;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const std::size_t slot = kept == 0 ? 1 : 0;
    const RdFrameResult& r = code_trial(f, lambda, b, slot);
    const double psnr = psnr_of(r.squared_error, n);
    const double error = std::max(1.0, static_cast<double>(r.squared_error));
    if (last_lambda > 0 && lambda > 0 && lambda != last_lambda && error != last_error)
      work.slope = std::clamp(std::log(error / last_error) / std::log(lambda / last_lambda), 0.2, 3.0);
    last_lambda = lambda;
    last_error = error;
    if (psnr >= target_psnr - kBelow) {
      if (!reached || r.payload_length < b.trials[kept].result.payload_length) kept = slot;
      reached = true;
      feasible_lambda = std::max(feasible_lambda, lambda);
      if (psnr <= target_psnr + kAbove) break;
    } else {
      if (!reached && (kept == SIZE_MAX || r.squared_error < b.trials[kept].result.squared_error)) kept = slot;
      infeasible_lambda = infeasible_lambda == 0 ? lambda : std::min(infeasible_lambda, lambda);
      if (lambda == 0) break;  // nothing closer can be had under this cap
    }
    // The error grows about as lambda to the power `slope`: aim a little
    // under the target error.
    double next = lambda * std::pow(target_error * 0.93 / error, 1.0 / work.slope);
    if (feasible_lambda > 0 && next <= feasible_lambda) next = feasible_lambda * 1.15;
    if (infeasible_lambda > 0 && next >= infeasible_lambda)
      next = feasible_lambda > 0 ? std::sqrt(feasible_lambda * infeasible_lambda) : infeasible_lambda * 0.5;
    // Below this a byte is worth nearly nothing: try none at all.
    if (next < 1e-3) next = 0;
    lambda = next;
  }
  deliver(b.trials[kept], rebuilt, payload, n);
  if (b.trials[kept].result.lambda > 0) work.lambda = b.trials[kept].result.lambda;
  return {b.trials[kept].result, reached};
}

}  // namespace qmx
