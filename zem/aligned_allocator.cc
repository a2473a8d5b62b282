#include "zem/aligned_allocator.h"

#include <stdint.h>
#include <stdlib.h>

#include "zem/error_report.h"

namespace zem {
namespace {

// The two words in front of every payload.
struct AllocationHeader {
  void* block;          // as the allocate function returned it
  size_t payload_size;  // in bytes, as it was asked for
};
static_assert(sizeof(AllocationHeader) == 16, "two 64-bit words");

// A block is the payload plus this much; the payload starts this far past the
// block's start rounded down to kPayloadAlignment, so between 129 and 256
// bytes into the block, with room for the header in front of it.
constexpr size_t kBlockOverhead = 256;

// Larger payloads are refused without asking for memory.
constexpr size_t kMaxPayloadSize = 0x7FFFFFFFFFFFFFFE;

AllocationHeader* HeaderOf(const void* payload) {
  return reinterpret_cast<AllocationHeader*>(
             const_cast<char*>(static_cast<const char*>(payload))) -
         1;
}

void ReleaseBlock(void* block, FreeCallback free, void* opaque) {
  if (free != nullptr) {
    free(opaque, block);
  } else {
    ::free(block);
  }
}

}  // namespace

void* AllocateAlignedBytes(size_t payload_size, AllocateCallback allocate,
                           void* opaque) {
  ZEM_ASSERT(payload_size != 0);
  if (payload_size > kMaxPayloadSize) return nullptr;

  const size_t block_size = payload_size + kBlockOverhead;
  void* block =
      allocate != nullptr ? allocate(opaque, block_size) : malloc(block_size);
  if (block == nullptr) return nullptr;

  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  void* payload = reinterpret_cast<void*>(
      (start & ~uintptr_t{kPayloadAlignment - 1}) + kBlockOverhead);
  AllocationHeader* header = HeaderOf(payload);
  header->block = block;
  header->payload_size = payload_size;
  return payload;
}

void FreeAlignedBytes(const void* payload, FreeCallback free, void* opaque) {
  if (payload == nullptr) return;
  ReleaseBlock(HeaderOf(payload)->block, free, opaque);
}

void AlignedDeleter::DeleteAlignedArray(void* payload, FreeCallback free,
                                        void* opaque,
                                        ArrayDestroyCallback destroy) {
  if (payload == nullptr) return;
  const AllocationHeader header = *HeaderOf(payload);
  if (destroy != nullptr) destroy(payload, header.payload_size);
  ReleaseBlock(header.block, free, opaque);
}

}  // namespace zem
