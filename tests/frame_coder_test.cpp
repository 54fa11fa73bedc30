/*
 * Checks the frame coder from the choice of a code per pixel to the finished payload bytes. Small
 * frames are compared with codes and bytes worked out by hand, larger generated ones with a
 * reference coder and payload writer. Coding rewrites the frame it is given, and that rebuilt
 * frame, not the source, serves as the previous one for the next frame. One helper stops at codes
 * and literals, the other goes on to the payload. The vector level is shared state that the large
 * comparison changes and then puts back.
 */
#include "coder/frame_coder.h"

#include <gtest/gtest.h>

#include <string>

#include <random>
#include <vector>

#include "coder/rd_coder.h"
#include "coder/run_optimizer.h"
#include "common/vector_level.h"
#include "stream/payload.h"
#include "stream/stream_format.h"
#include "test_support.h"

namespace {

using qmx::Rgb565;
using testing_support::Bytes;

// What choosing codes yields for one frame: a code per pixel, a literal for each code 0, and the
// pixels after matched ones have taken their neighbour's value.
struct Coded {
  std::vector<std::uint8_t> codes;
  std::vector<Rgb565> literals;
  std::vector<Rgb565> rebuilt;
};

// Runs only the code choice. A null previous becomes an empty span, which the coder takes as no
// previous frame. The frame comes in by value because the coder changes it in place, and the
// changed copy is returned as rebuilt. EXPECT is used since a gtest ASSERT cannot stand in a
// function that returns a value.
Coded code_frame(const std::vector<Rgb565>* previous, std::vector<Rgb565> work, int w, int h,
                 int tolerance) {
  Coded out;
  out.codes.resize(static_cast<std::size_t>(w * h));
  // Room for the worst case, where each pixel is a literal; it is cut to the real count after the
  // call.
  out.literals.resize(static_cast<std::size_t>(w * h));
  const qmx::CodeChoice choice =
      qmx::choose_codes(previous ? std::span<const Rgb565>(*previous) : std::span<const Rgb565>(),
                        work, w, h, tolerance, out.codes, out.literals);
  EXPECT_TRUE(choice.ok()) << qmx::fault_text(choice.fault);
  out.literals.resize(choice.literal_count);
  out.rebuilt = work;
  return out;
}

// Runs the whole coder and returns just the bytes written. The frame comes in by reference, so on
// return the caller's pixels are the rebuilt ones. The buffer starts at full capacity because a
// smaller one is refused even for a tiny frame, and is then cut to the payload length.
Bytes encode(const std::vector<Rgb565>* previous, std::vector<Rgb565>& work, int w, int h,
             int tolerance, int level = qmx::kLevelRuns) {
  Bytes payload(qmx::kPayloadCapacity);
  const qmx::CoderResult coded = qmx::encode_frame(
      previous ? std::span<const Rgb565>(*previous) : std::span<const Rgb565>(), work, payload, w,
      h, level, tolerance);
  EXPECT_TRUE(coded.ok()) << qmx::fault_text(coded.fault);
  payload.resize(coded.payload_length);
  return payload;
}

TEST(FrameCoder, SingleColourFirstFrameFollowsTheSearchOrder) {
  const std::vector<Rgb565> frame(16, 0x1234);
  const Coded coded = code_frame(nullptr, frame, 4, 4, 1);
  // Only pixel 0 needs a literal. Pixel 2 keeps 15, carrying on the run, although 14 would match
  // too. The second row keeps 13 until its last pixel, where it changes to 14, and from the third
  // row on 10 fits throughout.
  const std::vector<std::uint8_t> expected = {0,  15, 15, 15, 13, 13, 13, 14,
                                              10, 10, 10, 10, 10, 10, 10, 10};
  EXPECT_EQ(coded.codes, expected);
  EXPECT_EQ(coded.literals, std::vector<Rgb565>{0x1234});
}

TEST(FrameCoder, EqualPreviousFrameGivesCodeFiveEverywhere) {
  const std::vector<Rgb565> frame(16, 0x1234);
  const Coded coded = code_frame(&frame, frame, 4, 4, 1);
  // Neighbours within the frame would match as well, so this also shows that the previous frame is
  // preferred.
  EXPECT_EQ(coded.codes, std::vector<std::uint8_t>(16, 5));
  EXPECT_TRUE(coded.literals.empty());
}

TEST(FrameCoder, ToleranceDecidesAndMatchedPixelsTakeTheNeighbourValue) {
  // Pixel 1 differs from pixel 0 by one step of red: a literal at -t0, a
  // copy of pixel 0 at -t1.
  const Rgb565 base = 0x8410;
  const std::vector<Rgb565> frame = {base, static_cast<Rgb565>(base + (1 << 11)), base};
  const Coded lossless = code_frame(nullptr, frame, 3, 1, 0);
  // Pixel 2 equals pixel 0 but not pixel 1, so its code 14 copies from two pixels to the left.
  EXPECT_EQ(lossless.codes, (std::vector<std::uint8_t>{0, 0, 14}));
  EXPECT_EQ(lossless.rebuilt, frame);
  const Coded lossy = code_frame(nullptr, frame, 3, 1, 1);
  EXPECT_EQ(lossy.codes, (std::vector<std::uint8_t>{0, 15, 15}));
  // Pixel 1 lost its own red step and became base, so pixel 2 is compared with the rebuilt value
  // and not with the source one.
  EXPECT_EQ(lossy.rebuilt, std::vector<Rgb565>(3, base));
}

TEST(FrameCoder, ToleranceCountsComponentStepsNotColourCloseness) {
  struct Case {
    Rgb565 a, b;
    bool match_at_t1;
  };
  // Red has 32 levels and green 64 over the same brightness range, so one step of red is about as
  // visible as two of green. Yet at -t1 the red pair matches and the green pair does not, because
  // raw steps are counted in each component.
  const Case cases[] = {
      {static_cast<Rgb565>(20 << 5), static_cast<Rgb565>(22 << 5), false},  // green 20 vs 22
      {static_cast<Rgb565>(20 << 11), static_cast<Rgb565>(21 << 11), true},  // red 20 vs 21
      {0x001F, 0x001E, true},
      {0x0000, 0xFFFF, false},
  };
  for (const Case& c : cases) {
    const Coded coded = code_frame(nullptr, {c.a, c.b}, 2, 1, 1);
    // In a 2 x 1 frame the second pixel has only its left neighbour to copy, so it gets 15 or a
    // literal.
    EXPECT_EQ(coded.codes[1] == 15, c.match_at_t1) << std::hex << c.a << " " << c.b;
  }
  // From 63 up every in-bounds neighbour matches.
  const Coded coded = code_frame(nullptr, {0x0000, 0xFFFF}, 2, 1, 63);
  // Black and white differ by 31, 63 and 31 steps, so 63 covers the widest component, green.
  EXPECT_EQ(coded.codes[1], 15);
}

TEST(FrameCoder, WithoutPreviousFrameNoPreviousFrameCodeIsUsed) {
  std::mt19937 random(7);
  std::vector<Rgb565> frame(64 * 48);
  // Four greys. 0x0841 is one step of red and blue but two of green, so at tolerance 1 different
  // greys do not match while equal ones are common.
  for (Rgb565& p : frame) p = static_cast<Rgb565>(random() % 4 * 0x0841);
  const Coded coded = code_frame(nullptr, frame, 64, 48, 1);
  // Codes 1 to 9 refer to the previous frame, so only the literal and the codes from 10 up may
  // appear.
  for (const std::uint8_t code : coded.codes) EXPECT_TRUE(code == 0 || code >= 10);
}

TEST(PackedSection, TwoCodesPerByteWithPadWhenHalfCountIsOdd) {
  struct Case {
    std::size_t codes;
    std::size_t length;
  };
  // The length is half the code count rounded up to an even number: 18 codes fill 9 bytes and take
  // 10, 2 codes fill one byte and take 2.
  for (const Case c : {Case{16, 8}, Case{12, 6}, Case{18, 10}, Case{2, 2}}) {
    std::vector<std::uint8_t> codes(c.codes, 0xA);
    // The 0xEE fill differs from both the packed codes and the pad, so a byte left unwritten shows
    // up.
    Bytes out(c.codes + 2, 0xEE);
    EXPECT_EQ(qmx::pack_codes_nibbles(codes, out), c.length) << c.codes;
    for (std::size_t i = 0; i < c.codes / 2; ++i) EXPECT_EQ(out[i], 0xAA);
    if (c.length > c.codes / 2) {
      EXPECT_EQ(out[c.codes / 2], 0x00);
    }
  }
}

// Content that exercises every path of the coder: long runs that break at
// every position of a block, runs kept under tolerance with substitution,
// left-neighbour patterns, and pixels that nothing fits.
constexpr testing_support::Picture kCoderPictures[] = {
    testing_support::Picture::noise,
    testing_support::Picture::few_close_colours,
    testing_support::Picture::drifting_blocks,
    testing_support::Picture::slow_gradient,
    testing_support::Picture::alternating_columns,
    testing_support::Picture::speckled_grey,
    testing_support::Picture::busy_and_flat_bands,  // the coder switches between its row paths
    testing_support::Picture::drifting_within_one,  // substitution chains, left codes
};

// The coder against the reference one, over many sizes, tolerances and
// kinds of content, on consecutive frames so that the previous-frame codes
// and the substitution carried between frames are exercised.
TEST(FrameCoder, AgreesWithReferenceCoderOnManyFrames) {
  // Narrow and tiny frames put many neighbours out of bounds; odd sizes leave rows that do not
  // divide into blocks; 320 x 240 is the largest frame the coder takes.
  const int sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 3}, {8, 8}, {9, 6},
                          {10, 4}, {17, 9}, {40, 7}, {64, 5}, {31, 33}, {320, 240}, {319, 239}};
  // Every level of the vector code this machine can run.
  const qmx::VectorLevel level_before = qmx::vector_level();
  const int machine = static_cast<int>(qmx::machine_vector_level());
  // Counts up from 0, which relies on the levels being ordered so that a machine can run each one
  // below its own.
  for (int level = 0; level <= machine; ++level) {
    qmx::set_vector_level(static_cast<qmx::VectorLevel>(level));
    // Seeded anew for each level, so all levels code the same pictures and a mismatch points at
    // the level.
    std::mt19937 random(12345);
    for (const auto& size : sizes) {
      const int w = size[0];
      const int h = size[1];
      for (const int tolerance : {0, 1, 2, 5, 63}) {
        for (std::size_t kind = 0; kind < std::size(kCoderPictures); ++kind) {
          std::vector<Rgb565> reference_previous;
          // Each coder continues from its own rebuilt frames, as a real run would, so a difference
          // could carry on into later frames. Both are empty for frame 0, which is coded without a
          // previous frame.
          std::vector<Rgb565> coder_previous;
          for (int frame = 0; frame < 3; ++frame) {
            const std::vector<Rgb565> source = testing_support::test_picture(random, w, h, kCoderPictures[kind], frame);
            std::vector<Rgb565> ref_work = source;
            const auto ref = testing_support::reference_choose_codes(
                frame == 0 ? nullptr : &reference_previous, ref_work, w, h, tolerance);
            const std::string where = std::to_string(w) + "x" + std::to_string(h) + " t" + std::to_string(tolerance) +
                                      " kind " + std::to_string(kind) + " frame " + std::to_string(frame) +
                                      " level " + std::to_string(level);
            const Coded got = code_frame(frame == 0 ? nullptr : &coder_previous, source, w, h, tolerance);
            ASSERT_EQ(got.codes, ref.codes) << where;
            ASSERT_EQ(got.literals, ref.literals) << where;
            ASSERT_EQ(got.rebuilt, ref_work) << where;
            // The payload as the converter writes it, runs built by the coder.
            std::vector<Rgb565> work = source;
            ASSERT_EQ(encode(frame == 0 ? nullptr : &coder_previous, work, w, h, tolerance),
                      testing_support::reference_payload(ref.codes, ref.literals, qmx::kLevelRuns))
                << where;
            ASSERT_EQ(work, ref_work) << where;
            reference_previous = ref_work;
            coder_previous = got.rebuilt;
          }
        }
      }
    }
  }
  qmx::set_vector_level(level_before);
}

