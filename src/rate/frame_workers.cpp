#include "rate/frame_workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "coder/rd_coder.h"
#include "stream/payload.h"
#include "stream/stream_format.h"

namespace qmx {
namespace {

// A slot's word: the rows published (low 16 bits), whether the frame is
// final, and the epoch of what is published.
constexpr std::uint32_t kRowBits = 0xFFFF;
constexpr std::uint32_t kFinalBit = 1u << 16;
constexpr int kEpochShift = 17;
static_assert(kMaxHeight <= static_cast<int>(kRowBits));

constexpr int rows_of(std::uint32_t word) { return static_cast<int>(word & kRowBits); }
constexpr std::uint32_t epoch_of(std::uint32_t word) { return word >> kEpochShift; }
constexpr bool is_final(std::uint32_t word) { return (word & kFinalBit) != 0; }
constexpr std::uint32_t word_of(std::uint32_t epoch, int rows) {
  return epoch << kEpochShift | static_cast<std::uint32_t>(rows);
}

// How often a waiter looks again, giving way to other threads, before it
// sleeps: a sleeping thread may wake late on a loaded machine, and most
// waits are for one row of the frame before.
constexpr int kSpinRounds = 200;

}  // namespace

struct FrameWorkers::Shared {
  // One frame in flight: its input, what it publishes for its successor
  // and its final coding. `word` and `frame` change only under `m`, and
  // every change is told through `rows_changed`, and through `changed`
  // too unless only more rows came: a thread that waits for the final bit
  // or an epoch is not woken for every row. The published picture is
  // written and read under `m` too.
  struct Slot {
    std::mutex m;
    std::condition_variable changed;
    std::condition_variable rows_changed;
    std::atomic<std::int64_t> frame{-1};
    std::atomic<std::uint32_t> word{0};
    WorkerInput input;
    std::vector<Rgb565> picture = std::vector<Rgb565>(kMaxPixels);
    std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(kPayloadCapacity);
    std::size_t payload_length = 0;
    std::uint64_t squared_error = 0;
    CoderFault fault = CoderFault::none;
    FrameTries tries;  // for a PSNR target
    bool repeat = false;
    // Coding the frame again after its first coding: what it publishes
    // may change more than once, and its successor waits for it to be
    // final rather than code against each coding.
    std::atomic<bool> searching{false};
  };

  Shared(int thread_count, double coding_lambda, int coding_cap)
      : threads(std::max(1, thread_count)),
        lambda(coding_lambda),
        cap(coding_cap),
        slots(static_cast<std::size_t>(2 * threads + 2)) {}

  Slot& slot(std::int64_t frame) { return slots[static_cast<std::size_t>(frame % static_cast<std::int64_t>(slots.size()))]; }

  // Waits until `ready()` or a stop, woken by `s`'s `told` (see Slot);
  // true when ready.
  template <class Ready>
  bool wait_for(Slot& s, std::condition_variable Slot::*told, Ready ready) {
    for (int i = 0; i < kSpinRounds; ++i) {
      if (quit.load(std::memory_order_acquire)) return false;
      if (ready()) return true;
      std::this_thread::yield();
    }
    std::unique_lock lock(s.m);
    (s.*told).wait(lock, [&] { return quit.load(std::memory_order_acquire) || ready(); });
    return !quit.load(std::memory_order_acquire);
  }
  template <class Ready>
  bool wait_for(Slot& s, Ready ready) {
    return wait_for(s, &Slot::changed, ready);
  }

  // Tells every waiter on `s` of a change that is not only more rows.
  static void tell_all(Slot& s) {
    s.changed.notify_all();
    s.rows_changed.notify_all();
  }

  void work(int worker);

  const int threads;
  const double lambda;
  const int cap;
  std::vector<Slot> slots;
  std::atomic<bool> quit{false};
  std::int64_t submitted = 0;  // the main thread's alone
  std::int64_t taken = 0;
  // Last, so that the workers end before the slots go.
  std::vector<std::jthread> workers;
};

namespace {

using Slot = FrameWorkers::Shared::Slot;

// One coding of a frame against the rows its predecessor publishes in one
// epoch; what it rebuilds is published in the frame's own slot, under a
// new epoch from the first row that differs from what was there.
class WavefrontGate final : public RdRowGate {
 public:
  WavefrontGate(FrameWorkers::Shared& shared, Slot* before, Slot& own, std::span<Rgb565> previous, int width,
                int height)
      : shared_(shared), before_(before), own_(own), previous_(previous), width_(width), height_(height) {}

