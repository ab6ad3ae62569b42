// RandomNumbers - the default platform's: seeded from the clock at each call.
#include <chrono>
#include <cstdint>
#include <random>

#include "SMTPServer/connection/Platform.h"

namespace smtp {

std::function<double()> Platform::RandomNumbers() {
  const auto now =
      static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  // Names need spreading, not statistical quality: an engine that is cheap to seed at each call.
  std::minstd_rand engine(static_cast<std::minstd_rand::result_type>(now ^ (now >> 32)));
  return [engine]() mutable { return std::generate_canonical<double, 32>(engine); };
}

}  // namespace smtp
