// StageChain - asking the links in turn.
#include "host/StageChain.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace smtp::host {

namespace {

bool Accepts(const StageVerdict& verdict) {
  return verdict.Accepted();
}

bool Accepts(const MessageAnswer& answer) {
  for (const auto& verdict : answer.Verdicts) {
    if (!verdict.Accepted()) return false;
  }
  return true;
}

void Pass(StageDecision& decision, StageVerdict verdict) {
  decision.Answer(std::move(verdict));
}

void Pass(MessageDecision& decision, MessageAnswer answer) {
  if (answer.PerRecipient || answer.Verdicts.size() != 1) {
    decision.AnswerEach(std::move(answer.Verdicts));
  } else {
    decision.Answer(std::move(answer.Verdicts.front()));
  }
}

// A request kept past its stage's call: an Envelope's body is a view, so it is copied too.
template <class Request>
struct Kept {
  explicit Kept(const Request& request) : copy(request) {}
  Request copy;
};

template <>
struct Kept<Envelope> {
  explicit Kept(const Envelope& request) : copy(request), body(request.Body) { copy.Body = body; }
  Envelope copy;
  std::string body;
};

// One stage's pass along the links, shared by the decisions it hands out.
template <class Request, class Outer, class Answer>
class StagePass : public std::enable_shared_from_this<StagePass<Request, Outer, Answer>> {
 public:
  using Handler = std::function<void(const Request&, Outer)>;

  StagePass(std::shared_ptr<const std::vector<Handler>> handlers, const Request& request,
            Outer outer)
      : handlers_(std::move(handlers)), request_(&request), outer_(std::move(outer)) {}

  // Asks the next links, as long as each answers Accept during its call.
  void Step() {
    while (next_ < handlers_->size()) {
      const size_t link = next_++;
      heard_ = false;
      calling_ = true;
      struct Leave {
        bool& calling;
        ~Leave() { calling = false; }
      } leave{calling_};
      (*handlers_)[link](*request_, Inner());
      calling_ = false;
      if (!heard_) {
        // Answered later: the next link is asked then, with the request as it is now.
        if (next_ < handlers_->size() && !kept_) {
          kept_.emplace(*request_);
          request_ = &kept_->copy;
        }
        return;
      }
      if (!accepted_) return;
    }
    if (outer_) outer_->Accept();
  }

 private:
  Outer Inner() {
    return Outer([self = this->shared_from_this()](std::optional<Answer> answer) {
      self->Heard(std::move(answer));
    });
  }

  void Heard(std::optional<Answer> answer) {
    heard_ = true;
    accepted_ = answer && Accepts(*answer);
    if (!answer) {
      outer_.reset();  // dropped: so is the stage's decision
      return;
    }
    if (!accepted_) {
      if (outer_) Pass(*outer_, std::move(*answer));
      outer_.reset();
      return;
    }
    if (!calling_) Step();
  }

  std::shared_ptr<const std::vector<Handler>> handlers_;
  const Request* request_;
  std::optional<Kept<Request>> kept_;
  std::optional<Outer> outer_;
  size_t next_ = 0;
  bool calling_ = false;
  bool heard_ = false;
  bool accepted_ = false;
};

// The composed handler of one stage, or an empty one where no link handles it.
template <class Request, class Outer, class Answer>
std::function<void(const Request&, Outer)> Composed(
    const std::vector<StageEvents>& links,
    std::function<void(const Request&, Outer)> StageEvents::*stage) {
  using P = StagePass<Request, Outer, Answer>;
  auto handlers = std::make_shared<std::vector<typename P::Handler>>();
  for (const auto& link : links) {
    if (link.*stage) handlers->push_back(link.*stage);
  }
  if (handlers->empty()) return {};
  if (handlers->size() == 1) return handlers->front();
  return [handlers = std::shared_ptr<const std::vector<typename P::Handler>>(handlers)](
             const Request& request, Outer decision) {
    std::make_shared<P>(handlers, request, std::move(decision))->Step();
  };
}

}  // namespace

StageEvents StageChain::Compose() const {
  StageEvents stages;
  stages.Connect =
      Composed<ConnectRequest, StageDecision, StageVerdict>(links_, &StageEvents::Connect);
  stages.Greeting =
      Composed<GreetingRequest, StageDecision, StageVerdict>(links_, &StageEvents::Greeting);
  stages.Sender =
      Composed<SenderRequest, StageDecision, StageVerdict>(links_, &StageEvents::Sender);
  stages.Recipient =
      Composed<RecipientRequest, StageDecision, StageVerdict>(links_, &StageEvents::Recipient);
  stages.Data = Composed<DataRequest, StageDecision, StageVerdict>(links_, &StageEvents::Data);
  stages.Message =
      Composed<Envelope, MessageDecision, MessageAnswer>(links_, &StageEvents::Message);
  std::vector<std::function<void(const CloseReport&)>> closes;
  for (const auto& link : links_) {
    if (link.Close) closes.push_back(link.Close);
  }
  if (closes.size() == 1) stages.Close = closes.front();
  if (closes.size() > 1) {
    stages.Close = [closes](const CloseReport& report) {
      for (const auto& close : closes) close(report);
    };
  }
  return stages;
}

bool HandlesAny(const StageEvents& stages) {
  return stages.Connect || stages.Greeting || stages.Sender || stages.Recipient || stages.Data ||
         stages.Message || stages.Close;
}

}  // namespace smtp::host
