// StreamSizes - each message's bytes counted as they arrive, known from its end until it settles.
#include "host/StreamSizes.h"

namespace smtp::host {

class SizeTaker final : public MessageTaker {
 public:
  SizeTaker(StreamSizes& sizes, uint64_t session) : sizes_(sizes), session_(session) {}
  MessageVerdict Piece(std::string_view text) override {
    bytes_ += text.size();
    return MessageVerdict::Accept();
  }
  void End() override { sizes_.ended_[session_] = bytes_; }
  void Settled(bool) override { sizes_.ended_.erase(session_); }

 private:
  StreamSizes& sizes_;
  uint64_t session_;
  size_t bytes_ = 0;
};

std::unique_ptr<MessageTaker> StreamSizes::Begin(const Envelope& envelope) {
  return std::make_unique<SizeTaker>(*this, envelope.Session);
}

std::optional<size_t> StreamSizes::Of(uint64_t session) const {
  const auto it = ended_.find(session);
  if (it == ended_.end()) return std::nullopt;
  return it->second;
}

}  // namespace smtp::host
