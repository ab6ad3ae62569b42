// AllocationFaults - makes allocations fail on request, for tests of what a failed allocation
// (std::bad_alloc) does at any point of a handling.
//
// A test program that links the target SMTPServer::allocation_faults gets a global operator new
// and delete of its own; nothing of the component changes, and a program without it allocates
// as usual. Counting and failing apply only to the thread that armed them, and only while armed,
// so a test chooses the stretch of work whose allocations are counted (the handling of one
// arrival, say) and then which of them fails: the n-th, or the n-th and every one after it.
#pragma once

#include <cstdint>

namespace smtp::testkit {

struct AllocationFaults {
  // From now on this thread's allocations are counted from 1; the failAt-th throws
  // std::bad_alloc, and with persistent every later one too. failAt 0: none fails.
  static void Arm(uint64_t failAt = 0, bool persistent = false);
  // Counting goes on, but no allocation fails any more (memory has come back).
  static void StopFailing();
  // Stops counting and failing; returns how many allocations were counted since Arm.
  static uint64_t Disarm();
  // How many allocations were counted since Arm.
  static uint64_t Counted();
  // How many allocations failed since Arm.
  static uint64_t Failed();
};

// While it lives, this thread's allocations are neither counted nor failed: for the test's own
// work inside a handling it tests (a sink that records events).
class AllocationsAllowed {
 public:
  AllocationsAllowed();
  ~AllocationsAllowed();
  AllocationsAllowed(const AllocationsAllowed&) = delete;
  AllocationsAllowed& operator=(const AllocationsAllowed&) = delete;
};

// While it lives, the AllocationsAllowed around it do not hold: for the stretch under test inside
// a test's own work (the loop's turn inside a player that allows its own allocations).
class AllocationsExposed {
 public:
  AllocationsExposed();
  ~AllocationsExposed();
  AllocationsExposed(const AllocationsExposed&) = delete;
  AllocationsExposed& operator=(const AllocationsExposed&) = delete;

 private:
  int allowed_;
};

}  // namespace smtp::testkit
