// Authentication - the AUTH command, its responses, the decision and its end.
#include "SMTPServer/protocol/Authentication.h"

#include <utility>

#include "SMTPServer/protocol/CommandInterpreter.h"
#include "SMTPServer/protocol/MessageEnvelope.h"
#include "SMTPServer/types/NoCase.h"
#include "SMTPServer/wire/Limits.h"
#include "SMTPServer/wire/Replies.h"

namespace smtp {

// Runs each session's login as a state machine whose Step lives in the session's AuthState. AUTH
// or a response line goes through Response, which decodes it and branches on the Step; a complete
// login reaches Decide, which hands it to the host's sink and starts the slot's login timer. The
// host's answer and the timer's expiry both lead to Conclude. A refusal then waits in Delaying
// until the same timer fires again and Expired replies. Replies that finish a wait go through
// Reply, which resumes the held text; End closes exchanges that never began to wait.
Authentication::Authentication(Platform& platform, SMTPServerModule& table,
                               InactivityTimeout& timeouts, SlotDispatch& dispatch)
    : table_(table),
      timeouts_(timeouts),
      dispatch_(dispatch),
      timers_(platform, [this](int16_t Index, uint32_t run) { OnTimer(Index, run); }) {}

std::string_view Authentication::Offer(int16_t Index) const {
  const SMTPServerModule::AuthConfig& config = table_.Auth;
  if (!config.Offered) return {};
  if (!config.AllowedInClear && table_.State(Index).Tls != TlsPhase::Encrypted) return {};
  return replies::AuthMechanisms;
}

bool Authentication::Unauthenticated(int16_t Index) const {
  return table_.Auth.Required && State(Index).User.empty();
}

// The Step is set before the reply or the call to Response, since the next line is routed by it.
void Authentication::AUTH(int16_t Index, std::string_view Argument) {
  // Once a session (the command's gates have seen to the rest: offered, after EHLO, outside a
  // transaction).
  if (!State(Index).User.empty()) return table_.SendReply(Index, replies::BadSequence);
  const auto [mechanism, initial] = CommandInterpreter::SplitLine(Argument);
  // SplitLine cuts at the first space only, so "PLAIN abc def" leaves "abc def" as the initial
  // response, and its space gives it away as one argument too many. "PLAIN " with nothing after
  // the space counts as no initial response.
  if (mechanism.empty() || initial.find(' ') != std::string_view::npos) {
    return table_.SendReply(Index, replies::ArgumentSyntax);
  }
  const bool plain = EqualsNoCase(mechanism, "PLAIN");
  if (!plain && !EqualsNoCase(mechanism, "LOGIN")) {
    return table_.SendReply(Index, replies::AuthUnknownMechanism);
  }
  // The command's gate has already checked Offered, so what empties the offer here is a session in
  // clear while AllowedInClear is off.
  if (Offer(Index).empty()) return table_.SendReply(Index, replies::AuthNeedsTls);
  // The address's guesses of the hour are spent: none is checked, in this session or another.
  const ClientHold& client = table_.State(Index).PerClient;
  // A session without a client table has no such limit. Conclude feeds the count through
  // LoginRefused.
  if (client.Table() && !client.Table()->MayLogIn(client.Key(), table_.Clock())) {
    return table_.SendReply(Index, replies::AuthTooManyFromClient);
  }
  AuthState& auth = State(Index);
  if (initial.empty()) {  // no initial response: the first challenge
    auth.Now = plain ? Step::PlainResponse : Step::LoginUser;
    return table_.SendReply(Index, plain ? replies::PlainChallenge : replies::UsernameChallenge);
  }
  auth.Now = plain ? Step::PlainResponse : Step::LoginUser;
  // "=" is an initial response of no bytes.
  Response(Index, initial == "=" ? std::string_view() : initial);
}

// An initial response comes through here as well, so "AUTH PLAIN *" cancels just as a lone "*"
// line does.
void Authentication::Response(int16_t Index, std::string_view line) {
  if (line == "*") return End(Index, replies::AuthCancelled);
  const Base64Decoder* decoder = table_.Auth.Decoder;
  SecretText decoded;
  if (!decoder || !decoder->Decode(line, decoded)) return End(Index, replies::AuthNotBase64);
  switch (State(Index).Now) {
    case Step::PlainResponse:
      return Plain(Index, std::move(decoded));
    case Step::LoginUser:
      return LoginUser(Index, std::move(decoded));
    case Step::LoginPassword:
      return LoginPassword(Index, std::move(decoded));
    default:
      return;
  }
}

void Authentication::Overlong(int16_t Index) {
  End(Index, replies::AuthTooLong);
}

// Failures stays as it was: only a refusal by the host counts towards the limit that ends the
// session.
void Authentication::End(int16_t Index, const smtp::Reply& reply) {
  AuthState& auth = State(Index);
  auth.Now = Step::None;
  auth.LoginUser.Clear();
  table_.SendReply(Index, reply);
}

void Authentication::Plain(int16_t Index, SecretText message) {
  // authorization NUL user NUL password: exactly three parts, the last two not empty.
  const std::string_view text = message.View();
  const size_t first = text.find('\0');
  const size_t second = first == std::string_view::npos ? first : text.find('\0', first + 1);
  // With NUL "ann" NUL "pw", first is 0, second is 4 and the size is 7: the user is the 3 bytes
  // from 1, the password the 2 from 5. The authorization part may be empty, as here. Without a
  // first NUL, second is npos too and the later tests are not reached.
  if (second == std::string_view::npos || text.find('\0', second + 1) != std::string_view::npos ||
      second == first + 1 || second + 1 == text.size()) {
    return End(Index, replies::AuthMalformed);
  }
  // The user name goes into the session's state because Conclude needs it after this call has
  // returned; the password lasts only as long as the call to Decide.
  State(Index).LoginUser.Assign(text.substr(first + 1, second - first - 1));
  const SecretText password(text.substr(second + 1));
  const std::string authorization(text.substr(0, first));
  // text is a view into message, so all three parts must be copied out before this.
  message.Clear();
  Decide(Index, "PLAIN", authorization, password);
}

void Authentication::LoginUser(int16_t Index, SecretText user) {
  if (user.Empty() || user.View().find('\0') != std::string_view::npos) {
    return End(Index, replies::AuthMalformed);
  }
  AuthState& auth = State(Index);
  auth.LoginUser = std::move(user);
  auth.Now = Step::LoginPassword;
  table_.SendReply(Index, replies::PasswordChallenge);
}

void Authentication::LoginPassword(int16_t Index, SecretText password) {
  if (password.Empty()) return End(Index, replies::AuthMalformed);
  Decide(Index, "LOGIN", {}, password);
}

void Authentication::Decide(int16_t Index, std::string_view mechanism,
                            std::string_view authorization, const SecretText& password) {
  LoginEvents* sink = table_.Events().LoginSink();
  // Checked before the Step, the counter and the timers change, so there is no wait to undo.
  if (!sink) return End(Index, replies::AuthUnavailable);
  const SessionState& state = table_.State(Index);
  AuthState& auth = State(Index);
  auth.Now = Step::Deciding;
  // Numbers this decision so that a late answer is recognised: if 3 timed out, Conclude moved the
  // counter to 4 and the next login is 5, so an answer carrying 3 no longer matches.
  const uint32_t exchange = ++auth.Exchange;
  const SessionId id = table_.Session(Index);
  // The host's time, not the client's silence: the session's Timeout is the host's to use.
  timeouts_.StopTimer(Index);
  timers_.Start(Index, table_.SMTPTimeout(Index).Interval());

  LoginRequest request;
  TellFacts(request, state);
  request.Mechanism = mechanism;
  request.User = auth.LoginUser.View();
  request.Authorization = authorization;
  request.Password = password.View();
  // The callback carries the session and exchange by value, as the slot may have passed to another
  // client by the time it runs.
  LoginDecision decision([this, Index, id, exchange,
                          alive = answers_.CurrentStamp()](LoginAnswer answer) {
    // Always on a turn of the loop of its own: an answer given inside the sink's call, or in a
    // handler of another session, must not run this session's replies there.
    if (!alive.Current()) return;
    table_.Loop().Later([this, Index, id, exchange, answer, alive] {
      if (!alive.Current()) return;
      dispatch_.Run(Index,
                    [this, Index, id, exchange, answer] { Answered(Index, id, exchange, answer); });
    });
  });
  try {
    sink->Login(request, std::move(decision));
  } catch (...) {
    // The decision went with the call unanswered: the session hears 454.
    table_.Loop().ReportError(std::current_exception());
  }
}

void Authentication::Answered(int16_t Index, SessionId session, uint32_t exchange,
                              LoginAnswer answer) {
  if (!table_.SameSession(Index, session)) return;
  const AuthState& auth = State(Index);
  if (auth.Now != Step::Deciding || auth.Exchange != exchange) return;  // it timed out meanwhile
  Conclude(Index, answer);
}

void Authentication::Conclude(int16_t Index, LoginAnswer answer) {
  AuthState& auth = State(Index);
  // Stopped first, because a refusal starts the same timer again for its delay.
  timers_.Stop(Index);
  switch (answer) {
    case LoginAnswer::Accepted:
      auth.User.assign(auth.LoginUser.View());
      auth.LoginUser.Clear();
      auth.Now = Step::None;
      timeouts_.ResetTimeout(Index);
      return Reply(Index, replies::AuthSucceeded);
    case LoginAnswer::Refused:
      auth.LoginUser.Clear();
      ++auth.Failures;
      if (const ClientHold& client = table_.State(Index).PerClient; client.Table()) {
        client.Table()->LoginRefused(client.Key(), table_.Clock());
      }
      // No reply yet: Delaying keeps Waiting true, so the session's text stays held and the client
      // hears of the refusal only from Expired.
      auth.Now = Step::Delaying;
      return timers_.Start(Index, limits::AuthFailureDelay);
    case LoginAnswer::Unanswered:
      ++auth.Exchange;  // an answer after all comes too late
      auth.LoginUser.Clear();
      auth.Now = Step::None;
      timeouts_.ResetTimeout(Index);
      return Reply(Index, replies::AuthUnavailable);
  }
}

void Authentication::OnTimer(int16_t Index, uint32_t run) {
  const SessionId session = table_.Session(Index);
  dispatch_.Run(Index, [this, Index, run, session] {
    // Checked inside the dispatched call, so a timer stopped or restarted before its turn came has
    // no effect.
    if (!timers_.Current(Index, run)) return;
    if (!table_.SameSession(Index, session)) return;
    Expired(Index);
  });
}

void Authentication::Expired(int16_t Index) {
  AuthState& auth = State(Index);
  if (auth.Now == Step::Deciding) return Conclude(Index, LoginAnswer::Unanswered);
  if (auth.Now != Step::Delaying) return;
  timers_.Stop(Index);
  auth.Now = Step::None;
  // Conclude has already counted this refusal. Were the limit 3, the first two would get
  // AuthInvalid and the third would end the session, after its delay like the others.
  if (auth.Failures >= limits::MaxAuthFailures) {
    const SessionId session = table_.Session(Index);
    // Sent directly, not through Reply, which would resume the held text of a session about to
    // end.
    table_.SendReply(Index, replies::AuthTooManyFailures);
    if (!table_.SameSession(Index, session)) return;
    table_.State(Index).Ending = SessionEnd::Refused;
    timeouts_.EndSession(Index);
    return;
  }
  timeouts_.ResetTimeout(Index);
  Reply(Index, replies::AuthInvalid);
}

void Authentication::Reply(int16_t Index, const smtp::Reply& reply) {
  const SessionId session = table_.Session(Index);
  table_.SendReply(Index, reply);
  // Callers must have left Deciding and Delaying by now, or the resumed text would find the
  // session still waiting. The session may also end during the reply, and its successor in the
  // slot must not be resumed.
  if (resume_ && table_.SameSession(Index, session)) resume_(Index);
}

}  // namespace smtp
