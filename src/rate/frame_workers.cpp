#include "rate/frame_workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "coder/rd_coder.h"
#include "rate/reuse_weights.h"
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

// A slot's chain word: the rows of the chain frame rebuilt (low 16 bits),
// whether the chain frame and its links are done, and whether it has none
// (a frame out of range, or after one).
constexpr std::uint32_t kChainDone = 1u << 16;
constexpr std::uint32_t kChainNone = 1u << 17;

constexpr bool chain_done(std::uint32_t word) { return (word & kChainDone) != 0; }

// No close() yet.
constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::max();

// How often a waiter looks again, giving way to other threads, before it
// sleeps: a sleeping thread may wake late on a loaded machine, and most
// waits are for one row of the frame before.
constexpr int kSpinRounds = 200;

}  // namespace

struct FrameWorkers::Shared {
  // One frame in flight: its input, what it publishes for its successor
  // and its final coding. `word`, `chain_word` and, as this slot's frame
  // is handed over or given its deciding state, the counts of frames
  // handed over and decided change only under `m`. A change of `word` is
  // told through `rows_changed`, and through `changed` too unless only
  // more rows came; every other change through `changed`: a thread that
  // waits for the final bit or an epoch is not woken for every row. The
  // published picture is written and read under `m` too; the chain
  // picture is read only up to the rows its word holds.
  struct Slot {
    std::mutex m;
    std::condition_variable changed;
    std::condition_variable rows_changed;
    std::atomic<std::uint32_t> word{0};
    WorkerInput input;
    std::vector<Rgb565> picture = std::vector<Rgb565>(kMaxPixels);
    // The final coding's payload, copied from the worker's room for it:
    // a slot holds a frame's bytes, not a whole room.
    std::vector<std::uint8_t> payload;
    std::size_t payload_length = 0;
    std::uint64_t squared_error = 0;
    CoderFault fault = CoderFault::none;
    FrameTries tries;  // for a PSNR target
    bool repeat = false;
    // For a PSNR target, of the frame's codings in hand: whether one
    // after the first has begun (what it publishes may change again),
    // whether they began behind a predecessor that did so, and whether
    // they read a predecessor that is final. While the first two may hold
    // and the third not, a successor would code against a guess resting
    // on another guess, and waits instead (see code_to_target). Changed
    // under `m`, told through `changed` where that ends the wait.
    std::atomic<bool> searching{false};
    std::atomic<bool> behind_search{false};
    std::atomic<bool> settled{false};
    // Which section form the frame's last coding kept (1 packed, 0 runs,
    // -1 none yet): the likeliest for the next coding of it and of its
    // successor, which then hands on the rows that stay.
    std::atomic<int> form{-1};
    // Whether that coding is in about its fewest bytes (1, 0; -1 none yet):
    // a successor whose source repeats this frame's is then likely this
    // picture again, and waits to see.
    std::atomic<int> fewest{-1};
    // The frame in the reuse weights' chain: its rows are read by the
    // next chain frame's worker as they are published, its links once done.
    std::atomic<std::uint32_t> chain_word{0};
    std::vector<Rgb565> chain_picture;
    ReuseLinks links;
  };

  Shared(int thread_count, double coding_lambda, int coding_cap, int look_ahead)
      : threads(std::max(1, thread_count)),
        lambda(coding_lambda),
        cap(coding_cap),
        ahead(std::max(0, look_ahead)),
        slots(static_cast<std::size_t>(2 * threads + 2 + ahead)) {
    if (ahead == 0) return;
    for (Slot& s : slots) {
      s.chain_picture.resize(kMaxPixels);
      s.links.ancestor.reserve(kMaxPixels);
      s.links.share.reserve(kMaxPixels);
    }
  }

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

  // A thread's buffers for coding chain frames.
  struct ChainBuffers {
    std::vector<std::uint8_t> codes;
    std::vector<Rgb565> literals;
    std::vector<Rgb565> black;
  };

  void work(int worker);
  void weigh(int worker);
  bool frame_due(std::int64_t f, ChainBuffers& buffers);
  void set_final(Slot& own, int rows);
  bool take_chain_frame(std::int64_t through, ChainBuffers& buffers);
  void code_chain_frame(std::int64_t c, ChainBuffers& buffers);
  std::span<const std::uint16_t> chain_weights(std::int64_t f, std::size_t n, std::vector<std::uint16_t>& weights,
                                               std::vector<float>& future, std::vector<float>& earlier);
  void wake_all();

