// SessionGate - what the host decides of a connection before it is a session, and hears when
// it ends: the stage sink's Connect and Close, reached from the admission without knowing them.
#pragma once

#include <cstdint>
#include <functional>

namespace smtp {

class SessionGate {
 public:
  virtual ~SessionGate() = default;
  // Whether the host decides each connection: it is then admitted uncounted and asked.
  virtual bool AsksConnect() const = 0;
  // Asks the host; admitted runs once it accepts (a refusal ends the connection).
  virtual void AskConnect(int16_t Index, std::function<void()> admitted) = 0;
  // The slot's session has ended; its record is still as it was.
  virtual void Ended(int16_t Index) = 0;
};

}  // namespace smtp
