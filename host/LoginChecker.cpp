// LoginChecker - logins decided at once, or after a hash on a background thread.
#include "host/LoginChecker.h"

#include <memory>
#include <string>
#include <utility>

#include "SMTPServer/types/SMTPError.h"
#include "SMTPServer/types/SecretText.h"

namespace smtp::host {

LoginChecker::LoginChecker(const AuthUsers* users, Platform& platform, EventPrinter& printer)
    : users_(users), platform_(platform), printer_(printer) {
  if (users_) holdMs_ = static_cast<int32_t>(kRefusalHold * users_->CostliestHash().count());
}

LoginChecker::~LoginChecker() = default;

void LoginChecker::Login(const LoginRequest& request, LoginDecision decision) {
  LoginRequest shown = request;
  shown.Password = {};  // what is printed, and kept while the hash runs, has no password
  if (!users_) {
    printer_.Login(shown, true);
    decision.Accept();
    return;
  }
  const uint64_t id = next_++;
  auto hold = StartHold(id);
  // The user file knows no one to act for: only a user's own identity is taken.
  const bool another = !request.Authorization.empty() && request.Authorization != request.User;
  // Copied for the thread that hashes it (the request's is wiped once this call returns), and
  // wiped when that thread lets go of it.
  auto password = another ? nullptr : std::make_shared<SecretText>(request.Password);
  pending_.emplace(
      id, Pending{std::move(decision), std::move(shown), std::move(password), std::move(hold)});
  if (another) return Refused(id);
  waiting_.push_back(id);
  StartWaiting();
}

std::unique_ptr<LoginChecker::Hold> LoginChecker::StartHold(uint64_t id) {
  auto hold = std::make_unique<Hold>(*this, id);
  hold->timer = platform_.CreateTimer(*hold);
  hold->timer->Interval(holdMs_);
  hold->timer->Enabled(true);
  return hold;
}

void LoginChecker::StartWaiting() {
  while (running_ < kHashesAtOnce && !waiting_.empty()) {
    const uint64_t id = waiting_.front();
    waiting_.pop_front();
    Pending& login = pending_.at(id);
    auto accepted = std::make_shared<bool>(false);
    ++running_;
    try {
      platform_.Background().Start(
          source_,
          [users = users_, user = login.shown.User, password = std::move(login.password),
           accepted] { *accepted = users->Check(user, password->View()); },
          [this, id, accepted](std::exception_ptr failure) {
            --running_;
            Decide(id, failure, *accepted);
            StartWaiting();
          });
    } catch (...) {
      --running_;
      Decide(id, std::current_exception(), false);
    }
  }
}

void LoginChecker::Decide(uint64_t id, std::exception_ptr failure, bool accepted) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  if (!failure && !accepted) return Refused(id);
  Pending login = std::move(found->second);
  pending_.erase(found);
  if (failure) {
    // Unanswered: the client hears 454 and may try again.
    printer_.LoginUnchecked(login.shown, DescribeError(failure));
    return;
  }
  printer_.Login(login.shown, true);
  login.decision.Accept();
}

void LoginChecker::Refused(uint64_t id) {
  Pending& login = pending_.at(id);
  login.refused = true;
  printer_.Login(login.shown, false);
  if (login.holdOver) HoldOver(id);
}

void LoginChecker::HoldOver(uint64_t id) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  found->second.holdOver = true;
  found->second.hold->timer->Enabled(false);
  if (!found->second.refused) return;
  Pending login = std::move(found->second);
  pending_.erase(found);
  login.decision.Refuse();
}

}  // namespace smtp::host
