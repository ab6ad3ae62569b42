// LoginEvents - the login sink: the host decides each AUTH login, at once or later.
//
// A client's login (PLAIN or LOGIN, once its responses are read) is handed to the sink with the
// user, the password and the session's facts. The sink answers through the decision, during the
// call or later on the loop's thread (after asking a database, say); other sessions go on
// meanwhile, and the session's own further text waits. Accepted: "235 Authentication
// successful", and the session's messages carry the user. Refused: after a short delay, "535
// Authentication credentials invalid"; the third refusal of a session ends it with 421. No answer
// within the session's Timeout, a sink that throws, or a decision dropped unanswered: "454
// Temporary authentication failure", and the client may try again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "SMTPServer/types/SessionFacts.h"

namespace smtp {

// The session's facts, as in the Envelope (SessionFacts), then the login's.
struct LoginRequest : SessionFacts {
  std::string Mechanism;  // "PLAIN" or "LOGIN"
  // Who logs in (never empty). It hides the facts' User, who has logged in: nobody yet, as a
  // session logs in once.
  std::string User;
  // PLAIN's authorization identity, the user to act as, when the client named one; else empty.
  std::string Authorization;
  // Valid only during the call, and wiped after it: a sink that answers later copies it (into a
  // SecretText, which wipes itself) and must never show, log or store it.
  std::string_view Password;
};

// What became of a login, as the component hears it.
enum class LoginAnswer { Accepted, Refused, Unanswered };

// The host's answer to one login. Copies share it: the first Accept or Refuse counts, later ones
// change nothing, and once every copy is gone unanswered the login is Unanswered. An answer the
// session no longer waits for (it has ended, or its time ran out) is ignored. Answered and
// destroyed on the loop's thread only.
class LoginDecision {
 public:
  // deliver hears the answer once (the component's, or a test's own).
  explicit LoginDecision(std::function<void(LoginAnswer)> deliver);
  void Accept() { Give(LoginAnswer::Accepted); }
  void Refuse() { Give(LoginAnswer::Refused); }

 private:
  struct Pending;
  void Give(LoginAnswer answer);
  std::shared_ptr<Pending> pending_;
};

class LoginEvents {
 public:
  virtual ~LoginEvents() = default;
  // A client asks to log in; answer through decision, now or later.
  virtual void Login(const LoginRequest& request, LoginDecision decision) = 0;
};

}  // namespace smtp
