/*
 * Checks the aligned allocator from raw bytes up to the unique_ptr helpers, looking at both the
 * memory returned and the calls made back into the caller's functions. TestAllocator logs those
 * calls as Events, and RecordDestroy writes to the same log through destroy_log, so one vector
 * shows the order of allocate, destroy and free. WordBefore reads what is stored ahead of a
 * payload: its size 8 bytes before it and the block address 16 bytes before it. Tracked likewise
 * logs element construction and destruction, in a vector that the fixture installs before each
 * test.
 */
#include "zem/aligned_allocator.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zem::AlignedDeleter;
using zem::AllocateAlignedBytes;
using zem::FreeAlignedBytes;

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Copies the word out with memcpy, so the read needs no uint64_t object or alignment at that
// address. The payload must still be allocated.
uint64_t WordBefore(const void* payload, size_t bytes_before) {
  uint64_t word;
  memcpy(&word, static_cast<const char*>(payload) - bytes_before, 8);
  return word;
}

// One call the library made to a caller's function.
struct Event {
  std::string kind;  // "allocate", "free" or "destroy"
  const void* pointer;
  uint64_t value;  // bytes asked, or the payload size given to destroy
  // Lets whole event vectors be compared with EXPECT_EQ, which covers order and count as well as
  // content.
  bool operator==(const Event& o) const {
    return kind == o.kind && pointer == o.pointer && value == o.value;
  }
};

// Used by GoogleTest to print events when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.kind << "(" << e.pointer << ", " << e.value << ")";
}

// The caller's allocator: hands out blocks that start `offset` bytes past a
// multiple of 128 and are exactly as large as asked (so AddressSanitizer
// catches any access outside them), or null when `fail` is set. The opaque
// pointer of every callback is the TestAllocator itself.
struct TestAllocator {
  // By default a block is not 128-byte aligned, so an aligned payload has to come from the
  // library's own rounding.
  size_t offset = 16;
  bool fail = false;
  std::vector<Event> events;
  std::map<void*, void*> bases;  // block -> what posix_memalign gave

  static void* Allocate(void* opaque, size_t bytes) {
    TestAllocator* self = static_cast<TestAllocator*>(opaque);
    // Logged before the fail check, so a refused request still counts as an event; its pointer
    // then stays null.
    self->events.push_back({"allocate", nullptr, bytes});
    if (self->fail) return nullptr;
    void* base = nullptr;
    // Asking for offset + bytes makes the block end exactly where the underlying allocation ends.
    if (posix_memalign(&base, 128, self->offset + bytes) != 0) return nullptr;
    void* block = static_cast<char*>(base) + self->offset;
    self->bases[block] = base;
    self->events.back().pointer = block;
    return block;
  }

  static void Free(void* opaque, void* memory) {
    TestAllocator* self = static_cast<TestAllocator*>(opaque);
    self->events.push_back({"free", memory, 0});
    auto it = self->bases.find(memory);
    // A foreign or already freed pointer fails the test here and returns before free() sees it.
    ASSERT_NE(it, self->bases.end()) << "not a block of this allocator";
    free(it->second);
    self->bases.erase(it);
  }

  // Meaningful only right after a successful allocation, since it reads the newest event whatever
  // its kind. Tests therefore save the block before freeing or allocating again.
  void* LastBlock() const { return const_cast<void*>(events.back().pointer); }
};

// Records its calls in the TestAllocator that `destroy_log` points at.
TestAllocator* destroy_log = nullptr;
// The destroy callback receives no opaque pointer, so the log is reached through a global. Each
// test that passes this function must set destroy_log first.
void RecordDestroy(void* payload, size_t payload_size) {
  destroy_log->events.push_back({"destroy", payload, payload_size});
}

TEST(AlignedAllocatorTest, MallocPayloadsAreAlignedWithHeader) {
  // Mostly values at, just below and just above powers of two, where a rounding mistake would
  // show.
  const size_t sizes[] = {1,    2,    7,    8,     15,      16,     17,
                          127,  128,  129,  255,   256,     257,    1000,
                          4095, 4096, 4097, 65537, 1 << 20, 3 << 20};
  for (size_t size : sizes) {
    void* payload = AllocateAlignedBytes(size, nullptr, nullptr);
    ASSERT_NE(payload, nullptr) << size;
    EXPECT_EQ(Address(payload) % zem::kPayloadAlignment, 0u) << size;
    EXPECT_EQ(WordBefore(payload, 8), size);
    const uintptr_t block = WordBefore(payload, 16);
    // The distance is 256 minus the block's offset past a multiple of 128. That offset is 0 to
    // 127, hence 129 to 256, which always leaves room for the two words in front of the payload.
    EXPECT_GE(Address(payload) - block, 129u) << size;
    EXPECT_LE(Address(payload) - block, 256u) << size;
    memset(payload, 0xA5, size);  // the whole payload lies inside the block
    FreeAlignedBytes(payload, nullptr, nullptr);
  }
}

