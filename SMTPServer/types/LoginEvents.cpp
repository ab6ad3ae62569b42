// LoginEvents - the decision's shared answer.
#include "SMTPServer/types/LoginEvents.h"

#include <utility>

namespace smtp {

struct LoginDecision::Pending {
  std::function<void(LoginAnswer)> deliver;
  ~Pending() {
    if (!deliver) return;
    try {
      std::exchange(deliver, nullptr)(LoginAnswer::Unanswered);
    } catch (...) {
      // Dropped on the way out: the session's own countdown still ends its wait.
    }
  }
};

LoginDecision::LoginDecision(std::function<void(LoginAnswer)> deliver)
    : pending_(std::make_shared<Pending>()) {
  pending_->deliver = std::move(deliver);
}

void LoginDecision::Give(LoginAnswer answer) {
  if (!pending_ || !pending_->deliver) return;
  std::exchange(pending_->deliver, nullptr)(answer);
}

}  // namespace smtp
