// AllocationFaults - the replaced operator new and delete, over malloc and free.
#include "testkit/AllocationFaults.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace smtp::testkit {

namespace {

// Every replaced form of operator new leads to Allocate, which first asks FailsNow whether this
// request is to fail and only then turns to the C heap. The answer comes from a per-thread record
// that Arm resets, the allocation itself advances and the two scope guards suspend or re-expose.
// Since the record is thread-local, arming, disarming and the guards' construction and destruction
// must happen on the thread under test.
struct ThreadState {
  bool armed;
  bool persistent;
  int allowed;  // depth of AllocationsAllowed
  uint64_t counted;
  uint64_t failAt;
  uint64_t failed;
};
// Constant-initialised: reading it never allocates, whatever the thread.
thread_local ThreadState state{};

// Requests made while disarmed or allowed return before the count, so they do not shift the
// numbering. With failAt 3, requests 1 and 2 pass and 3 fails; 4 passes again unless persistent is
// set.
bool FailsNow() noexcept {
  ThreadState& s = state;
  if (!s.armed || s.allowed > 0) return false;
  ++s.counted;
  if (s.failAt == 0) return false;
  if (s.counted == s.failAt || (s.persistent && s.counted > s.failAt)) {
    ++s.failed;
    return true;
  }
  return false;
}

// The fault check stands outside the loop: a request counts once however often it is retried, and
// an injected failure throws without calling the new handler.
void* Allocate(std::size_t size, std::size_t alignment) {
  if (FailsNow()) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted memory here.
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
      p = std::malloc(size);
    } else if (posix_memalign(&p, alignment, size) != 0) {
      p = nullptr;
    }
    if (p) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    // The handler must free memory, install another handler, throw or end the program; if it
    // merely returns, the loop goes on.
    handler();
  }
}

// Going through Allocate keeps nothrow requests in the same count; an injected failure becomes
// null.
void* AllocateNoThrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return Allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// The allowed depth is left alone, so arming inside an AllocationsAllowed counts nothing until
// that scope ends.
void AllocationFaults::Arm(uint64_t failAt, bool persistent) {
  state.armed = true;
  state.persistent = persistent;
  state.counted = 0;
  state.failAt = failAt;
  state.failed = 0;
}

void AllocationFaults::StopFailing() {
  state.failAt = 0;
}

// The counters stay readable until the next Arm.
uint64_t AllocationFaults::Disarm() {
  state.armed = false;
  return state.counted;
}

uint64_t AllocationFaults::Counted() {
  return state.counted;
}

uint64_t AllocationFaults::Failed() {
  return state.failed;
}

// A depth rather than a flag, so that an inner scope's end does not cancel the outer one.
AllocationsAllowed::AllocationsAllowed() {
  ++state.allowed;
}

AllocationsAllowed::~AllocationsAllowed() {
  --state.allowed;
}

// Saves the whole depth, say 2, and puts it back at the end; scopes opened in between must have
// closed by then.
AllocationsExposed::AllocationsExposed() : allowed_(state.allowed) {
  state.allowed = 0;
}

AllocationsExposed::~AllocationsExposed() {
  state.allowed = allowed_;
}

}  // namespace smtp::testkit

using smtp::testkit::Allocate;
using smtp::testkit::AllocateNoThrow;

constexpr std::size_t Plain = alignof(std::max_align_t);

void* operator new(std::size_t size) {
  return Allocate(size, Plain);
}
void* operator new[](std::size_t size) {
  return Allocate(size, Plain);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size, Plain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size, Plain);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size, static_cast<std::size_t>(a));
}

// free takes memory from both malloc and posix_memalign, so no form of delete needs the size or
// alignment.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
