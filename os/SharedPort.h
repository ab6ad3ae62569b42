// SharedPort - one listening port for the workers of this process, each with a listener of its
// own (SO_REUSEPORT), so that the kernel spreads new connections over their loops.
//
// The first listener of the group makes sure that nobody else holds the port: SO_REUSEPORT alone
// would let it join a socket that another program of the same user opened with that option too.
// The others join the port that the first got, also when port 0 let the system choose it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace smtp::os {

class SharedPort {
 public:
  // How a listener opens its acceptors: given the port the group's first got for the same
  // request (none when it is the first), it opens and returns the port it listens on.
  using Opener = std::function<uint16_t(std::optional<uint16_t> joined)>;

  // Runs open under the group's lock, so that two first listeners never race.
  uint16_t Listen(uint16_t requested, const Opener& open);

 private:
  struct Bound {
    uint16_t requested;
    uint16_t port;
  };
  std::mutex mutex_;
  std::optional<Bound> first_;
};

}  // namespace smtp::os