  const int threads;
  const double lambda;
  const int cap;
  const int ahead;
  std::vector<Slot> slots;
  std::atomic<bool> quit{false};
  std::atomic<std::int64_t> submitted{0};  // written by the main thread alone
  // For a PSNR target: the frames given their deciding state (decide()),
  // written by the main thread alone.
  std::atomic<std::int64_t> decided{0};
  // From close(): the frames handed over.
  std::atomic<std::int64_t> frames_end{kOpen};
  // The next chain frame that no thread has taken to code.
  std::atomic<std::int64_t> chain_next{0};
  std::int64_t taken = 0;
  ChainBuffers main_chain;  // the main thread's
  // Last, so that the workers end before the slots go.
  std::vector<std::jthread> workers;
};

namespace {

using Slot = FrameWorkers::Shared::Slot;

// Whether a frame handed over has a size the coders take.
bool size_in_range(const WorkerInput& in) {
  return in.width >= 1 && in.width <= kMaxWidth && in.height >= 1 && in.height <= kMaxHeight;
}

// Whether what `s` publishes rests on guesses of two frames: a
// successor's coding against it would most likely be thrown away.
bool unsure(const Slot& s) {
  return !s.settled.load(std::memory_order_acquire) &&
         (s.searching.load(std::memory_order_acquire) || s.behind_search.load(std::memory_order_acquire));
}

void set_flag(Slot& s, std::atomic<bool> Slot::*flag, bool value) {
  {
    std::lock_guard lock(s.m);
    (s.*flag).store(value, std::memory_order_release);
  }
  FrameWorkers::Shared::tell_all(s);
}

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
      const std::uint32_t word = before_->word.load(std::memory_order_acquire);
      if (epoch_of(word) == base_) {
        if (is_final(word)) settle();
        return true;
      }
      abandoned_ = true;
      return false;
    }
    const bool ready = shared_.wait_for(*before_, &Slot::rows_changed, [&] {
      const std::uint32_t word = before_->word.load(std::memory_order_acquire);
      return epoch_of(word) != base_ || rows_of(word) >= rows;
    });
    bool final = false;
    {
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
      final = is_final(word);
    }
    // Told outside the predecessor's lock: no thread holds two slots' locks.
    if (final) settle();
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
    if (epoch_of(before_->word.load(std::memory_order_acquire)) != base_) return false;
    settle();
    return true;
  }

  // Whether the predecessor is final in the epoch this coding started from.
  bool predecessor_final_now() const {
    const std::uint32_t word = before_->word.load(std::memory_order_acquire);
    return is_final(word) && epoch_of(word) == base_;
  }

  // Waits until the predecessor is final or not unsure(); false on a stop.
  bool predecessor_sure() {
    return before_ == nullptr || shared_.wait_for(*before_, [&] {
             return is_final(before_->word.load(std::memory_order_acquire)) || !unsure(*before_);
           });
  }

  bool abandoned() const { return abandoned_; }

  // The predecessor is final in the epoch read: what this frame
  // publishes is a guess of one frame at most.
  void settle() {
    if (!own_.settled.load(std::memory_order_relaxed)) set_flag(own_, &Slot::settled, true);
  }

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

