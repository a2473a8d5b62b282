#ifndef ZEM_INTERNAL_TARGET_DETECT_H_
#define ZEM_INTERNAL_TARGET_DETECT_H_

// Target detection's internals: the mask object as the library's own tables
// reach it, the detection seam, and detection as a pure function of the
// capability words. Not installed.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "zem/target_detect.h"

namespace zem {
namespace internal {

// The mask and, beside it in the same 16 bytes, the reconfiguration word:
// its low 16 bits count the reconfigurations in progress (begun and not yet
// ended: their configuration word may be written or not), the rest is the
// generation, which each reconfiguration advances as it begins and as it
// ends, each time together with an invalidation of the mask. The library
// writes the two only together, with one 16-byte exclusive store, so
// InitChosenTarget can store a mask exactly when no reconfiguration is in
// progress and none began since it read the configuration: a mask that is
// not 1 always matches the configuration words, also in a child of fork().
// Everyone else reads and writes the mask alone, as a ChosenTargetMask.
struct alignas(16) ChosenTargetState {
  ChosenTargetMask mask;
  std::atomic<uint64_t> generation{0};
};
constexpr uint64_t kReconfigurationsInProgress = 0xFFFF;
constexpr uint64_t kGenerationStep = 0x10000;
static_assert(sizeof(ChosenTargetMask) == 8 &&
              sizeof(ChosenTargetState) == 16 &&
              offsetof(ChosenTargetState, mask) == 0);

// The state object, for the dispatch tables inside the library: they reach it
// directly rather than through the exported accessor. Its mask is also
// exported as the data symbol zem::chosen_target_mask, whose address
// application tables (zem/dispatch.h) load from the global offset table. That
// symbol is deliberately declared nowhere: code that named it directly could
// get a copy relocation in a non-PIE executable, that is a second mask of its
// own which the library never invalidates.
extern ChosenTargetState chosen_target __attribute__((visibility("hidden")));

// A seam for white-box tests: when set, InitChosenTarget calls it with the
// detected set between detection and the store of the mask. Null otherwise.
using DetectedHook = void (*)(int64_t targets);
extern std::atomic<DetectedHook> detected_hook_for_test
    __attribute__((visibility("hidden")));

// A seam for white-box tests: when set, DisableTargets,
// SetSupportedTargetsForTest and CapSupportedTargets call it twice: kCalled
// before they change anything (the configuration is still the one the
// calls before left), kWritten after their configuration word is written,
// while the reconfiguration is in progress. Null otherwise.
enum class ReconfiguringStep { kCalled, kWritten };
using ReconfiguringHook = void (*)(ReconfiguringStep step);
extern std::atomic<ReconfiguringHook> reconfiguring_hook_for_test
    __attribute__((visibility("hidden")));

// Hardware capability bits of the Linux arm64 ABI that detection reads.
constexpr uint64_t kHwcapAes = 1ull << 3;
constexpr uint64_t kHwcapAsimdHp = 1ull << 10;
constexpr uint64_t kHwcapAsimdDp = 1ull << 20;
constexpr uint64_t kHwcapSve = 1ull << 22;
constexpr uint64_t kHwcap2Sve2 = 1ull << 1;
constexpr uint64_t kHwcap2SveAes = 1ull << 2;
constexpr uint64_t kHwcap2SveI8mm = 1ull << 9;
constexpr uint64_t kHwcap2SveBf16 = 1ull << 12;
constexpr uint64_t kHwcap2Bf16 = 1ull << 14;

// Reads the scalable vector length and returns the length target it gives
// for `targets` (the set found so far). Runs SVE code: call only when SVE is
// present.
using VectorLengthProbe = int64_t (*)(int64_t targets);

// The length target for a scalable vector of `vector_bytes`.
int64_t LengthTarget(int64_t targets, uint64_t vector_bytes);

// The real probe: CNTB, compiled for SVE in a translation unit of its own.
int64_t ProbeVectorLength(int64_t targets);

// Detection as a pure function of the two capability words: the supported
// targets including the fallback bits, before the enabled-targets mask.
// `probe` runs only when a scalable target was found.
int64_t DetectTargets(uint64_t hwcap, uint64_t hwcap2, VectorLengthProbe probe);

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_TARGET_DETECT_H_
