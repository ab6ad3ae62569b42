// LoginChecker - logins decided at once, or after a hash on a background thread.
#include "host/LoginChecker.h"

#include <memory>
#include <string>
#include <utility>

#include "SMTPServer/types/SMTPError.h"
#include "SMTPServer/types/SecretText.h"

namespace smtp::host {

LoginChecker::LoginChecker(const AuthUsers* users, BackgroundWork& background,
                           EventPrinter& printer)
    : users_(users), background_(background), printer_(printer) {}

LoginChecker::~LoginChecker() = default;

void LoginChecker::Login(const LoginRequest& request, LoginDecision decision) {
  LoginRequest shown = request;
  shown.Password = {};  // what is printed, and kept while the hash runs, has no password
  if (!users_) {
    printer_.Login(shown, true);
    decision.Accept();
    return;
  }
  // The user file knows no one to act for: only a user's own identity is taken.
  if (!request.Authorization.empty() && request.Authorization != request.User) {
    printer_.Login(shown, false);
    decision.Refuse();
    return;
  }
  const uint64_t id = next_++;
  // Copied for the thread that hashes it (the request's is wiped once this call returns), and
  // wiped when that thread lets go of it.
  pending_.emplace(id, Pending{std::move(decision), std::move(shown),
                               std::make_shared<SecretText>(request.Password)});
  waiting_.push_back(id);
  StartWaiting();
}

void LoginChecker::StartWaiting() {
  while (running_ < kHashesAtOnce && !waiting_.empty()) {
    const uint64_t id = waiting_.front();
    waiting_.pop_front();
    Pending& login = pending_.at(id);
    auto accepted = std::make_shared<bool>(false);
    ++running_;
    try {
      background_.Start(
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
  Pending login = std::move(found->second);
  pending_.erase(found);
  if (failure) {
    // Unanswered: the client hears 454 and may try again.
    printer_.LoginUnchecked(login.shown, DescribeError(failure));
    return;
  }
  printer_.Login(login.shown, accepted);
  accepted ? login.decision.Accept() : login.decision.Refuse();
}

}  // namespace smtp::host
