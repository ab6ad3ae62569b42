// Authentication - AUTH: the PLAIN and LOGIN exchanges, the host's decision, a refusal's delay.
//
// An exchange is the AUTH command, then (without an initial response) one response line per
// 334 challenge. Its login goes to the host's login sink; while the host decides, and while a
// refusal waits out its delay, the session's further text waits as it does while a message is
// stored, and its inactivity countdown is stopped. The decision's own countdown is the session's
// Timeout; the delay runs on the slot's login timer, created at the slot's first login.
//
// Nothing of a response (base64 or decoded) goes into a reply, an event other than the login
// sink's, or an error; the decoded login is kept in SecretText only, wiped once it is used.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/connection/InactivityTimeout.h"
#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/SlotDispatch.h"
#include "SMTPServer/connection/SlotTimers.h"
#include "SMTPServer/types/LoginEvents.h"
#include "SMTPServer/wire/Limits.h"

namespace smtp {

class Authentication {
 public:
  Authentication(Platform& platform, SMTPServerModule& table, InactivityTimeout& timeouts,
                 SlotDispatch& dispatch);

  // The mechanisms the session's EHLO reply lists after AUTH, or empty: none offered to it.
  std::string_view Offer(int16_t Index) const;
  // The AUTH command, once its gates have admitted it (not offered, it is unknown: 500).
  void AUTH(int16_t Index, std::string_view Argument);
  // Whether the session's next line is a response of its exchange rather than a command.
  bool Responding(int16_t Index) const {
    const Step now = State(Index).Now;
    return now == Step::PlainResponse || now == Step::LoginUser || now == Step::LoginPassword;
  }
  // A response line (its CR LF removed).
  void Response(int16_t Index, std::string_view line);
  // A response line too long to keep has ended: the exchange ends with 501.
  void Overlong(int16_t Index);
  // The longest line the session may send now, CR LF not counted.
  size_t LineLimit(int16_t Index) const {
    return Responding(Index) ? limits::MaxAuthLine : limits::MaxCommandLine;
  }
  // Whether the session waits for the host's decision or a refusal's delay.
  bool Waiting(int16_t Index) const {  // asked at every step of the input: inline
    const Step now = State(Index).Now;
    return now == Step::Deciding || now == Step::Delaying;
  }
  // MAIL, RCPT and DATA are refused: AUTH is required and nobody has logged in.
  bool Unauthenticated(int16_t Index) const;
  // Called once a session's wait is over, so the text that waited goes on.
  void AfterWait(std::function<void(int16_t Index)> resume) { resume_ = std::move(resume); }

 private:
  using AuthState = SessionState::AuthState;
  using Step = AuthState::Step;

  AuthState& State(int16_t Index) { return table_.State(Index).Auth; }
  const AuthState& State(int16_t Index) const { return table_.State(Index).Auth; }
  // The exchange ends without a login: the reply, the session's countdown afresh.
  void End(int16_t Index, const smtp::Reply& reply);
  // The decoded response of each step.
  void Plain(int16_t Index, SecretText message);
  void LoginUser(int16_t Index, SecretText user);
  void LoginPassword(int16_t Index, SecretText password);
  // Hands the login to the host's sink; the session waits for its answer.
  void Decide(int16_t Index, std::string_view mechanism, std::string_view authorization,
              const SecretText& password);
  // The host's answer (or its absence), on the slot's own turn; stale ones change nothing.
  void Answered(int16_t Index, SessionId session, uint32_t exchange, LoginAnswer answer);
  void Conclude(int16_t Index, LoginAnswer answer);
  // The login timer: the host's time is up, or a refusal's delay is over.
  void OnTimer(int16_t Index, uint32_t run);
  void Expired(int16_t Index);
  // The wait is over with reply; then the text that waited goes on.
  void Reply(int16_t Index, const smtp::Reply& reply);

  SMTPServerModule& table_;
  InactivityTimeout& timeouts_;
  SlotDispatch& dispatch_;
  std::function<void(int16_t)> resume_;
  SlotTimers timers_;  // the login timers
  // Drops the answers (and their turns) of decisions that outlive the instance.
  EventSource answers_;
};

}  // namespace smtp
