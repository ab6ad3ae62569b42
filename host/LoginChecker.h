// LoginChecker - the smtpserver program's login sink: each login checked against the user file
// (--auth-users) or accepted whoever it is (--auth-any), and printed with its user.
//
// A password is hashed on the platform's background threads, never on the loop's: a slow hash
// holds up only the session that waits for it. The answer is given on the loop's thread. A few
// hashes run at once; the logins after them wait their turn.
//
// A refusal is given kRefusalHold times the user file's costliest hash after the login began,
// however soon it was known (an unknown user, a cheap hash, acting for another user), and the
// component's refusal delay follows: every refused login is answered at one time after it began,
// which tells neither names nor hash methods. Only a machine so loaded that a hash takes longer
// than that answers later. An accepted login is answered once its hash has run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <unordered_map>

#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/types/LoginEvents.h"
#include "SMTPServer/types/SecretText.h"
#include "host/AuthUsers.h"
#include "host/EventPrinter.h"

namespace smtp::host {

// Hashes of one worker at once. A hash of libcrypt's default method takes about 16 MiB and
// 30 ms: four bound what a flood of logins costs, and leave the threads that flush the spool to it.
inline constexpr size_t kHashesAtOnce = 4;
// The costliest hash measured once at start may take longer on a busy machine: twice its time
// leaves the room.
inline constexpr int kRefusalHold = 2;

class LoginChecker final : public LoginEvents {
 public:
  // users: the user file, which must outlive the checker and every hash it started; null accepts
  // every login. platform runs the hashes in its background and times the refusals; printer
  // prints each login's outcome.
  LoginChecker(const AuthUsers* users, Platform& platform, EventPrinter& printer);
  // Logins still being hashed go unanswered (the component answers them 454).
  ~LoginChecker() override;
  LoginChecker(const LoginChecker&) = delete;
  LoginChecker& operator=(const LoginChecker&) = delete;

  void Login(const LoginRequest& request, LoginDecision decision) override;

 private:
  // The countdown from a login's start to its earliest refusal.
  struct Hold final : TimerEvents {
    Hold(LoginChecker& checker, uint64_t login) : owner(checker), id(login) {}
    void Timer() override { owner.HoldOver(id); }
    LoginChecker& owner;
    const uint64_t id;
    std::unique_ptr<smtp::Timer> timer;
  };
  // A login being checked: its decision, what is printed of it (never the password), the
  // password until its hash starts, and its refusal's hold.
  struct Pending {
    LoginDecision decision;
    LoginRequest shown;
    std::shared_ptr<SecretText> password;
    std::unique_ptr<Hold> hold;
    bool refused = false;  // known to be refused, answered once the hold is over
    bool holdOver = false;
  };
  // The hold of login id, counting from now.
  std::unique_ptr<Hold> StartHold(uint64_t id);
  // A login found refused: printed now, answered once its hold is over.
  void Refused(uint64_t id);
  void HoldOver(uint64_t id);
  // Starts the hashes of waiting logins while fewer than kHashesAtOnce run.
  void StartWaiting();
  // On the loop's thread, once the hash of login id has run.
  void Decide(uint64_t id, std::exception_ptr failure, bool accepted);

  const AuthUsers* users_;
  Platform& platform_;
  int32_t holdMs_ = 0;  // from a login's start to its refusal
  EventPrinter& printer_;
  std::unordered_map<uint64_t, Pending> pending_;
  std::deque<uint64_t> waiting_;  // logins whose hash has not started, in turn
  size_t running_ = 0;
  uint64_t next_ = 0;
  EventSource source_;  // last: the hashes' answers are dropped before the rest goes
};

}  // namespace smtp::host