TEST(AlignedAllocatorTest, PayloadPlacementFollowsBlockOffset) {
  // The payload sits at block + 256 rounded down to a multiple of 128. For offset 112, 112 + 256 =
  // 368 rounds down to 256, which is 144 bytes into the block.
  struct Case {
    size_t block_offset;  // past a multiple of 128
    size_t payload_offset;
  } cases[] = {{0, 256}, {8, 248}, {16, 240}, {64, 192}, {112, 144}};
  const size_t sizes[] = {1, 100, 128, 1000};
  for (const Case& c : cases) {
    for (size_t size : sizes) {
      TestAllocator allocator;
      allocator.offset = c.block_offset;
      void* payload =
          AllocateAlignedBytes(size, &TestAllocator::Allocate, &allocator);
      ASSERT_EQ(allocator.events.size(), 1u);
      EXPECT_EQ(allocator.events[0].value, size + 256) << "bytes asked";
      char* block = static_cast<char*>(allocator.LastBlock());
      ASSERT_EQ(Address(block) % 128, c.block_offset);
      EXPECT_EQ(payload, block + c.payload_offset)
          << "block offset " << c.block_offset << ", size " << size;
      EXPECT_EQ(WordBefore(payload, 16), Address(block));
      EXPECT_EQ(WordBefore(payload, 8), size);
      // At block offset 0 the payload ends exactly at the end of the size + 256 bytes, so this
      // write reaches the last byte of the block.
      memset(payload, 0x5A, size);
      FreeAlignedBytes(payload, &TestAllocator::Free, &allocator);
      EXPECT_EQ(allocator.events.back(), (Event{"free", block, 0}));
    }
  }
}

TEST(AlignedAllocatorTest, SizeLimits) {
  TestAllocator allocator;
  allocator.fail = true;  // cannot give 2^63 bytes anyway
  // The largest accepted size: adding 256 gives 0x80000000000000FE without wrapping, and the
  // request reaches the allocator.
  EXPECT_EQ(AllocateAlignedBytes(0x7FFFFFFFFFFFFFFE, &TestAllocator::Allocate,
                                 &allocator),
            nullptr);
  ASSERT_EQ(allocator.events.size(), 1u);
  EXPECT_EQ(allocator.events[0].value, 0x80000000000000FEu);

  // Without the limit the last two would wrap when 256 is added: SIZE_MAX - 255 to 0 and SIZE_MAX
  // to 255, far too small for the payload.
  for (size_t size : {size_t{0x7FFFFFFFFFFFFFFF}, size_t{0x8000000000000000},
                      SIZE_MAX - 255, SIZE_MAX}) {
    EXPECT_EQ(AllocateAlignedBytes(size, &TestAllocator::Allocate, &allocator),
              nullptr)
        << size;
    EXPECT_EQ(AllocateAlignedBytes(size, nullptr, nullptr), nullptr) << size;
  }
  // The one event is the accepted request above.
  EXPECT_EQ(allocator.events.size(), 1u) << "refused sizes asked for memory";
}

TEST(AlignedAllocatorTest, FailedAllocationGivesNull) {
  TestAllocator allocator;
  allocator.fail = true;
  EXPECT_EQ(AllocateAlignedBytes(64, &TestAllocator::Allocate, &allocator),
            nullptr);
  EXPECT_EQ(allocator.events.size(), 1u);
}

