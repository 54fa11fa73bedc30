#include "coder/frame_coder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "coder/block_masks.h"
#include "coder/coder_core.h"
#include "coder/search_order.h"
#include "stream/payload.h"

namespace qmx {
namespace {

using namespace coder_core;

// A row whose codes stopped fitting more often than once in this many
// pixels is followed by one coded with the block pass; where runs are
// longer they are followed. At tolerance 0 the block walk costs less (no
// substitution, no left-neighbour tests), so it pays for longer runs too.
// Measured on the benchmark's content; both paths give the same codes.
constexpr std::size_t kBusyRunLength = 3;
constexpr std::size_t kBusyRunLengthExact = 8;

// Adds `count` codes `code` to the runs: first to the open run when it
// has that code (`same_code`) and room, then in new runs of up to 16.
// Works in locals: stores through `runs` could alias the caller's counters.
void extend_runs(std::uint8_t* runs, std::size_t& open_run, std::size_t& run_length, bool same_code, int code,
                 std::size_t count) {
  const std::uint8_t single = run_byte(code, 1);
  std::size_t open = open_run;
  std::size_t length = run_length;
  if (same_code && length < kLongestRun) {
    const std::size_t taken = std::min(kLongestRun - length, count);
    length += taken;
    count -= taken;
    runs[open] = lengthen_run(single, length);
  }
  for (; count > 0; count -= length) {
    length = std::min(kLongestRun, count);
    runs[++open] = lengthen_run(single, length);
  }
  open_run = open;
  run_length = length;
}

// Where a frame's choices go: the literal values, and the codes as the
// run-length section, built run by run as they are chosen (runs of at most
// 16 equal codes, each as long as it can be). The byte of the open run is
// rewritten as the run grows, so that adding a code takes no branch.
struct CodeSink {
  Rgb565* literals;
  std::uint8_t* runs;
  std::size_t literal_count = 0;
  std::size_t open_run = SIZE_MAX;  // index of the open run's byte; none yet
  int run_code = -1;                // the open run's code
  std::size_t run_length = 0;       // 1..16 while a run is open
  std::size_t searches = 0;         // pixels whose previous code did not fit

  void add(int code) {
    const bool new_run = code != run_code || run_length == kLongestRun;
    open_run += new_run;
    run_length = new_run ? 1 : run_length + 1;
    run_code = code;
    runs[open_run] = run_byte(code, run_length);
  }
  void add_repeated(int code, std::size_t count) {
    extend_runs(runs, open_run, run_length, code == run_code, code, count);
    run_code = code;
  }
  void add_literal(Rgb565 value) { literals[literal_count++] = value; }
  // The run bytes so far.
  std::size_t run_count() const { return open_run + 1; }  // 0 when no code was added
};

// A pixel's components in 16-bit fields of one word (blue, green, red from
// the bottom), so that one subtraction compares all three.
constexpr std::uint64_t spread_components(Rgb565 p) {
  return (p & 0x1Fu) | std::uint64_t{p & 0x7E0u} << 11 | std::uint64_t{p & 0xF800u} << 21;
}

// The left-neighbour test of the walk above tolerance 0, on spread pixels.
// With t at most kToleranceCap (63), each field of (u + K) - v is u_c - v_c + t + 0x100,
// which lies in (0, 0x200) and borrows from no other field; a component
// fits when that is at least 0x100 (bit 8 set) and at most 0x100 + 2t
// (bit 15 clear after adding 0x7EFF - 2t).
struct LeftTest {
  static constexpr std::uint64_t kFields = 0x0000'0001'0001'0001;
  std::uint64_t offset;  // K = (t + 0x100) in every field
  std::uint64_t upper;   // 0x7EFF - 2t in every field

