#ifndef ZEM_ALIGNED_ALLOCATOR_H_
#define ZEM_ALIGNED_ALLOCATOR_H_

// Payloads aligned to 128 bytes, from malloc or the caller's own allocator,
// with a two-word header in front that tells the release functions which block
// to give back. Below the three exported functions: a deleter and helpers that
// tie the memory to std::unique_ptr and construct and destroy elements.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "zem/export.h"

namespace zem {

// Returns a block of at least `bytes` bytes, or null. `opaque` is the caller's
// context, passed through unchanged.
using AllocateCallback = void* (*)(void* opaque, size_t bytes);
// Releases a block that the matching AllocateCallback returned.
using FreeCallback = void (*)(void* opaque, void* memory);
// Destroys the elements of an array before its block is released;
// `payload_size` is the byte size the payload was allocated with.
using ArrayDestroyCallback = void (*)(void* payload, size_t payload_size);

// Every payload address is a multiple of this.
constexpr size_t kPayloadAlignment = 128;

// Returns an uninitialised payload of `payload_size` bytes at a multiple of
// 128, from a block of payload_size + 256 bytes obtained from
// allocate(opaque, ...), or from malloc when `allocate` is null. The 16 bytes
// in front of the payload hold the block address and `payload_size`; the owner
// must not write there. Returns null when the allocation fails and, without
// any allocation, for a `payload_size` of 2^63 - 1 or more. A `payload_size`
// of 0 is a programming error and ends the process.
ZEM_EXPORT void* AllocateAlignedBytes(size_t payload_size,
                                      AllocateCallback allocate, void* opaque);

// Releases the block of `payload` with free(opaque, block), or with the C
// library's free when `free` is null: use the free function that matches the
// allocate function, and the same opaque pointer. A null payload does nothing.
ZEM_EXPORT void FreeAlignedBytes(const void* payload, FreeCallback free,
                                 void* opaque);

// Releases aligned payloads, optionally destroying their elements first. An
// object of this class is a std::unique_ptr deleter that remembers the free
// function, opaque pointer and destroy function a payload needs; the helpers
// below create it together with the payload.
class AlignedDeleter {
 public:
  // Only releases, with the C library's free: for payloads from malloc whose
  // elements need no destruction.
  AlignedDeleter() = default;
  AlignedDeleter(FreeCallback free, void* opaque, ArrayDestroyCallback destroy)
      : free_(free), opaque_(opaque), destroy_(destroy) {}

  // Calls DeleteAlignedArray with the remembered functions. The pointer must
  // be the payload address itself: a pointer converted to a base class at a
  // non-zero offset does not find the header.
  void operator()(const void* payload) const {
    DeleteAlignedArray(const_cast<void*>(payload), free_, opaque_, destroy_);
  }

  // Calls destroy(payload, payload_size) when `destroy` is not null, then
  // releases as FreeAlignedBytes does. A null payload does nothing.
  ZEM_EXPORT static void DeleteAlignedArray(void* payload, FreeCallback free,
                                            void* opaque,
                                            ArrayDestroyCallback destroy);

 private:
  FreeCallback free_ = nullptr;
  void* opaque_ = nullptr;
  ArrayDestroyCallback destroy_ = nullptr;
};

// Owns one object (T) or an array (T[]) in an aligned payload.
template <typename T>
using AlignedUniquePtr = std::unique_ptr<T, AlignedDeleter>;

namespace internal {

// Destroys the payload_size / sizeof(T) elements of a payload in reverse
// order, as delete[] does.
template <typename T>
void DestroyElements(void* payload, size_t payload_size) {
  T* elements = static_cast<T*>(payload);
  for (size_t i = payload_size / sizeof(T); i != 0; --i) {
    elements[i - 1].~T();
  }
}

// The destroy function for elements of type T; null when there is nothing
// to destroy.
template <typename T>
constexpr ArrayDestroyCallback DestroyCallbackFor() {
  return std::is_trivially_destructible<T>::value ? nullptr
                                                  : &DestroyElements<T>;
}

// A payload whose elements are being constructed. Unless Release() is called,
// for instance because a constructor threw, the destructor destroys the
// elements constructed so far and releases the block.
template <typename T>
class PendingPayload {
 public:
  PendingPayload(void* payload, FreeCallback free, void* opaque)
      : payload_(static_cast<T*>(payload)), free_(free), opaque_(opaque) {}
  PendingPayload(const PendingPayload&) = delete;
  PendingPayload& operator=(const PendingPayload&) = delete;
  ~PendingPayload() {
    if (payload_ == nullptr) return;
    while (constructed_ != 0) payload_[--constructed_].~T();
    FreeAlignedBytes(payload_, free_, opaque_);
  }

  template <typename... Args>
  void ConstructNext(Args&&... args) {
    ::new (static_cast<void*>(payload_ + constructed_))
        T(std::forward<Args>(args)...);
    ++constructed_;
  }
  void DefaultInitializeNext() {
    ::new (static_cast<void*>(payload_ + constructed_)) T;
    ++constructed_;
  }
  T* Release() {
    T* payload = payload_;
    payload_ = nullptr;
    return payload;
  }

 private:
  T* payload_;
  FreeCallback free_;
  void* opaque_;
  size_t constructed_ = 0;
};

}  // namespace internal

// One T constructed from `args` in a payload from malloc; empty when the
// allocation fails. The deleter destroys it and releases the payload.
template <typename T, typename... Args>
AlignedUniquePtr<T> MakeUniqueAligned(Args&&... args) {
  static_assert(!std::is_array<T>::value, "use AllocateAligned for arrays");
  static_assert(alignof(T) <= kPayloadAlignment, "alignment above 128");
  void* payload = AllocateAlignedBytes(sizeof(T), nullptr, nullptr);
  if (payload == nullptr) return AlignedUniquePtr<T>();
  internal::PendingPayload<T> pending(payload, nullptr, nullptr);
  pending.ConstructNext(std::forward<Args>(args)...);
  return AlignedUniquePtr<T>(
      pending.Release(),
      AlignedDeleter(nullptr, nullptr, internal::DestroyCallbackFor<T>()));
}

// An array of `count` default-initialised T (so built-in types keep
// indeterminate values, as with new T[count]) in a payload from
// allocate/free/opaque, or from malloc and free when they are null. Empty when
// `count` is 0, when count * sizeof(T) does not fit in size_t or is too large
// for AllocateAlignedBytes (no allocation is tried then), or when the
// allocation fails. The deleter destroys the elements in reverse order and
// releases the payload with `free` and `opaque`.
template <typename T>
AlignedUniquePtr<T[]> AllocateAligned(size_t count,
                                      AllocateCallback allocate = nullptr,
                                      FreeCallback free = nullptr,
                                      void* opaque = nullptr) {
  static_assert(!std::is_array<T>::value, "element type must not be an array");
  static_assert(alignof(T) <= kPayloadAlignment, "alignment above 128");
  if (count == 0 || count > SIZE_MAX / sizeof(T)) {
    return AlignedUniquePtr<T[]>();
  }
  void* payload = AllocateAlignedBytes(count * sizeof(T), allocate, opaque);
  if (payload == nullptr) return AlignedUniquePtr<T[]>();
  internal::PendingPayload<T> pending(payload, free, opaque);
  for (size_t i = 0; i < count; ++i) pending.DefaultInitializeNext();
  return AlignedUniquePtr<T[]>(
      pending.Release(),
      AlignedDeleter(free, opaque, internal::DestroyCallbackFor<T>()));
}

}  // namespace zem

#endif  // ZEM_ALIGNED_ALLOCATOR_H_
