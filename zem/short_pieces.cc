// MeasureShort's stream of all inputs and the timed pieces of one value cut
// from it.

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

#include "zem/internal/measure_short.h"

namespace zem {
namespace internal {

std::vector<size_t> BuildStream(const size_t* inputs, size_t num_inputs,
                                bool one_value, uint64_t copies_wanted) {
  const size_t copied = one_value ? 1 : num_inputs;
  const uint64_t fit = std::max<uint64_t>(kMaxStreamEntries / copied, 1);
  const size_t copies = static_cast<size_t>(std::min(copies_wanted, fit));
  std::vector<size_t> stream;
  stream.reserve(copied * copies);
  for (size_t c = 0; c < copies; ++c) {
    stream.insert(stream.end(), inputs, inputs + copied);
  }
  if (!one_value) {
    std::mt19937 rng;
    std::shuffle(stream.begin(), stream.end(), rng);
  }
  return stream;
}

StreamIndex IndexStream(const std::vector<size_t>& stream,
                        const std::vector<size_t>& distinct) {
  StreamIndex index;
  index.first.assign(distinct.size() + 1, 0);
  index.value_of.resize(stream.size());
  for (size_t p = 0; p < stream.size(); ++p) {
    index.value_of[p] = static_cast<size_t>(
        std::lower_bound(distinct.begin(), distinct.end(), stream[p]) -
        distinct.begin());
    ++index.first[index.value_of[p] + 1];
  }
  for (size_t i = 0; i < distinct.size(); ++i) {
    index.first[i + 1] += index.first[i];
  }
  index.positions.resize(stream.size());
  std::vector<size_t> next(index.first.begin(), index.first.end() - 1);
  for (size_t p = 0; p < stream.size(); ++p) {
    index.positions[next[index.value_of[p]]++] = p;
  }
  return index;
}

// From the values in ascending order of cost and running sums of their
// ticks and entries.
std::vector<double> NeighbourCosts(const std::vector<double>& cost,
                                   const StreamIndex& index) {
  const size_t n = cost.size();
  std::vector<size_t> by_cost(n);
  for (size_t i = 0; i < n; ++i) by_cost[i] = i;
  std::sort(by_cost.begin(), by_cost.end(),
            [&cost](size_t a, size_t b) { return cost[a] < cost[b]; });
  std::vector<double> ticks(n + 1, 0.0), entries(n + 1, 0.0);
  for (size_t k = 0; k < n; ++k) {
    const size_t i = by_cost[k];
    const double count =
        static_cast<double>(index.first[i + 1] - index.first[i]);
    ticks[k + 1] = ticks[k] + cost[i] * count;
    entries[k + 1] = entries[k] + count;
  }
  std::vector<double> neighbour(n);
  for (size_t i = 0; i < n; ++i) {
    const double limit = kMaxNeighbourCost * cost[i];
    const size_t k = static_cast<size_t>(
        std::upper_bound(by_cost.begin(), by_cost.end(), limit,
                         [&cost](double l, size_t j) { return l < cost[j]; }) -
        by_cost.begin());
    neighbour[i] = entries[k] > 0.0 ? ticks[k] / entries[k] : cost[i];
  }
  return neighbour;
}

PieceShape ShapePieces(uint64_t wanted, double window_ticks,
                       double max_piece_ticks) {
  const double pieces_wanted =
      ceil(static_cast<double>(wanted) * window_ticks / max_piece_ticks);
  uint64_t windows = static_cast<uint64_t>(
      ceil(static_cast<double>(wanted) / std::max(pieces_wanted, 1.0)));
  windows =
      std::min<uint64_t>(std::max<uint64_t>(windows, 1), kMaxPieceWindows);
  return {windows, (wanted + windows - 1) / windows};
}

// Each window: from the occurrence, the nearest entries that may neighbour
// it, back and forth (the value's own occurrences may).
ValuePieces BuildPieces(const std::vector<size_t>& stream,
                        const StreamIndex& index,
                        const std::vector<double>& cost, size_t i,
                        const PieceShape& shape) {
  const size_t per_piece = static_cast<size_t>(shape.windows) * kWindowCalls;
  const size_t pieces = static_cast<size_t>(std::min<uint64_t>(
      shape.pieces, std::max<size_t>(1, kMaxPieceEntries / per_piece)));
  const size_t size = stream.size();
  const double limit = kMaxNeighbourCost * cost[i];
  const auto near = [&](size_t p) { return cost[index.value_of[p]] <= limit; };
  const size_t* occurrences = index.positions.data() + index.first[i];
  const size_t num_occurrences = index.first[i + 1] - index.first[i];
  ValuePieces v;
  v.full.reserve(pieces * per_piece);
  v.reduced.reserve(pieces * (per_piece - shape.windows));
  v.one_value = true;
  size_t occurrence = 0;
  size_t window[kWindowCalls];
  for (size_t piece = 0; piece < pieces; ++piece) {
    for (uint64_t w = 0; w < shape.windows; ++w) {
      const size_t at = occurrences[occurrence];
      occurrence = occurrence + 1 == num_occurrences ? 0 : occurrence + 1;
      window[kWindowSkip] = at;
      for (size_t c = kWindowSkip, p = at; c-- != 0;) {
        do p = (p + size - 1) % size;
        while (!near(p));
        window[c] = p;
      }
      for (size_t c = kWindowSkip + 1, p = at; c < kWindowCalls; ++c) {
        do p = (p + 1) % size;
        while (!near(p));
        window[c] = p;
      }
      for (size_t c = 0; c < kWindowCalls; ++c) {
        const size_t entry = stream[window[c]];
        v.one_value = v.one_value && index.value_of[window[c]] == i;
        v.full.push_back(entry);
        if (c != kWindowSkip) v.reduced.push_back(entry);
      }
    }
  }
  const size_t per_reduced = per_piece - static_cast<size_t>(shape.windows);
  for (size_t piece = 0; piece < pieces; ++piece) {
    v.lists.push_back({v.full.data() + piece * per_piece, per_piece,
                       v.reduced.data() + piece * per_reduced, per_reduced});
  }
  return v;
}

}  // namespace internal
}  // namespace zem