  // A new coding against the predecessor's current epoch.
  void start() {
    base_ = before_ != nullptr ? epoch_of(before_->word.load(std::memory_order_acquire)) : 0;
    copied_ = 0;
    diverged_ = false;
    abandoned_ = false;
  }

  // One more coding of the frame, against the rows read so far: its rows
  // are held against what the one before published.
  void next_coding() { diverged_ = false; }

  bool previous_rows(int rows) override {
    if (before_ == nullptr) return true;
    if (rows <= copied_) {
      // Rows read already: a coding against an epoch that has gone is
      // given up at once rather than at its end.
      if (epoch_of(before_->word.load(std::memory_order_acquire)) == base_) return true;
      abandoned_ = true;
      return false;
    }
    const bool ready = shared_.wait_for(*before_, &Slot::rows_changed, [&] {
      const std::uint32_t word = before_->word.load(std::memory_order_acquire);
      return epoch_of(word) != base_ || rows_of(word) >= rows;
    });
    std::lock_guard lock(before_->m);
    const std::uint32_t word = before_->word.load(std::memory_order_relaxed);
    if (!ready || epoch_of(word) != base_) {
      abandoned_ = true;
      return false;
    }
    const std::size_t w = static_cast<std::size_t>(width_);
    const int available = rows_of(word);
    std::copy(before_->picture.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(copied_) * w),
              before_->picture.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(available) * w),
              previous_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(copied_) * w));
    copied_ = available;
    return true;
  }

  void row_coded(int y, std::span<const Rgb565> row) override {
    const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(width_);
    // Only this thread writes the slot's picture: it reads it unlocked.
    const std::uint32_t word = own_.word.load(std::memory_order_relaxed);
    if (!diverged_ && y < rows_of(word)) {
      if (std::equal(row.begin(), row.end(), own_.picture.begin() + static_cast<std::ptrdiff_t>(at))) return;
      diverged_ = true;
      publish(at, row, word_of(epoch_of(word) + 1, y + 1));
      return;
    }
    publish(at, row, word_of(epoch_of(word), y + 1));
  }

  // The coding's chosen picture, published under a new epoch where it
  // differs from the first trial's.
  void finish(std::span<const Rgb565> picture) {
    const std::uint32_t word = own_.word.load(std::memory_order_relaxed);
    if (std::equal(picture.begin(), picture.end(), own_.picture.begin())) return;
    publish(0, picture, word_of(epoch_of(word) + 1, height_));
  }

  // Waits for the predecessor to be final: true when it is, in the epoch
  // this coding read.
  bool predecessor_final() {
    if (before_ == nullptr) return true;
    if (!shared_.wait_for(*before_, [&] {
          const std::uint32_t word = before_->word.load(std::memory_order_acquire);
          return is_final(word) || epoch_of(word) != base_;
        }))
      return false;
    return epoch_of(before_->word.load(std::memory_order_acquire)) == base_;
  }

  bool abandoned() const { return abandoned_; }

 private:
  void publish(std::size_t at, std::span<const Rgb565> pixels, std::uint32_t word) {
    bool new_epoch = false;
    {
      std::lock_guard lock(own_.m);
      std::copy(pixels.begin(), pixels.end(), own_.picture.begin() + static_cast<std::ptrdiff_t>(at));
      new_epoch = epoch_of(own_.word.load(std::memory_order_relaxed)) != epoch_of(word);
      own_.word.store(word, std::memory_order_release);
    }
    if (new_epoch)
      FrameWorkers::Shared::tell_all(own_);
    else
      own_.rows_changed.notify_all();
  }

  FrameWorkers::Shared& shared_;
  Slot* const before_;  // null for the first frame
  Slot& own_;
  const std::span<Rgb565> previous_;
  const int width_;
  const int height_;
  std::uint32_t base_ = 0;
  int copied_ = 0;
  bool diverged_ = false;
  bool abandoned_ = false;
};

}  // namespace

