// PolicyClient - the connections to one policy server: requests sent, answers read, each in
// turn on a connection that stays open for the next.
//
// A request waits for a connection that is free; while none is, a new one is opened, up to
// kConnections, so that a session does not wait behind another's slow answer. Each request has
// the time-out from when it is asked (its wait for a connection included); past it, or when the
// connection fails, is refused, ends mid-answer or answers nonsense, the request is answered with
// why and that connection is given up (an answer still on its way could not be told from the
// next request's). A request sent on a kept connection that turns out closed before any answer
// came is sent once more on a new one: the server may close idle connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/types/EndpointAddress.h"

namespace smtp::host {

class PolicyClient {
 public:
  // How many connections to one server a worker keeps at most.
  static constexpr size_t kConnections = 8;

  // Why a request got no action: the server could not be reached in time (down, slow, closed
  // before answering), or it answered what the protocol does not allow (Garbage: nonsense, a
  // line over the limit, a close mid-answer).
  struct Failure {
    std::string why;
    bool garbage = false;
  };
  // The action's value, or nullopt and the failure.
  using Answered = std::function<void(std::optional<std::string> action, const Failure& failure)>;

  PolicyClient(Platform& platform, EndpointAddress address, std::chrono::milliseconds timeout);
  ~PolicyClient();
  PolicyClient(const PolicyClient&) = delete;
  PolicyClient& operator=(const PolicyClient&) = delete;

  // Sends request (FormatPolicyRequest's text); answered on the loop's thread, at most once, and
  // never after the client is destroyed (during the call only when the platform could not even
  // begin a connection).
  void Ask(std::string request, Answered answered);

  const EndpointAddress& Address() const { return address_; }
  // Connections open or being opened (for tests).
  size_t Connections() const { return links_.size(); }

 private:
  class Link;
  struct Request;

  // Hands waiting requests to free connections, opening new ones while allowed.
  void Dispatch();
  // A connection without a request, a new one if none is; null when none may be opened (failure
  // says why when one could not be begun).
  Link* FreeLink(std::string& failure);
  void Answer(Request* request, std::optional<std::string> action, const Failure& failure);
  // The link's request has its answer, or the link failed (and is gone after the call); retry:
  // its request may go once more on a new connection.
  void Done(Link* link, std::optional<std::string> action, const Failure& failure, bool retry);
  void TimedOut(Request* request);
  void Remove(Link* link);

  Platform& platform_;
  EndpointAddress address_;
  std::chrono::milliseconds timeout_;
  std::list<std::unique_ptr<Request>> requests_;  // asked and not yet answered
  std::list<std::unique_ptr<Link>> links_;
};

}  // namespace smtp::host