  explicit LeftTest(int tolerance) {
    const std::uint64_t t = static_cast<std::uint64_t>(capped_tolerance(tolerance));
    offset = (t + 0x100) * kFields;
    upper = (0x7EFF - 2 * t) * kFields;
  }
  // `left` is spread_components(u) + offset, `value` spread_components(v).
  bool fits(std::uint64_t left, std::uint64_t value) const {
    const std::uint64_t f = left - value;
    return (((f & 0x100 * kFields) ^ 0x100 * kFields) | ((f + upper) & 0x8000 * kFields)) == 0;
  }
};

// The one-code run byte of each rank's code.
inline constexpr std::array<std::uint8_t, kCodeCount> kRankRunByte = [] {
  std::array<std::uint8_t, kCodeCount> bytes{};
  for (std::size_t rank = 0; rank < kCodeCount; ++rank) bytes[rank] = run_byte(kRankCode[rank], 1);
  return bytes;
}();

// The interior pixels of a row, [cursor, cursor + count), with the block
// pass: every pixel's set of fitting codes first, then a walk that keeps
// the previous code while it fits and else takes the first fitting one of
// the search order (the lowest rank bit). Above tolerance 0 the walk tests
// codes 14 and 15 itself, against the left pixels as substituted, and
// gives each pixel its neighbour's value. The walk works on ranks (a code
// is looked up only for its run byte), keeps what it carries in locals
// (stores through the sink would alias it) and writes run bytes, not
// codes: the codes are rebuilt from the runs when the packed section is
// wanted.
template <bool kExact, bool kLiteralStretches>
void walk_block_stretch(CoderState& s, std::size_t count, CodeSink& sink, int& last_code,
                        const std::uint16_t* masks) {
  Rgb565* const work = s.work;
  // Where the value of each rank's code comes from, per pixel index; the
  // literal keeps its own. Without a previous frame its codes never fit.
  std::array<const Rgb565*, kCodeCount> from_rank{};
  for (int code = 0; code < kCodeCount; ++code) {
    const Rgb565* const source = code == kLiteralCode ? work : source_of(s, code);
    from_rank[kSearchRank[static_cast<std::size_t>(code)]] =
        source == nullptr ? nullptr : source + (code == kLiteralCode ? 0 : s.offset[static_cast<std::size_t>(code)]);
  }
  constexpr unsigned kLiteralRank = kSearchRank[kLiteralCode];
  constexpr unsigned kRank14 = kSearchRank[14];
  constexpr unsigned kRank15 = kSearchRank[15];
  const LeftTest left_test(s.tolerance);
  Rgb565* const literals = sink.literals;
  std::uint8_t* const runs = sink.runs;
  std::size_t literal_count = sink.literal_count;
  std::size_t open_run = sink.open_run;
  unsigned run_rank = sink.run_code < 0 ? kCodeCount : kSearchRank[static_cast<std::size_t>(sink.run_code)];
  std::size_t run_length = sink.run_length;
  std::size_t searches = 0;
  unsigned last_rank = kSearchRank[static_cast<std::size_t>(last_code)];
  const Rgb565* kept_from = from_rank[last_rank];  // the last code's source
  std::uint64_t left2 = spread_components(work[-2]) + left_test.offset;
  std::uint64_t left1 = spread_components(work[-1]) + left_test.offset;
  for (std::size_t i = 0; i < count; ++i) {
    if constexpr (kExact && kLiteralStretches) {
      // At tolerance 0 a pixel that nothing fits is a literal; in rows that
      // are mostly literals (noise), a stretch of them after a literal is
      // added whole. Elsewhere the test would cost more than it saves.
      if (last_rank == kLiteralRank && masks[i] == 0) {
        std::size_t end = i + 1;
        while (end < count && masks[end] == 0) ++end;
        const std::size_t stretch = end - i;
        std::memcpy(literals + literal_count, work + i, stretch * sizeof(Rgb565));
        literal_count += stretch;
        searches += stretch;
        extend_runs(runs, open_run, run_length, run_rank == kLiteralRank, kLiteralCode, stretch);
        run_rank = kLiteralRank;
        i = end - 1;
        continue;
      }
    }
    const Rgb565 value = work[i];
    unsigned fitting = masks[i];
    if constexpr (!kExact) {
      const std::uint64_t spread = spread_components(value);
      fitting |= static_cast<unsigned>(left_test.fits(left2, spread)) << kRank14 |
                 static_cast<unsigned>(left_test.fits(left1, spread)) << kRank15;
    }
    const bool keeps = (fitting >> last_rank & 1u) != 0;
    const unsigned rank = keeps ? last_rank : static_cast<unsigned>(std::countr_zero(fitting | kLiteralRankBit));
    searches += !keeps;
    literals[literal_count] = value;
    literal_count += rank == kLiteralRank;
    if constexpr (!kExact) {
      // The pixel takes its neighbour's value (at tolerance 0 they are
      // equal). Branches rather than a table: a predicted branch lets the
      // next pixel's tests start before this pixel's code is known.
      Rgb565 taken = value;
      if (keeps) {
        taken = kept_from[i];
      } else if (rank != kLiteralRank) {
        kept_from = from_rank[rank];
        taken = kept_from[i];
      } else {
        kept_from = work;
      }
      work[i] = taken;
      left2 = left1;
      left1 = spread_components(taken) + left_test.offset;
    }
    const bool new_run = rank != run_rank || run_length == kLongestRun;
    open_run += new_run;
    run_length = new_run ? 1 : run_length + 1;
    run_rank = rank;
    runs[open_run] = lengthen_run(kRankRunByte[rank], run_length);
    last_rank = rank;
  }
  sink.literal_count = literal_count;
  sink.open_run = open_run;
  sink.run_code = kRankCode[run_rank];
  sink.run_length = run_length;
  sink.searches += searches;
  last_code = kRankCode[last_rank];
  advance(s, count);
}

void code_block_stretch(CoderState& s, std::size_t count, CodeSink& sink, int& last_code,
                        std::uint16_t* masks, bool mostly_literals) {
  block_fit_masks({s.work, s.prev, s.width, s.tolerance}, count, masks);
  if (s.tolerance != 0)
    walk_block_stretch<false, false>(s, count, sink, last_code, masks);
  else if (mostly_literals)
    walk_block_stretch<true, true>(s, count, sink, last_code, masks);
  else
    walk_block_stretch<true, false>(s, count, sink, last_code, masks);
}

// The same pixels by following runs: the running code is extended eight
// pixels at a time, and only where it breaks are all neighbours tested.
// Fastest where runs are long (flat content).
void code_run_stretch(CoderState& s, std::size_t count, CodeSink& sink, int& last_code) {
  while (count > 0) {
    if (last_code != kLiteralCode) {
      const std::size_t kept = follow_run<true>(s, last_code, count);
      if (kept > 0) sink.add_repeated(last_code, kept);
      advance(s, kept);
      count -= kept;
      if (count == 0) break;
    }
    const Rgb565 value = *s.work;
    last_code = search_interior(s);
    if (last_code == kLiteralCode) sink.add_literal(value);
    sink.add(last_code);
    ++sink.searches;
    advance(s, 1);
    --count;
  }
}

// Codes the whole frame into `sink`.
void code_frame(CoderState& s, CodeSink& sink, std::uint16_t* masks) {
  const int width = s.width;
  const int height = s.height;
  // Columns [0, interior_begin) and [interior_end, width) of every row, and
  // rows 0, 1 and height - 1 entirely, take the checked variant.
  const int interior_begin = std::min(2, width);
  const int interior_end = std::max(interior_begin, width - 1);
  const std::size_t interior = static_cast<std::size_t>(interior_end - interior_begin);
  int last_code = kLiteralCode;  // carries over from one row to the next
  auto code_checked = [&](int x, int y) {
    const Rgb565 value = *s.work;
    last_code = choose_code_checked(s, x, y, last_code);
    if (last_code == kLiteralCode) sink.add_literal(value);
    sink.add(last_code);
    advance(s, 1);
  };
  std::size_t searches_before_row = 0;
  std::size_t literals_before_row = 0;
  bool busy = true;             // whether the last row's codes stopped fitting often
  bool mostly_literals = false; // whether most of the last row were literals
  for (int y = 0; y < height; ++y) {
    const bool interior_row = y >= 2 && y <= height - 2;
    if (!interior_row) {
      for (int x = 0; x < width; ++x) code_checked(x, y);
    } else {
      for (int x = 0; x < interior_begin; ++x) code_checked(x, y);
      // Both paths give the same codes; which is faster depends on how
      // long the runs are, and a row is much like the one above it.
      if (busy)
        code_block_stretch(s, interior, sink, last_code, masks, mostly_literals);
      else
        code_run_stretch(s, interior, sink, last_code);
      for (int x = interior_end; x < width; ++x) code_checked(x, y);
      const std::size_t run_length = s.tolerance == 0 ? kBusyRunLengthExact : kBusyRunLength;
      busy = (sink.searches - searches_before_row) * run_length > interior;
      mostly_literals = (sink.literal_count - literals_before_row) * 4 > interior * 3;
      searches_before_row = sink.searches;
      literals_before_row = sink.literal_count;
    }
  }
}

}  // namespace

CodeChoice choose_codes(std::span<const Rgb565> previous, std::span<Rgb565> working,
                        int width, int height, int tolerance, std::span<std::uint8_t> codes,
                        std::span<Rgb565> literals) {
  if (const CoderFault fault = frame_arguments_fault(width, height, tolerance, working.size(), previous);
      fault != CoderFault::none)
    return {.fault = fault};
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (codes.size() < n || literals.size() < n) return {.fault = CoderFault::short_room};
  CoderState s = start_frame(previous, working, width, height, tolerance);
  std::vector<std::uint8_t> runs(n + 1);
  std::vector<std::uint16_t> masks(static_cast<std::size_t>(width));
  CodeSink sink{literals.data(), runs.data()};
  code_frame(s, sink, masks.data());
  std::vector<std::uint8_t> expanded(n + kLongestRun);
  expand_runs(std::span(runs).first(sink.run_count()), expanded);
  std::copy_n(expanded.begin(), n, codes.begin());
  return {.literal_count = sink.literal_count};
}

CoderResult encode_frame(std::span<const Rgb565> previous, std::span<Rgb565> working,
                         std::span<std::uint8_t> payload, int width, int height, int level,
                         int tolerance, CoderWork& work) {
  if (const CoderFault fault =
          coding_arguments_fault(width, height, tolerance, working.size(), previous, payload.size());
      fault != CoderFault::none)
    return {.fault = fault};
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  CoderState s = start_frame(previous, working, width, height, tolerance);
  CodeSink sink{work.literals.get(), work.runs.get()};
  code_frame(s, sink, work.masks.get());
  return {.payload_length =
              write_payload_from_runs(std::span(work.runs.get(), sink.run_count()), n,
                                      std::span<const Rgb565>(work.literals.get(), sink.literal_count), level,
                                      payload, std::span(work.codes.get(), n + kLongestRun))};
}

CoderResult encode_frame(std::span<const Rgb565> previous, std::span<Rgb565> working,
                         std::span<std::uint8_t> payload, int width, int height, int level,
                         int tolerance) {
  static CoderWork work;
  return encode_frame(previous, working, payload, width, height, level, tolerance, work);
}

}  // namespace qmx