// A frame's codings for a PSNR target, each against the rows its
// predecessor publishes, the later ones decided by the controller from
// the earlier; a frame whose source repeats its predecessor's, coded in
// about its fewest bytes, is that picture again. Behind a predecessor
// whose picture is a guess resting on another (unsure()) the codings wait
// for it: they would mostly be thrown away, and take the cores of the
// frames that count.
// False when the frame is to be coded again from the start (the
// predecessor's epoch changed) or the workers stop.
template <class Code>
bool code_to_target(WavefrontGate& gate, Slot* before, Slot& own, const std::atomic<bool>& quit,
                    std::span<const Rgb565> previous, std::span<Rgb565> rebuilt, std::span<std::uint8_t> payload,
                    std::span<std::uint8_t> code_room, double reach, Code&& code) {
  const WorkerInput& in = own.input;
  const std::size_t n = static_cast<std::size_t>(in.width) * static_cast<std::size_t>(in.height);
  own.tries = {};
  own.repeat = false;
  // A frame whose source repeats its predecessor's is that picture again
  // where the predecessor's coding is in about its fewest bytes, else
  // coded as any other; until the predecessor is final that is not known,
  // and the frame is coded meanwhile.
  const bool repeats = before != nullptr && repeats_previous(in.source, before->input.source);
  const auto repeat_if_fewest = [&] {
    const FrameTrial before_coding{0, before->payload_length, before->squared_error};
    if (!at_fewest_bytes(before_coding, n)) return false;
    const FrameTrial kept = repeat_previous(previous, rebuilt, payload, code_room, n, before->squared_error);
    if (kept.payload_length > 0) gate.finish(rebuilt.first(n));
    // It refuses only buffers shorter than the frame.
    own.fault = kept.payload_length > 0 ? CoderFault::none : CoderFault::short_frame;
    own.tries = {};
    own.tries.tries[0] = kept;
    own.tries.count = 1;
    own.repeat = true;
    return true;
  };
  if (repeats && (gate.predecessor_final_now() || before->fewest.load(std::memory_order_acquire) != 0)) {
    if (!(gate.predecessor_final() && gate.previous_rows(in.height))) return false;
    if (repeat_if_fewest()) {
      own.fewest.store(1, std::memory_order_release);
      return true;
    }
  }
  // Behind a predecessor whose picture rests on two guesses the codings
  // wait until it is final, or rests on one.
  if (before != nullptr && !gate.predecessor_sure()) return false;
  {
    std::lock_guard lock(own.m);
    own.searching.store(false, std::memory_order_release);
    own.settled.store(before == nullptr, std::memory_order_release);
    own.behind_search.store(before != nullptr && before->searching.load(std::memory_order_acquire),
                            std::memory_order_release);
  }
  FrameWorkers::Shared::tell_all(own);
  gate.start();
  if (const int form = before != nullptr ? before->form.load(std::memory_order_acquire) : -1; form >= 0)
    gate.packed_first = form == 1;
  // Every coding follows the rows the predecessor publishes in the epoch
  // the frame started from, as if that were final, and hands its own rows
  // on: the controller's later lambdas come from codings against that
  // picture. A change of the predecessor's publication gives the codings
  // up; the frame is kept once the predecessor is final in that epoch.
  std::size_t made = 0;
  bool again = false;  // coded from the start once more
  own.tries = code_frame_tries(in.goal, in.state, [&](double lambda) -> FrameTrial {
    if (made == 1) set_flag(own, &Slot::searching, true);
    gate.next_coding();
    const RdFrameResult r = code(lambda);
    again = quit.load(std::memory_order_acquire) || gate.abandoned();
    if (again) return {};
    if (r.payload_length > 0) gate.finish(rebuilt.first(n));
    const bool packed = r.payload_length > 0 && run_section_length(payload) == 0;
    own.form.store(packed ? 1 : 0, std::memory_order_release);
    own.fewest.store(at_fewest_bytes({lambda, r.payload_length, r.squared_error}, n) ? 1 : 0,
                     std::memory_order_release);
    gate.packed_first = packed;
    ++made;
    return {lambda, r.payload_length, r.squared_error};
  }, reach);
  if (again || !gate.predecessor_final()) return false;
  // Coded while the predecessor was not final: the frame may still be
  // that picture again.
  if (repeats) {
    if (!gate.previous_rows(in.height)) return false;
    if (repeat_if_fewest()) own.fewest.store(1, std::memory_order_release);
  }
  return true;
}

}  // namespace

namespace {

// A chain frame coded one row behind the chain frame before it: rows are
// read as that frame's worker publishes them, and this frame's rows are
// published in turn.
class ChainGate final : public CodeRowGate {
 public:
  ChainGate(FrameWorkers::Shared& shared, Slot& before, Slot& own) : shared_(shared), before_(before), own_(own) {}

  bool previous_rows(int rows) override {
    return shared_.wait_for(before_, [&] {
      const std::uint32_t word = before_.chain_word.load(std::memory_order_acquire);
      return chain_done(word) || rows_of(word) >= rows;
    });
  }

  void rows_rebuilt(int rows) override {
    {
      std::lock_guard lock(own_.m);
      own_.chain_word.store(static_cast<std::uint32_t>(rows), std::memory_order_release);
    }
    own_.changed.notify_all();
  }

 private:
  FrameWorkers::Shared& shared_;
  Slot& before_;
  Slot& own_;
};

void set_chain_word(Slot& s, std::uint32_t word) {
  {
    std::lock_guard lock(s.m);
    s.chain_word.store(word, std::memory_order_release);
  }
  s.changed.notify_all();
}

}  // namespace

