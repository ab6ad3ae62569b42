// StreamCount - a message's bytes, counted piece by piece, told once it is delivered.
#include "host/StreamCount.h"

namespace smtp::host {
namespace {

class Counter final : public MessageTaker {
 public:
  Counter(const std::function<void(size_t)>& delivered, size_t recipients)
      : delivered_(delivered), recipients_(recipients) {}
  MessageVerdict Piece(std::string_view text) override {
    bytes_ += text.size();
    return MessageVerdict::Accept();
  }
  void Settled(bool delivered) override {
    if (delivered) delivered_(bytes_ * recipients_);
  }

 private:
  const std::function<void(size_t)>& delivered_;
  size_t recipients_;
  size_t bytes_ = 0;
};

}  // namespace

std::unique_ptr<MessageTaker> StreamCount::Begin(const Envelope& envelope) {
  return std::make_unique<Counter>(delivered_, envelope.Recipients.size());
}

}  // namespace smtp::host
