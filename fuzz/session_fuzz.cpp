// session_fuzz - libFuzzer entry: one script, fed five ways, must give one outcome; fed once more
// with an allocation failing, it must still acknowledge only what was sent.
#include <cstddef>
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define SESSION_FUZZ_LSAN 1
#endif
#endif

#include "fuzz/FuzzScript.h"
#include "fuzz/SessionPlay.h"

namespace {
#ifdef SESSION_FUZZ_LSAN
using IgnoredByLeakCheck = __lsan::ScopedDisabler;
#else
struct IgnoredByLeakCheck {};
#endif

uint64_t Hash(const uint8_t* data, size_t size) {
  uint64_t h = 14695981039346656037u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211u;
  return h;
}
}  // namespace

// For the replay of saved inputs: the failing run at up to points allocations spread evenly over
// the input's, each failing once and from there on, so the corpus tries more than its one each.
void SweepAllocationFailures(const uint8_t* data, size_t size, uint64_t points) {
  using namespace smtp::fuzz;
  const Script script = Decode(data, size, ScriptText);
  uint64_t allocations = 0;
  Play(script, Feed::AsScripted, 0, &allocations);
  const uint64_t step = allocations / points + 1;
  for (uint64_t failAt = 1; failAt <= allocations; failAt += step) {
    PlayFailing(script, {failAt, false});
    PlayFailing(script, {failAt, true});
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace smtp::fuzz;
  // Enough text for every limit of a command line, little enough to keep each run quick.
  const Script script = Decode(data, size, ScriptText);
  uint64_t allocations = 0;
  const Outcome scripted = Play(script, Feed::AsScripted, 0, &allocations);
  const uint64_t hash = Hash(data, size);
  for (Feed feed : {Feed::Joined, Feed::ByteByByte, Feed::DuringReplies, Feed::FlushesLate}) {
    if (!(Play(script, feed, hash) == scripted)) {
      Fail("the same input split another way gave other replies or messages");
    }
  }
  // And once more with one of the component's allocations failing (the input picks which, and
  // whether memory stays short for the rest of that turn): no acknowledged message may differ
  // from what was sent.
  if (allocations > 0) {
    // Under libFuzzer's instrumentation the unwinding of a failed allocation skips the cleanups
    // inside the standard library's containers (a vector copy that fails keeps what it copied),
    // so what this play leaks is not the component's.
    [[maybe_unused]] IgnoredByLeakCheck ignored;
    PlayFailing(script, {1 + hash % allocations, ((hash >> 40) & 1) != 0});
  }
  return 0;
}