TEST(AlignedAllocatorTest, FreeGetsOpaqueAndBlock) {
  // Two allocators: each free call must reach the one whose opaque pointer
  // was passed, with the block that allocator handed out.
  TestAllocator first, second;
  second.offset = 48;
  void* a = AllocateAlignedBytes(10, &TestAllocator::Allocate, &first);
  void* b = AllocateAlignedBytes(10, &TestAllocator::Allocate, &second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  void* block_a = first.LastBlock();
  void* block_b = second.LastBlock();
  FreeAlignedBytes(b, &TestAllocator::Free, &second);
  FreeAlignedBytes(a, &TestAllocator::Free, &first);
  EXPECT_EQ(first.events.back(), (Event{"free", block_a, 0}));
  EXPECT_EQ(second.events.back(), (Event{"free", block_b, 0}));
  // An empty map shows that the underlying memory was released, not just that a call was logged.
  EXPECT_TRUE(first.bases.empty());
  EXPECT_TRUE(second.bases.empty());
}

TEST(AlignedAllocatorTest, DeleteDestroysOnceThenFrees) {
  TestAllocator allocator;
  destroy_log = &allocator;
  void* payload =
      AllocateAlignedBytes(300, &TestAllocator::Allocate, &allocator);
  ASSERT_NE(payload, nullptr);
  void* block = allocator.LastBlock();
  AlignedDeleter::DeleteAlignedArray(payload, &TestAllocator::Free, &allocator,
                                     &RecordDestroy);
  // The caller never passes 300 to the deleter; it comes from the size stored before the payload.
  // The block is 300 + 256 = 556 bytes, and destroy must precede free because it works on live
  // memory.
  const std::vector<Event> expected = {
      {"allocate", block, 556}, {"destroy", payload, 300}, {"free", block, 0}};
  EXPECT_EQ(allocator.events, expected);

  // Without a destroy function it only releases.
  allocator.events.clear();
  payload = AllocateAlignedBytes(5, &TestAllocator::Allocate, &allocator);
  block = allocator.LastBlock();
  AlignedDeleter::DeleteAlignedArray(payload, &TestAllocator::Free, &allocator,
                                     nullptr);
  const std::vector<Event> release_only = {{"allocate", block, 261},
                                           {"free", block, 0}};
  EXPECT_EQ(allocator.events, release_only);
}

TEST(AlignedAllocatorTest, DeleteWithMallocAndFree) {
  // Serves only as a log here: malloc and free do the work, so destroy is the sole event expected.
  TestAllocator log;
  destroy_log = &log;
  void* payload = AllocateAlignedBytes(48, nullptr, nullptr);
  ASSERT_NE(payload, nullptr);
  AlignedDeleter::DeleteAlignedArray(payload, nullptr, nullptr, &RecordDestroy);
  const std::vector<Event> expected = {{"destroy", payload, 48}};
  EXPECT_EQ(log.events, expected);
}

TEST(AlignedAllocatorTest, NullPayloadCallsNothing) {
  TestAllocator allocator;
  // Points at the same allocator, so a stray destroy call would show up in events just like a
  // stray free.
  destroy_log = &allocator;
  FreeAlignedBytes(nullptr, &TestAllocator::Free, &allocator);
  FreeAlignedBytes(nullptr, nullptr, nullptr);
  AlignedDeleter::DeleteAlignedArray(nullptr, &TestAllocator::Free, &allocator,
                                     &RecordDestroy);
  AlignedDeleter::DeleteAlignedArray(nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(allocator.events.empty());
}

TEST(AlignedAllocatorDeathTest, ZeroSizeEndsProcess) {
  // Zero is a broken precondition that aborts, unlike an oversized request, which returns null.
  // The pattern leaves the line number open.
  EXPECT_DEATH(AllocateAlignedBytes(0, nullptr, nullptr),
               "Abort at aligned_allocator\\.cc:[0-9]+: "
               "Assert payload_size != 0: \n");
}

// The C++ helpers.

// Counts constructions and destructions and records their order.
struct Tracked {
  static std::vector<int>* log;
  static int throw_at;  // the value whose construction throws; -1: none
  static int next;
  int value;
  char padding[20];

  // Takes the next number, so array elements made by default construction can be told apart by
  // position.
  Tracked() : Tracked(next++) {}
  explicit Tracked(int v) : value(v) {
    // Throws before logging, so a failed construction leaves no entry; its destructor does not run
    // either.
    if (v == throw_at) throw std::runtime_error("construction failed");
    log->push_back(v);
  }
  // The negated value marks destruction, which is distinguishable only for nonzero values.
  ~Tracked() { log->push_back(-value); }
};
std::vector<int>* Tracked::log = nullptr;
int Tracked::throw_at = -1;
int Tracked::next = 0;

class AlignedHelpersTest : public testing::Test {
 protected:
  // The statics outlive a test, so they are reset each time. Numbering starts at 1 because 0 and
  // -0 would look alike in the log.
  void SetUp() override {
    Tracked::log = &log_;
    Tracked::throw_at = -1;
    Tracked::next = 1;
  }
  std::vector<int> log_;
};

// Needs stricter alignment than malloc promises, yet less than the 128 bytes checked for payloads.
struct alignas(64) Wide {
  explicit Wide(double x) : first(x) {}
  double first;
  char rest[100];
};

TEST_F(AlignedHelpersTest, MakeUniqueAlignedConstructsAndDestroysOnce) {
  {
    zem::AlignedUniquePtr<Tracked> p = zem::MakeUniqueAligned<Tracked>(7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Address(p.get()) % 128, 0u);
    EXPECT_EQ(WordBefore(p.get(), 8), sizeof(Tracked));
    EXPECT_EQ(p->value, 7);
    EXPECT_EQ(log_, std::vector<int>({7}));
  }
  EXPECT_EQ(log_, std::vector<int>({7, -7}));

  zem::AlignedUniquePtr<Wide> wide = zem::MakeUniqueAligned<Wide>(2.5);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->first, 2.5);
  EXPECT_EQ(Address(wide.get()) % 128, 0u);
}

TEST_F(AlignedHelpersTest, ArrayConstructsInOrderAndDestroysInReverse) {
  TestAllocator allocator;
  {
    zem::AlignedUniquePtr<Tracked[]> array = zem::AllocateAligned<Tracked>(
        3, &TestAllocator::Allocate, &TestAllocator::Free, &allocator);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(Address(array.get()) % 128, 0u);
    // With a 4-byte int, Tracked takes 24 bytes, so this is 72 + 256 = 328.
    EXPECT_EQ(allocator.events[0].value, 3 * sizeof(Tracked) + 256);
    EXPECT_EQ(array[2].value, 3);
    EXPECT_EQ(log_, std::vector<int>({1, 2, 3}));
  }
  EXPECT_EQ(log_, std::vector<int>({1, 2, 3, -3, -2, -1}));
  ASSERT_EQ(allocator.events.size(), 2u);
  EXPECT_EQ(allocator.events[1].kind, "free");
  EXPECT_TRUE(allocator.bases.empty());

  // Built-in elements, from malloc.
  zem::AlignedUniquePtr<float[]> floats = zem::AllocateAligned<float>(1000);
  ASSERT_NE(floats, nullptr);
  EXPECT_EQ(Address(floats.get()) % 128, 0u);
  // The stored size is in bytes, not elements: 1000 floats of 4 bytes.
  EXPECT_EQ(WordBefore(floats.get(), 8), 4000u);
  for (size_t i = 0; i < 1000; ++i) floats[i] = static_cast<float>(i);
}

TEST_F(AlignedHelpersTest, ArraySizeChecksAllocateNothing) {
  TestAllocator allocator;
  // With 24-byte elements the second count multiplies to 2^64 + 8, which would wrap to a mere 8
  // bytes. The last gives 2^63 + 16, which does not wrap but exceeds the size limit. A count of 0
  // yields null here instead of aborting.
  const size_t counts[] = {
      0,
      SIZE_MAX / sizeof(Tracked) + 1,  // count * size wraps around
      SIZE_MAX,
      0x7FFFFFFFFFFFFFFF / sizeof(Tracked) + 1,  // refused by the library
  };
  for (size_t count : counts) {
    EXPECT_EQ(zem::AllocateAligned<Tracked>(count, &TestAllocator::Allocate,
                                            &TestAllocator::Free, &allocator),
              nullptr)
        << count;
  }
  EXPECT_TRUE(allocator.events.empty());
  EXPECT_TRUE(log_.empty());

  // A valid count now reaches the allocator, which refuses; no element may be constructed on the
  // null result.
  allocator.fail = true;
  EXPECT_EQ(zem::AllocateAligned<Tracked>(4, &TestAllocator::Allocate,
                                          &TestAllocator::Free, &allocator),
            nullptr);
  EXPECT_EQ(allocator.events.size(), 1u);
  EXPECT_TRUE(log_.empty());
}

TEST_F(AlignedHelpersTest, ThrowingConstructorUndoesAndReleases) {
  TestAllocator allocator;
  // Elements 1 and 2 are complete when the third throws, so just those two are destroyed, newest
  // first, before the block is freed and the exception goes on to the caller.
  Tracked::throw_at = 3;
  EXPECT_THROW(zem::AllocateAligned<Tracked>(5, &TestAllocator::Allocate,
                                             &TestAllocator::Free, &allocator),
               std::runtime_error);
  EXPECT_EQ(log_, std::vector<int>({1, 2, -2, -1}));
  ASSERT_EQ(allocator.events.size(), 2u);
  EXPECT_EQ(allocator.events[1].kind, "free");
  EXPECT_TRUE(allocator.bases.empty());

  log_.clear();
  // throw_at is still 3, so the single object fails in its constructor.
  EXPECT_THROW(zem::MakeUniqueAligned<Tracked>(3), std::runtime_error);
  EXPECT_TRUE(log_.empty());  // nothing constructed, so nothing destroyed
}

}  // namespace
