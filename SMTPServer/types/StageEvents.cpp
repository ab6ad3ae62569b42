// StageEvents - the decisions' shared answer.
#include "SMTPServer/types/StageEvents.h"

#include <utility>

namespace smtp {

// Adapts the two callbacks to Pending. Each copy of a decision shares this object, so its
// destructor runs once the last copy is gone.
template <class Answer>
struct Decision<Answer>::Functions final : Pending {
  Deliver deliver;
  std::function<void()> twice;
  void Hear(std::optional<Answer>&& answer) override {
    // Emptied before the call, so the callback runs at most once even if it throws or drops the
    // last copy.
    if (deliver) std::exchange(deliver, nullptr)(std::move(answer));
  }
  void HearTwice() override {
    if (twice) twice();
  }
  ~Functions() override {
    if (this->answered || !deliver) return;
    try {
      std::exchange(deliver, nullptr)(std::nullopt);
    } catch (...) {
      // Dropped on the way out: the session's own countdown still ends its wait.
    }
  }
};

template <class Answer>
Decision<Answer>::Decision(Deliver deliver, std::function<void()> twice) {
  auto functions = std::make_shared<Functions>();
  functions->deliver = std::move(deliver);
  functions->twice = std::move(twice);
  pending_ = std::move(functions);
}

template <class Answer>
void Decision<Answer>::Give(Answer answer) {
  if (!pending_) return;
  if (pending_->answered) return pending_->HearTwice();
  // Set before Hear, so an answer given again from inside the callback is routed to HearTwice.
  pending_->answered = true;
  pending_->Hear(std::move(answer));
}

template class Decision<StageVerdict>;
template class Decision<MessageAnswer>;

}  // namespace smtp