namespace {

// A frame's codings for a PSNR target, the first against the rows its
// predecessor publishes, the others (decided by the controller from the
// first) once the predecessor is final; a frame whose source repeats its
// predecessor's, coded in about its fewest bytes, is that picture again.
// Behind a predecessor that codes its frame again the first coding waits
// for it to be final: the codings it would follow are mostly thrown away,
// and on a busy machine they take the cores of the frames that count.
// False when the frame is to be coded again from the start (the
// predecessor's epoch changed) or the workers stop.
template <class Code>
bool code_to_target(WavefrontGate& gate, Slot* before, Slot& own, const std::atomic<bool>& quit,
                    std::span<const Rgb565> previous, std::span<Rgb565> rebuilt, std::span<std::uint8_t> code_room,
                    double reach, Code&& code) {
  const WorkerInput& in = own.input;
  const std::size_t n = static_cast<std::size_t>(in.width) * static_cast<std::size_t>(in.height);
  own.tries = {};
  own.repeat = false;
  if (before != nullptr && repeats_previous(in.source, before->input.source)) {
    if (!gate.predecessor_final()) return false;
    const FrameTrial before_coding{0, before->payload_length, before->squared_error};
    if (at_fewest_bytes(before_coding, n)) {
      if (!gate.previous_rows(in.height)) return false;
      const FrameTrial kept = repeat_previous(previous, rebuilt, own.payload, code_room, n, before->squared_error);
      if (kept.payload_length > 0) gate.finish(rebuilt.first(n));
      // It refuses only buffers shorter than the frame.
      own.fault = kept.payload_length > 0 ? CoderFault::none : CoderFault::short_frame;
      own.tries.tries[0] = kept;
      own.tries.count = 1;
      own.repeat = true;
      return true;
    }
  }
  // Behind a frame that codes again (or none) the first coding starts
  // once the predecessor is final, and so does its successor's: it reads
  // no rows as they come and hands none over, and needs no gate (which
  // costs). Elsewhere the successor follows its rows.
  const bool behind_search = before == nullptr || before->searching.load(std::memory_order_acquire);
  if (behind_search && !(gate.predecessor_final() && gate.previous_rows(in.height))) return false;
  std::size_t made = 0;
  bool again = false;  // coded from the start once more
  own.tries = code_frame_tries(in.goal, in.state, [&](double lambda) -> FrameTrial {
    if (made > 0) own.searching.store(true, std::memory_order_release);
    gate.next_coding();
    const RdFrameResult r = code(lambda, made == 0 && !behind_search);
    again = quit.load(std::memory_order_acquire) || gate.abandoned();
    if (again) return {};
    if (r.payload_length > 0) gate.finish(rebuilt.first(n));
    // The first coding read the predecessor's rows as they came; the
    // controller decides from a coding against its final picture.
    again = made++ == 0 && !gate.predecessor_final();
    if (again) return {};
    return {lambda, r.payload_length, r.squared_error};
  }, reach);
  return !again;
}

}  // namespace