// Takes the next chain frame, when it has been handed over and is not
// past `through`, and codes it; false when there is none to take. Chain
// frames are taken in order, and whoever takes one codes it at once,
// waiting only for the rows of the chain frame before, itself taken
// earlier: the chain always moves on, by any thread that is free.
bool FrameWorkers::Shared::take_chain_frame(std::int64_t through, ChainBuffers& buffers) {
  std::int64_t c = chain_next.load(std::memory_order_acquire);
  do {
    if (c > through || c >= submitted.load(std::memory_order_acquire)) return false;
  } while (!chain_next.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel));
  code_chain_frame(c, buffers);
  return true;
}

// Chain frame c, handed over: coded against the chain frame before (the
// first against what the run's first frame is coded against), with its
// links; on a stop it is left unfinished. A frame out of range, or of
// another size than the one before, has none, and so has every frame
// after it: a window that holds one gives no weights.
void FrameWorkers::Shared::code_chain_frame(std::int64_t c, ChainBuffers& buffers) {
  Slot& own = slot(c);
  const WorkerInput& in = own.input;
  Slot* const before = c > 0 ? &slot(c - 1) : nullptr;
  const bool in_range = size_in_range(in);
  const std::size_t n = in_range ? static_cast<std::size_t>(in.width) * static_cast<std::size_t>(in.height) : 0;
  bool none = !in_range || in.source.size() < n ||
              (before != nullptr && (before->input.width != in.width || before->input.height != in.height));
  if (!none && before != nullptr) {
    // The frame before shows whether it has any from its first row on.
    if (!wait_for(*before, [&] {
          const std::uint32_t word = before->chain_word.load(std::memory_order_acquire);
          return chain_done(word) || rows_of(word) >= 1;
        }))
      return;
    none = (before->chain_word.load(std::memory_order_acquire) & kChainNone) != 0;
  }
  if (none) {
    set_chain_word(own, kChainDone | kChainNone);
    return;
  }
  buffers.codes.resize(n);
  buffers.literals.resize(n);
  std::span<const Rgb565> against;
  std::span<const Rgb888> earlier;
  if (before != nullptr) {
    against = std::span<const Rgb565>(before->chain_picture).first(n);
    earlier = std::span<const Rgb888>(before->input.source).first(n);
  } else if (in.first_against_black) {
    buffers.black.assign(n, Rgb565{0});
    against = buffers.black;
  }
  std::optional<ChainGate> gate;
  if (before != nullptr) gate.emplace(*this, *before, own);
  qmx::code_chain_frame(against, in.source, earlier, in.width, in.height, own.chain_picture, own.links,
                        buffers.codes, buffers.literals, gate ? &*gate : nullptr);
  if (quit.load(std::memory_order_acquire)) return;
  set_chain_word(own, static_cast<std::uint32_t>(in.height) | kChainDone);
}

// Frame f's weights from the links of the chain frames after it in its
// window: empty (all alike) where the window is empty or holds a frame
// without links.
std::span<const std::uint16_t> FrameWorkers::Shared::chain_weights(std::int64_t f, std::size_t n,
                                                                   std::vector<std::uint16_t>& weights,
                                                                   std::vector<float>& future,
                                                                   std::vector<float>& earlier) {
  const std::int64_t last = std::min(f + ahead, frames_end.load(std::memory_order_acquire) - 1);
  std::vector<const ReuseLinks*> links;
  bool none = false;
  for (std::int64_t q = f + 1; q <= last; ++q) {
    // Every frame of the window is waited for, so that no thread still
    // reads a slot once this frame is taken.
    Slot& s = slot(q);
    if (!wait_for(s, [&] { return chain_done(s.chain_word.load(std::memory_order_acquire)); })) return {};
    none = none || (s.chain_word.load(std::memory_order_acquire) & kChainNone) != 0 ||
           s.input.width != slot(f).input.width || s.input.height != slot(f).input.height;
    links.push_back(&s.links);
  }
  if (none || links.empty()) return {};
  weights.resize(n);
  weights_from_links(links, n, weights, future, earlier);
  return weights;
}

void FrameWorkers::Shared::wake_all() {
  for (Slot& s : slots) {
    { std::lock_guard lock(s.m); }
    tell_all(s);
  }
}

