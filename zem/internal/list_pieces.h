#ifndef ZEM_INTERNAL_LIST_PIECES_H_
#define ZEM_INTERNAL_LIST_PIECES_H_

// Passes over one of Measure's lists, timed piece by piece so that the time
// of interruptions can be told from the list's own. Not installed.
//
// A pass over a long list (milliseconds) spans several of the kernel's timer
// interrupts, and how many lands in a pass varies from pass to pass by one:
// the samples of a list's total then fall into clusters an interrupt apart,
// often about equally full, and the mode of one list may come from another
// cluster than that of the list it is compared with. The difference of the
// two totals is then off by a whole interrupt, which, divided among the
// calls left out, can be a fifth of a call. Pieces far shorter than the
// interrupts' period are rarely interrupted: the quickest reading of each
// piece over the passes so far is its own time, and a reading that exceeds
// it clearly was interrupted; that excess is taken out of the pass's
// sample, as long as interrupts explain it: at most one such piece per
// millisecond of the pass (and one in any pass), and their excess at most
// 1/128 of the pass. More than that is the function's own cost varying from
// call to call (a slow call every so often, a sleep), which the pass keeps
// whole. Readings that are not exceeded that way are kept as read: the
// pieces' readings add up to the pass's, so no rounding accumulates over
// the pieces.

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "zem/nanobenchmark.h"

namespace zem {
namespace internal {

// Pieces of a list: every piece `piece_entries` long but the last, which
// holds the rest; 0 makes the whole list one piece. No piece for an empty
// list.
inline size_t NumPieces(size_t num_entries, size_t piece_entries) {
  if (piece_entries == 0 || piece_entries > num_entries) {
    return num_entries == 0 ? 0 : 1;
  }
  return num_entries / piece_entries + (num_entries % piece_entries != 0);
}

// By how much a piece's reading may exceed its quickest before it counts as
// interrupted: two of the clock's steps (the jump of its reading, in ticks),
// two ticks and one part in 64, beyond the clock's rounding and the small
// differences between passes.
inline uint64_t InterruptSlack(uint64_t quickest, uint64_t clock_step) {
  return 2 + 2 * clock_step + quickest / 64;
}

// The loops a pass runs on each piece (zem_call_entries, zem_read_entries).
using ListLoop = void (*)(BenchFunc func, const void* arg, const size_t* list,
                          size_t num_entries);

// Passes over `list` in pieces, each followed by a reading of
// `TickSource::Read()`, a counter of `ticks_per_second`. The object is also the
// tick source of the estimate (EstimateTicksFrom): its Read() is the counter
// less the interrupted time of the passes that finished before it, so that a
// sample (a reading, a pass, a reading) is the pass's time without its
// interruptions. The work of finding them is done in the reading after a pass,
// once the counter has been read, outside the timed interval.
template <class TickSource>
class PiecedPasses {
 public:
  PiecedPasses(const size_t* list, size_t num_entries, size_t piece_entries,
               uint64_t clock_step, double ticks_per_second)
      : list_(list),
        num_entries_(num_entries),
        piece_entries_(piece_entries == 0 ? num_entries : piece_entries),
        clock_step_(clock_step),
        ticks_per_ms_(ticks_per_second / 1000.0),
        stamps_(NumPieces(num_entries, piece_entries) + 1, 0),
        quickest_(stamps_.size() - 1, ~uint64_t{0}) {}

  // One pass: `loop` over every piece in order, the ticks read after each.
  void Pass(ListLoop loop, BenchFunc func, const void* arg) {
    const size_t* piece = list_;
    size_t left = num_entries_;
    for (size_t i = 1; i < stamps_.size(); ++i) {
      const size_t entries = left < piece_entries_ ? left : piece_entries_;
      loop(func, arg, piece, entries);
      piece += entries;
      left -= entries;
      stamps_[i] = TickSource::Read();
    }
    passed_ = true;
  }

  // Before a pass: the reading from which its first piece counts. After
  // one: its pieces' interrupted time is found and left out from then on.
  uint64_t Read() {
    const uint64_t now = TickSource::Read();
    if (passed_) {
      passed_ = false;
      LeaveOutInterruptions();
    } else {
      stamps_[0] = now;
    }
    return now - left_out_;
  }

  // Ticks left out so far.
  uint64_t left_out() const { return left_out_; }

 private:
  void LeaveOutInterruptions() {
    uint64_t excess = 0;
    size_t interrupted = 0;
    for (size_t i = 0; i < quickest_.size(); ++i) {
      const uint64_t ticks = stamps_[i + 1] - stamps_[i];
      if (ticks < quickest_[i]) {
        quickest_[i] = ticks;
      } else if (ticks - quickest_[i] >
                 InterruptSlack(quickest_[i], clock_step_)) {
        excess += ticks - quickest_[i];
        ++interrupted;
      }
    }
    const uint64_t pass = stamps_.back() - stamps_.front();
    if (static_cast<double>(interrupted) <=
            1.0 + static_cast<double>(pass) / ticks_per_ms_ &&
        excess <= pass / 128) {
      left_out_ += excess;
    }
  }

  const size_t* const list_;
  const size_t num_entries_;
  const size_t piece_entries_;
  const uint64_t clock_step_;
  const double ticks_per_ms_;
  // The readings of the last pass: before it, and after each piece.
  std::vector<uint64_t> stamps_;
  // Per piece, its quickest reading so far.
  std::vector<uint64_t> quickest_;
  uint64_t left_out_ = 0;
  bool passed_ = false;
};

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_LIST_PIECES_H_
