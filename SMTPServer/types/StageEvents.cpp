// StageEvents - the decisions' shared answer.
#include "SMTPServer/types/StageEvents.h"

#include <utility>

namespace smtp {

template <class Answer>
struct Decision<Answer>::Pending {
  Deliver deliver;
  std::function<void()> twice;
  bool answered = false;
  ~Pending() {
    if (answered || !deliver) return;
    try {
      std::exchange(deliver, nullptr)(std::nullopt);
    } catch (...) {
      // Dropped on the way out: the session's own countdown still ends its wait.
    }
  }
};

template <class Answer>
Decision<Answer>::Decision(Deliver deliver, std::function<void()> twice)
    : pending_(std::make_shared<Pending>()) {
  pending_->deliver = std::move(deliver);
  pending_->twice = std::move(twice);
}

template <class Answer>
void Decision<Answer>::Give(Answer answer) {
  if (!pending_) return;
  if (pending_->answered) {
    if (pending_->twice) pending_->twice();
    return;
  }
  pending_->answered = true;
  if (pending_->deliver) std::exchange(pending_->deliver, nullptr)(std::move(answer));
}

template class Decision<StageVerdict>;
template class Decision<MessageAnswer>;

}  // namespace smtp