void FrameWorkers::Shared::work(int worker) {
  RdWork rd_work;
  std::vector<Rgb565> previous(kMaxPixels);
  std::vector<Rgb565> rebuilt(kMaxPixels);
  bool packed_won = false;  // by this worker's last frame: its next one tries the packed trial first
  std::vector<std::uint16_t> weights;
  std::vector<float> future;
  std::vector<float> earlier;
  ChainBuffers chain_buffers;
  std::vector<std::uint8_t> code_room(kMaxPixels);
  std::vector<std::uint8_t> payload(kPayloadCapacity);
  for (std::int64_t f = worker;; f += threads) {
    Slot& own = slot(f);
    if (!frame_due(f, chain_buffers)) return;
    // For a target, the frame's codings wait for the state they are
    // decided from.
    if (lambda == 0 && !wait_for(own, [&] { return decided.load(std::memory_order_acquire) > f; })) return;
    const WorkerInput& in = own.input;
    if (!size_in_range(in)) {
      // Out of range: final with no payload, and the caller stops here.
      own.payload_length = 0;
      own.fault = CoderFault::frame_size;
      set_final(own, 0);
      continue;
    }
    const std::size_t n = static_cast<std::size_t>(in.width) * static_cast<std::size_t>(in.height);
    Slot* const before = f > 0 ? &slot(f - 1) : nullptr;
    if (before == nullptr) std::fill(previous.begin(), previous.end(), Rgb565{0});
    const std::span<const Rgb565> against = before == nullptr && !in.first_against_black
                                                ? std::span<const Rgb565>()
                                                : std::span<const Rgb565>(previous).first(n);
    const std::span<const std::uint16_t> frame_weights =
        ahead > 0 ? chain_weights(f, n, weights, future, earlier) : std::span<const std::uint16_t>(in.weights);
    if (quit.load(std::memory_order_acquire)) return;
    // The weights made here go out with the frame (oldest()).
    if (ahead > 0 && in.give_weights) own.input.weights.assign(frame_weights.begin(), frame_weights.end());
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
        const auto code = [&](double l) {
          const RdFrameResult r = encode_frame_rd(against, in.source, rebuilt, payload, in.width, in.height, l,
                                                  cap, rd_work, frame_weights, {}, &gate);
          own.fault = r.fault;
          return r;
        };
        const bool done = code_to_target(gate, before, own, quit, previous, rebuilt, payload, code_room, reach, code);
        if (quit.load(std::memory_order_acquire)) return;
        if (done) break;
      }
      const FrameTrial& kept = own.tries.tries[own.tries.count - 1];
      own.payload_length = kept.payload_length;
      own.squared_error = kept.squared_error;
      packed_won = !own.repeat && kept.payload_length > 0 && run_section_length(payload) == 0;
    }
    for (; lambda > 0;) {
      gate.start();
      const RdFrameResult r = encode_frame_rd(against, in.source, rebuilt, payload, in.width, in.height, lambda,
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
      packed_won = r.ok() && run_section_length(payload) == 0;
      break;
    }
    own.payload.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(own.payload_length));
    set_final(own, in.height);
  }
}

// Waits until frame f is due, once `ahead` frames follow it or close()
// ended the frames after it, coding meanwhile the chain frames of its
// window that no other thread has taken; false when there is no frame f
// or the workers stop.
bool FrameWorkers::Shared::frame_due(std::int64_t f, ChainBuffers& buffers) {
  if (!wait_for(slot(f + ahead), [&] {
        return submitted.load(std::memory_order_acquire) > f + ahead ||
               frames_end.load(std::memory_order_acquire) != kOpen;
      }))
    return false;
  if (submitted.load(std::memory_order_acquire) <= f) return false;
  while (ahead > 0 && take_chain_frame(f + ahead, buffers))
    if (quit.load(std::memory_order_acquire)) return false;
  return true;
}

void FrameWorkers::Shared::set_final(Slot& own, int rows) {
  {
    std::lock_guard lock(own.m);
    own.word.store(word_of(epoch_of(own.word.load(std::memory_order_relaxed)), rows) | kFinalBit,
                   std::memory_order_release);
  }
  tell_all(own);
}

