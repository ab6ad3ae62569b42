// session_fuzz - libFuzzer entry: one script, fed five ways, must give one outcome.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzScript.h"
#include "fuzz/SessionPlay.h"

namespace {
uint64_t Hash(const uint8_t* data, size_t size) {
  uint64_t h = 14695981039346656037u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211u;
  return h;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace smtp::fuzz;
  // Enough text for every limit of a command line, little enough to keep each run quick.
  const Script script = Decode(data, size, 32 * 1024);
  const Outcome scripted = Play(script, Feed::AsScripted, 0);
  for (Feed feed : {Feed::Joined, Feed::ByteByByte, Feed::DuringReplies, Feed::FlushesLate}) {
    if (!(Play(script, feed, Hash(data, size)) == scripted)) {
      Fail("the same input split another way gave other replies or messages");
    }
  }
  return 0;
}
