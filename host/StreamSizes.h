// StreamSizes - the sizes of messages taken as a stream and held by nobody, for the text printer,
// whose message line says how large a message is and nothing of its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "SMTPServer/types/MessageStream.h"

namespace smtp::host {

class StreamSizes final : public MessageStream {
 public:
  std::unique_ptr<MessageTaker> Begin(const Envelope& envelope) override;
  // The size of the session's message that has ended and not yet settled; none when the stream
  // did not take it.
  std::optional<size_t> Of(uint64_t session) const;

 private:
  friend class SizeTaker;
  std::unordered_map<uint64_t, size_t> ended_;
};

}  // namespace smtp::host