void FrameWorkers::Shared::work(int worker) {
  RdWork rd_work;
  std::vector<Rgb565> previous(kMaxPixels);
  std::vector<Rgb565> rebuilt(kMaxPixels);
  bool packed_won = false;  // by this worker's last frame: its next one tries the packed trial first
  std::vector<std::uint16_t> weights;
  std::vector<float> future;
  std::vector<float> earlier;
  std::vector<const ReuseLinks*> links;
  std::vector<std::uint8_t> code_room(kMaxPixels);
  for (std::int64_t f = worker;; f += threads) {
    Slot& own = slot(f);
    if (!wait_for(own, [&] { return own.frame.load(std::memory_order_acquire) == f; })) return;
    const WorkerInput& in = own.input;
    if (in.width < 1 || in.width > kMaxWidth || in.height < 1 || in.height > kMaxHeight) {
      // Out of range: final with no payload, and the caller stops here.
      std::lock_guard lock(own.m);
      own.payload_length = 0;
      own.fault = CoderFault::frame_size;
      own.word.store(kFinalBit, std::memory_order_release);
      tell_all(own);
      continue;
    }
    const std::size_t n = static_cast<std::size_t>(in.width) * static_cast<std::size_t>(in.height);
    Slot* const before = f > 0 ? &slot(f - 1) : nullptr;
    if (before == nullptr) std::fill(previous.begin(), previous.end(), Rgb565{0});
    const std::span<const Rgb565> against = before == nullptr && !in.first_against_black
                                                ? std::span<const Rgb565>()
                                                : std::span<const Rgb565>(previous).first(n);
    std::span<const std::uint16_t> frame_weights = in.weights;
    if (!in.links_ahead.empty()) {
      links.clear();
      for (const std::shared_ptr<const ReuseLinks>& l : in.links_ahead) links.push_back(l.get());
      weights.resize(n);
      weights_from_links(links, n, weights, future, earlier);
      frame_weights = weights;
    }
    WavefrontGate gate(*this, before, own, previous, in.width, in.height);
    gate.packed_first = packed_won;
    if (lambda == 0) {
      // How many frames show this frame's error, for the controller: a
      // frame that repeats the source before refines a held picture and
      // counts once.
      double reach = 1;
      if (!frame_weights.empty() && !(before != nullptr && repeats_previous(in.source, before->input.source))) {
        std::uint64_t sum = 0;
        for (const std::uint16_t w : frame_weights.first(n)) sum += w;
        reach = static_cast<double>(sum) / (static_cast<double>(n) * kRdWeightOne);
      }
      for (;;) {
        gate.start();
        const auto code = [&](double l, bool gated) {
          const RdFrameResult r = encode_frame_rd(against, in.source, rebuilt, own.payload, in.width, in.height, l,
                                                  cap, rd_work, frame_weights, {}, gated ? &gate : nullptr);
          own.fault = r.fault;
          return r;
        };
        const bool done = code_to_target(gate, before, own, quit, previous, rebuilt, code_room, reach, code);
        if (quit.load(std::memory_order_acquire)) return;
        if (done) break;
      }
      const FrameTrial& kept = own.tries.tries[own.tries.count - 1];
      own.payload_length = kept.payload_length;
      own.squared_error = kept.squared_error;
      packed_won = !own.repeat && kept.payload_length > 0 && run_section_length(own.payload) == 0;
    }
    for (; lambda > 0;) {
      gate.start();
      const RdFrameResult r = encode_frame_rd(against, in.source, rebuilt, own.payload, in.width, in.height, lambda,
                                              cap, rd_work, frame_weights, {}, &gate);
      if (quit.load(std::memory_order_acquire)) return;
      if (gate.abandoned()) continue;
      // Arguments out of range: nothing was published, and the caller
      // stops at this frame.
      if (r.ok()) gate.finish(std::span<const Rgb565>(rebuilt).first(n));
      if (!gate.predecessor_final()) {
        if (quit.load(std::memory_order_acquire)) return;
        continue;
      }
      own.payload_length = r.payload_length;
      own.squared_error = r.squared_error;
      own.fault = r.fault;
      packed_won = r.ok() && run_section_length(own.payload) == 0;
      break;
    }
    {
      std::lock_guard lock(own.m);
      own.word.store(word_of(epoch_of(own.word.load(std::memory_order_relaxed)), in.height) | kFinalBit,
                     std::memory_order_release);
    }
    tell_all(own);
  }
}

FrameWorkers::FrameWorkers(int threads, double lambda, int cap)
    : shared_(std::make_unique<Shared>(threads, lambda, cap)) {
  for (int w = 0; w < shared_->threads; ++w) shared_->workers.emplace_back([this, w] { shared_->work(w); });
}

FrameWorkers::~FrameWorkers() {
  shared_->quit.store(true, std::memory_order_release);
  for (Shared::Slot& s : shared_->slots) {
    { std::lock_guard lock(s.m); }
    Shared::tell_all(s);
  }
  shared_->workers.clear();  // joins
}

bool FrameWorkers::may_submit() const {
  // A slot is free once its frame has been taken and so has that frame's
  // successor, the one reader of its picture.
  return shared_->submitted + 2 <= shared_->taken + static_cast<std::int64_t>(shared_->slots.size());
}

WorkerInput& FrameWorkers::next_input() { return shared_->slot(shared_->submitted).input; }

void FrameWorkers::submit() {
  Shared::Slot& s = shared_->slot(shared_->submitted);
  {
    std::lock_guard lock(s.m);
    s.word.store(0, std::memory_order_relaxed);
    s.searching.store(false, std::memory_order_relaxed);
    s.frame.store(shared_->submitted, std::memory_order_release);
  }
  Shared::tell_all(s);
  ++shared_->submitted;
}

std::size_t FrameWorkers::in_hand() const { return static_cast<std::size_t>(shared_->submitted - shared_->taken); }

WorkerOutput FrameWorkers::oldest() {
  Shared::Slot& s = shared_->slot(shared_->taken);
  shared_->wait_for(s, [&] { return is_final(s.word.load(std::memory_order_acquire)); });
  return {std::span<const std::uint8_t>(s.payload).first(s.payload_length), s.squared_error, s.fault,
          s.tries.made(), s.repeat};
}

void FrameWorkers::release_oldest() { ++shared_->taken; }

}  // namespace qmx
