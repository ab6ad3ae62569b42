// PolicyClient - requests, connections and their failures.
#include "host/PolicyClient.h"

#include <algorithm>
#include <utility>

#include "host/PolicyProtocol.h"

namespace smtp::host {

struct PolicyClient::Request final : TimerEvents {
  PolicyClient* client = nullptr;
  std::string text;
  Answered answered;
  std::unique_ptr<smtp::Timer> timer;
  Link* link = nullptr;  // the connection it was sent on; null while it waits for one
  bool resent = false;   // sent once more after a kept connection turned out closed
  void Timer() override { client->TimedOut(this); }
};

class PolicyClient::Link final : public OutboundEvents {
 public:
  Link(PolicyClient& client, Platform& platform)
      : client_(client), connection_(platform.ConnectTo(client.address_, *this)) {}

  bool Free() const { return request_ == nullptr; }
  Request* Carrying() const { return request_; }
  bool Used() const { return used_; }

  void Send(Request* request) {
    request_ = request;
    request->link = this;
    connection_->Send(request->text);
  }

  void Connected() override {}

  void DataArrival(size_t) override {
    std::string text;
    connection_->GetData(text);
    auto result = reader_.Feed(text);
    if (result.kind == PolicyAnswerReader::Result::Kind::NeedMore) return;
    if (!request_) return Fail("it sent text nobody asked for");
    if (result.kind == PolicyAnswerReader::Result::Kind::Garbage) return Fail(result.why);
    used_ = true;
    // Text behind the answer would be an answer to nothing: the server is out of step.
    if (reader_.Partial()) return Fail("it answered more than it was asked");
    client_.Done(this, std::move(result.action), {}, false);
  }

  void Ended(const std::string& reason) override {
    // A kept connection that the server closed while it was idle: the request goes on a new one.
    if (reader_.Partial()) return Fail("the connection ended mid-answer (" + reason + ")");
    const bool retry = request_ && used_;
    client_.Done(this, std::nullopt, {reason, false}, retry);
  }

  void Release() {
    if (request_) request_->link = nullptr;
    request_ = nullptr;
  }

 private:
  // The server broke the protocol: the link is given up (and gone after this).
  void Fail(const std::string& why) { client_.Done(this, std::nullopt, {why, true}, false); }

  PolicyClient& client_;
  std::unique_ptr<OutboundConnection> connection_;
  PolicyAnswerReader reader_;
  Request* request_ = nullptr;
  bool used_ = false;  // it has answered a request before
};

PolicyClient::PolicyClient(Platform& platform, EndpointAddress address,
                           std::chrono::milliseconds timeout)
    : platform_(platform), address_(std::move(address)), timeout_(timeout) {}

PolicyClient::~PolicyClient() {
  links_.clear();  // no event of theirs comes after this
  requests_.clear();
}

void PolicyClient::Ask(std::string text, Answered answered) {
  auto request = std::make_unique<Request>();
  request->client = this;
  request->text = std::move(text);
  request->answered = std::move(answered);
  request->timer = platform_.CreateTimer(*request);
  request->timer->Interval(static_cast<int32_t>(timeout_.count()));
  request->timer->Enabled(true);
  requests_.push_back(std::move(request));
  Dispatch();
}

PolicyClient::Link* PolicyClient::FreeLink(std::string& failure) {
  for (auto& link : links_) {
    if (link->Free()) return link.get();
  }
  if (links_.size() >= kConnections) return nullptr;
  try {
    links_.push_back(std::make_unique<Link>(*this, platform_));
  } catch (const std::exception& e) {
    failure = e.what();
    return nullptr;
  }
  return links_.back().get();
}

void PolicyClient::Dispatch() {
  std::string failure;
  for (auto& request : requests_) {
    if (request->link) continue;
    Link* link = FreeLink(failure);
    if (!link) break;
    link->Send(request.get());
  }
  if (failure.empty()) return;
  // No connection could even be begun: every request waiting hears why.
  for (;;) {
    auto waiting = std::find_if(requests_.begin(), requests_.end(),
                                [](const auto& request) { return !request->link; });
    if (waiting == requests_.end()) return;
    Answer(waiting->get(), std::nullopt, {failure, false});
  }
}

void PolicyClient::Answer(Request* request, std::optional<std::string> action,
                          const Failure& failure) {
  Answered answered = std::move(request->answered);
  if (request->link) request->link->Release();
  requests_.remove_if([request](const auto& r) { return r.get() == request; });
  // Last: the answer may ask again, from inside the session it lets go on.
  if (answered) answered(std::move(action), failure);
}

void PolicyClient::Done(Link* link, std::optional<std::string> action, const Failure& failure,
                        bool retry) {
  Request* request = link->Carrying();
  const bool failed = !action;
  if (failed)
    Remove(link);  // after this the link is gone
  else
    link->Release();
  if (request && retry && !request->resent) {
    request->resent = true;
    Dispatch();
    return;
  }
  if (request) Answer(request, std::move(action), failure);
  Dispatch();
}

void PolicyClient::TimedOut(Request* request) {
  if (request->link) Remove(request->link);
  Answer(request, std::nullopt,
         {"no answer within " + std::to_string(timeout_.count()) + " ms", false});
  Dispatch();
}

void PolicyClient::Remove(Link* link) {
  link->Release();
  links_.remove_if([link](const auto& l) { return l.get() == link; });
}

}  // namespace smtp::host
