// StreamCount - --events count's taker of messages as they arrive: it counts their bytes and
// holds none, so a session of the program costs the same memory whatever its message's size.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "SMTPServer/types/MessageStream.h"

namespace smtp::host {

class StreamCount final : public MessageStream {
 public:
  // delivered hears the bytes of each message delivered, once per recipient.
  explicit StreamCount(std::function<void(size_t bytes)> delivered)
      : delivered_(std::move(delivered)) {}
  std::unique_ptr<MessageTaker> Begin(const Envelope& envelope) override;

 private:
  std::function<void(size_t)> delivered_;
};

}  // namespace smtp::host
