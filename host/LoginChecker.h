// LoginChecker - the smtpserver program's login sink: each login checked against the user file
// (--auth-users) or accepted whoever it is (--auth-any), and printed with its user.
//
// A password is hashed on the platform's background threads, never on the loop's: a slow hash
// holds up only the session that waits for it. The answer is given on the loop's thread. A few
// hashes run at once; the logins after them wait their turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <unordered_map>

#include "SMTPServer/connection/BackgroundWork.h"
#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/types/LoginEvents.h"
#include "SMTPServer/types/SecretText.h"
#include "host/AuthUsers.h"
#include "host/EventPrinter.h"

namespace smtp::host {

// Hashes of one worker at once. A hash of libcrypt's default method takes about 16 MiB and
// 30 ms: four bound what a flood of logins costs, and leave the threads that flush the spool to it.
inline constexpr size_t kHashesAtOnce = 4;

class LoginChecker final : public LoginEvents {
 public:
  // users: the user file, which must outlive the checker and every hash it started; null accepts
  // every login. background runs the hashes; printer prints each login's outcome.
  LoginChecker(const AuthUsers* users, BackgroundWork& background, EventPrinter& printer);
  // Logins still being hashed go unanswered (the component answers them 454).
  ~LoginChecker() override;
  LoginChecker(const LoginChecker&) = delete;
  LoginChecker& operator=(const LoginChecker&) = delete;

  void Login(const LoginRequest& request, LoginDecision decision) override;

 private:
  // A login being checked: its decision, what is printed of it (never the password), and the
  // password until its hash starts.
  struct Pending {
    LoginDecision decision;
    LoginRequest shown;
    std::shared_ptr<SecretText> password;
  };
  // Starts the hashes of waiting logins while fewer than kHashesAtOnce run.
  void StartWaiting();
  // On the loop's thread, once the hash of login id has run.
  void Decide(uint64_t id, std::exception_ptr failure, bool accepted);

  const AuthUsers* users_;
  BackgroundWork& background_;
  EventPrinter& printer_;
  std::unordered_map<uint64_t, Pending> pending_;
  std::deque<uint64_t> waiting_;  // logins whose hash has not started, in turn
  size_t running_ = 0;
  uint64_t next_ = 0;
  EventSource source_;  // last: the hashes' answers are dropped before the rest goes
};

}  // namespace smtp::host