// A worker of FrameWorkers(WeighOnly, ...): each of its frames final with its weights and
// no payload.
void FrameWorkers::Shared::weigh(int worker) {
  std::vector<std::uint16_t> weights;
  std::vector<float> future;
  std::vector<float> earlier;
  ChainBuffers chain_buffers;
  for (std::int64_t f = worker;; f += threads) {
    Slot& own = slot(f);
    if (!frame_due(f, chain_buffers)) return;
    const WorkerInput& in = own.input;
    const bool in_range = size_in_range(in);
    const std::span<const std::uint16_t> frame_weights =
        in_range ? chain_weights(f, static_cast<std::size_t>(in.width) * static_cast<std::size_t>(in.height), weights,
                                 future, earlier)
                 : std::span<const std::uint16_t>();
    if (quit.load(std::memory_order_acquire)) return;
    own.input.weights.assign(frame_weights.begin(), frame_weights.end());
    own.payload_length = 0;
    own.fault = in_range ? CoderFault::none : CoderFault::frame_size;
    set_final(own, 0);
  }
}

FrameWorkers::FrameWorkers(int threads, double lambda, int cap, int look_ahead)
    : shared_(std::make_unique<Shared>(threads, lambda, cap, look_ahead)) {
  for (int w = 0; w < shared_->threads; ++w) shared_->workers.emplace_back([this, w] { shared_->work(w); });
}

FrameWorkers::FrameWorkers(WeighOnly, int threads, int look_ahead)
    : shared_(std::make_unique<Shared>(threads, 0, 0, std::max(1, look_ahead))) {
  for (int w = 0; w < shared_->threads; ++w) shared_->workers.emplace_back([this, w] { shared_->weigh(w); });
}

FrameWorkers::~FrameWorkers() {
  shared_->quit.store(true, std::memory_order_release);
  shared_->wake_all();
  shared_->workers.clear();  // joins
}

bool FrameWorkers::may_submit() const {
  // A slot is free once its frame has been taken and so has that frame's
  // successor, the one reader of its picture (and of its chain frame's).
  return shared_->submitted.load(std::memory_order_relaxed) + 2 <=
         shared_->taken + static_cast<std::int64_t>(shared_->slots.size());
}

WorkerInput& FrameWorkers::next_input() {
  return shared_->slot(shared_->submitted.load(std::memory_order_relaxed)).input;
}

void FrameWorkers::submit() {
  const std::int64_t f = shared_->submitted.load(std::memory_order_relaxed);
  Shared::Slot& s = shared_->slot(f);
  {
    std::lock_guard lock(s.m);
    s.word.store(0, std::memory_order_relaxed);
    s.chain_word.store(0, std::memory_order_relaxed);
    s.searching.store(false, std::memory_order_relaxed);
    s.behind_search.store(false, std::memory_order_relaxed);
    s.settled.store(false, std::memory_order_relaxed);
    s.form.store(-1, std::memory_order_relaxed);
    s.fewest.store(-1, std::memory_order_relaxed);
    shared_->submitted.store(f + 1, std::memory_order_release);
  }
  Shared::tell_all(s);
}

void FrameWorkers::decide(const QualityState& state) {
  const std::int64_t f = shared_->decided.load(std::memory_order_relaxed);
  Shared::Slot& s = shared_->slot(f);
  {
    std::lock_guard lock(s.m);
    s.input.state = state;
    shared_->decided.store(f + 1, std::memory_order_release);
  }
  s.changed.notify_all();
}

void FrameWorkers::close() {
  shared_->frames_end.store(shared_->submitted.load(std::memory_order_relaxed), std::memory_order_release);
  shared_->wake_all();
}

std::size_t FrameWorkers::in_hand() const {
  const std::int64_t submitted = shared_->submitted.load(std::memory_order_relaxed);
  const std::int64_t coded = shared_->frames_end.load(std::memory_order_relaxed) != kOpen
                                 ? submitted
                                 : std::max<std::int64_t>(0, submitted - shared_->ahead);
  return static_cast<std::size_t>(std::max<std::int64_t>(0, coded - shared_->taken));
}

WorkerOutput FrameWorkers::oldest() {
  Shared::Slot& s = shared_->slot(shared_->taken);
  // Meanwhile this thread codes chain frames handed over, as the workers do.
  while (shared_->ahead > 0 && !is_final(s.word.load(std::memory_order_acquire)) &&
         shared_->take_chain_frame(kOpen, shared_->main_chain)) {
  }
  shared_->wait_for(s, [&] { return is_final(s.word.load(std::memory_order_acquire)); });
  return {std::span<const std::uint8_t>(s.payload).first(s.payload_length), s.squared_error, s.fault,
          s.tries.made(), s.repeat, s.input.weights};
}

void FrameWorkers::release_oldest() { ++shared_->taken; }

}  // namespace qmx