TEST(EncodeFrame, PackedPayloadHoldsSectionLengthCodesAndLiterals) {
  std::vector<Rgb565> frame(16, 0x1234);
  const Bytes payload = encode(nullptr, frame, 4, 4, 1, qmx::kLevelPacked);
  // Four zero bytes mark a packed section. Each following byte holds two codes, the earlier in the
  // high half, so codes 0 and 15 give 0x0F. The literal 0x1234 comes last, low byte first.
  const Bytes expected = {0, 0, 0, 0, 0x0F, 0xFF, 0xDD, 0xDE, 0xAA, 0xAA, 0xAA, 0xAA, 0x34, 0x12};
  EXPECT_EQ(payload, expected);
}

TEST(RunLengthSection, AStretchOfEqualCodesTakesOneRunPerSixteen) {
  struct Case {
    std::size_t count, runs;
  };
  // The count is divided by 16 and rounded up, so 16 still fits one run and 17 needs two.
  for (const Case c : {Case{1, 1}, Case{15, 1}, Case{16, 1}, Case{17, 2}, Case{32, 2}, Case{33, 3}})
    EXPECT_EQ(qmx::runs_for_stretch(c.count), c.runs) << c.count;
}

TEST(RunLengthSection, RunsOfAtMostSixteenCodesAndAPadToEvenLength) {
  struct Case {
    std::vector<std::uint8_t> codes;
    Bytes bytes;
  };
  // A run byte has the code in its high half and the length less one in its low half: 17 sevens
  // are 0x7F for sixteen and 0x70 for one. The pad is the same byte as a single code 0, so its
  // value alone does not tell it from a run.
  const Case cases[] = {
      {std::vector<std::uint8_t>(17, 7), {0x7F, 0x70}},
      {std::vector<std::uint8_t>(16, 5), {0x5F, 0x00}},
      {{3}, {0x30, 0x00}},
      {{1, 2, 2, 3}, {0x10, 0x21, 0x30, 0x00}},
      {std::vector<std::uint8_t>(33, 0), {0x0F, 0x0F, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    Bytes out(c.codes.size() + 2, 0xEE);
    out.resize(qmx::pack_codes_runs(c.codes, out));
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(EncodeFrame, SectionChoiceKeepsRunsOnlyWhenShorterThanHalfThePixelCount) {
  std::vector<Rgb565> first(16, 0x1234);
  // The codes fall into runs of 1, 3, 3, 1 and 8, which is five bytes and a pad. Six is below 16 /
  // 2 = 8, so the runs stay and the first four bytes hold their length.
  EXPECT_EQ(encode(nullptr, first, 4, 4, 1),
            (Bytes{6, 0, 0, 0, 0x00, 0xF2, 0xD2, 0xE0, 0xA7, 0x00, 0x34, 0x12}));
  std::vector<Rgb565> again(16, 0x1234);
  // Here first already holds the rebuilt pixels of the call above, which is what the next frame
  // must be coded against.
  EXPECT_EQ(encode(&first, again, 4, 4, 1), (Bytes{2, 0, 0, 0, 0x5F, 0x00}));
  // Codes 0, 0, 14, 14: two run bytes against n / 2 = 2, so packed wins.
  std::vector<Rgb565> tie = {0x0000, 0xFFFF, 0x0000, 0xFFFF};
  EXPECT_EQ(encode(nullptr, tie, 4, 1, 1), (Bytes{0, 0, 0, 0, 0x00, 0xEE, 0x00, 0x00, 0xFF, 0xFF}));
}

// The section writers against the reference payload writer, on random
// code sequences of every length up to a few blocks, with runs of every
// length and both levels; the section sizes that coders cost with agree
// with what the writers write.
TEST(EncodeFrame, PayloadWritersAgreeWithReference) {
  std::mt19937 random(4242);
  Bytes payload(qmx::kPayloadCapacity);
  for (std::size_t n = 1; n < 200; ++n) {
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<std::uint8_t> codes;
      while (codes.size() < n) {
        // Trial 0 makes runs of 1 or 2, trial 1 goes just past the limit of 16, and the others
        // reach 40. Trial 3 draws from two codes only, so neighbouring runs often join into longer
        // ones.
        const std::size_t run = 1 + random() % (trial == 0 ? 2 : trial == 1 ? 17 : 40);
        codes.insert(codes.end(), std::min(run, n - codes.size()), static_cast<std::uint8_t>(random() % (trial == 3 ? 2 : 16)));
      }
      std::vector<Rgb565> literals;
      // The payload carries one literal for each code 0, so the two lists have to agree before
      // they are written.
      for (const std::uint8_t code : codes)
        if (code == 0) literals.push_back(static_cast<Rgb565>(random()));
      // Counts the runs apart from the writer, ending each at a change of code or at 16.
      std::size_t runs = 0;
      for (std::size_t i = 0; i < n; runs += 1) {
        std::size_t length = 1;
        while (i + length < n && codes[i + length] == codes[i] && length < 16) ++length;
        i += length;
      }
      Bytes section(n + 2);
      ASSERT_EQ(qmx::pack_codes_runs(codes, section), qmx::run_section_size(runs)) << "n " << n;
      ASSERT_EQ(qmx::pack_codes_nibbles(codes, section), qmx::packed_section_size(n)) << "n " << n;
      for (const int level : {qmx::kLevelPacked, qmx::kLevelRuns}) {
        const std::size_t length = qmx::write_payload(codes, literals, level, payload);
        const Bytes got(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
        // An odd count keeps its runs even when the packed level is asked for, so the reference is
        // passed 2 in both rounds.
        ASSERT_EQ(got, testing_support::reference_payload(codes, literals, n % 2 != 0 ? 2 : level))
            << "n " << n << " trial " << trial << " level " << level;
        // The section actually kept decides the level read back from the payload as well as its
        // total size.
        const bool runs_kept = qmx::keeps_run_section(n, qmx::run_section_size(runs), level);
        ASSERT_EQ(qmx::payload_level(got), runs_kept ? qmx::kLevelRuns : qmx::kLevelPacked);
        ASSERT_EQ(length, qmx::payload_size(runs_kept ? qmx::run_section_size(runs) : qmx::packed_section_size(n),
                                            literals.size()));
      }
    }
  }
}

TEST(EncodeFrame, OddPixelCountAlwaysKeepsItsRuns) {
  // 3 x 1 with codes 0, 0, 0... would pack into one byte and lose a code;
  // the runs carry all three even though 2 bytes are not below 3 / 2.
  std::vector<Rgb565> frame = {0x0000, 0xFFFF, 0x1234};
  const Bytes payload = encode(nullptr, frame, 3, 1, 0);
  // 0x02 is code 0 for three pixels and the next byte is the pad. The three literals follow, low
  // byte first.
  EXPECT_EQ(payload, (Bytes{2, 0, 0, 0, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x34, 0x12}));
}

// Each coder names the fault in its arguments, with a text, and writes
// no payload.
TEST(Coders, NameTheFaultInTheirArguments) {
  using qmx::CoderFault;
  struct Case {
    int w, h, tolerance;
    std::size_t frame, previous, source, payload;  // pixels, pixels (0: none), pixels, bytes
    CoderFault fault;
  };
  constexpr std::size_t kRoom = qmx::kPayloadCapacity;
  // Each row breaks a single argument and keeps the others valid, so the fault can have one cause.
  // The oversized frames get 400 pixels, enough for 321 x 1, so that they do not count as short.
  const Case cases[] = {
      {0, 1, 1, 4, 0, 4, kRoom, CoderFault::frame_size},
      {321, 1, 1, 400, 0, 400, kRoom, CoderFault::frame_size},
      {1, 241, 1, 400, 0, 400, kRoom, CoderFault::frame_size},
      {4, 4, -1, 16, 0, 16, kRoom, CoderFault::negative_error},
      {2, 2, 1, 3, 0, 4, kRoom, CoderFault::short_frame},
      {2, 2, 1, 4, 3, 4, kRoom, CoderFault::short_previous},
      {2, 2, 1, 4, 0, 4, 100, CoderFault::short_payload},
      {2, 2, 1, 4, 0, 3, kRoom, CoderFault::short_source},  // the two coders that measure against it
  };
  std::vector<Rgb565> work(qmx::kMaxPixels, 0x1234);
  const std::vector<Rgb565> previous(qmx::kMaxPixels, 0);
  const std::vector<qmx::Rgb888> source(qmx::kMaxPixels);
  Bytes payload(kRoom);
  qmx::OptimizerWork optimizer_work;
  qmx::RdWork rd_work;
  std::vector<std::uint8_t> codes(qmx::kMaxPixels);
  std::vector<Rgb565> literals(qmx::kMaxPixels);
  for (const Case& c : cases) {
    // Cutting spans from full-size buffers varies the lengths without allocating; a previous
    // length of 0 gives the empty span that means none.
    const std::span<Rgb565> frame = std::span(work).first(c.frame);
    const std::span<const Rgb565> before = std::span(previous).first(c.previous);
    const std::span<const qmx::Rgb888> eight_bit = std::span(source).first(c.source);
    const std::span<std::uint8_t> room = std::span(payload).first(c.payload);
    const std::string what(qmx::fault_text(c.fault));
    const bool measures = c.fault == CoderFault::short_source;
    // The code choice takes neither source nor payload, so a row that shortens one of these must
    // succeed here. The plain coder below takes a payload but no source.
    EXPECT_EQ(qmx::choose_codes(before, frame, c.w, c.h, c.tolerance, codes, literals).fault,
              measures || c.fault == CoderFault::short_payload ? CoderFault::none : c.fault)
        << what;
    const qmx::CoderResult plain = qmx::encode_frame(before, frame, room, c.w, c.h, qmx::kLevelRuns, c.tolerance);
    EXPECT_EQ(plain.fault, measures ? CoderFault::none : c.fault) << what;
    const qmx::CoderResult optimized =
        qmx::encode_frame_optimized(before, frame, room, c.w, c.h, c.tolerance, optimizer_work, eight_bit);
    EXPECT_EQ(optimized.fault, c.fault) << what;
    EXPECT_EQ(optimized.payload_length, 0u) << what;
    const qmx::RdFrameResult weighed =
        qmx::encode_frame_rd(before, eight_bit, frame, room, c.w, c.h, 100, c.tolerance, rd_work);
    EXPECT_EQ(weighed.fault, c.fault) << what;
    EXPECT_EQ(weighed.payload_length, 0u) << what;
    EXPECT_NE(qmx::fault_text(c.fault), "");
  }
  EXPECT_EQ(qmx::fault_text(CoderFault::none), "");
  // The frame is one colour and would need a single literal, yet room for three is refused: both
  // buffers are measured against the four pixels.
  EXPECT_EQ(qmx::choose_codes({}, work, 2, 2, 1, std::span(codes).first(3), literals).fault, CoderFault::short_room);
  EXPECT_EQ(qmx::choose_codes({}, work, 2, 2, 1, codes, std::span(literals).first(3)).fault, CoderFault::short_room);
}

}  // namespace
