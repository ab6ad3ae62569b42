#include "host/MetricsStages.h"

#include <memory>
#include <string>
#include <utility>

namespace smtp::host {

namespace {

void Count(Metrics& metrics, const char* stage, const StageVerdict& verdict) {
  if (!verdict.Accepted()) metrics.Refused(stage, verdict.Refusal().Code);
}

void Count(Metrics& metrics, const char* stage, const MessageAnswer& answer) {
  for (const auto& verdict : answer.Verdicts) {
    if (!verdict.Accepted()) return metrics.Refused(stage, verdict.Refusal().Code);
  }
}

void Pass(StageDecision& decision, StageVerdict verdict) {
  decision.Answer(std::move(verdict));
}

void Pass(MessageDecision& decision, MessageAnswer answer) {
  if (answer.PerRecipient) return decision.AnswerEach(std::move(answer.Verdicts));
  decision.Answer(std::move(answer.Verdicts.front()));
}

// The outer decision, answered as the inner one is, once it is counted. An inner decision
// dropped unanswered drops the outer one; one answered twice answers the outer twice, so that
// the component reports it.
template <class Decision, class Answer>
Decision Counted(Decision outer, Metrics& metrics, const char* stage) {
  auto kept = std::make_shared<Decision>(std::move(outer));
  return Decision(
      [kept, &metrics, stage](std::optional<Answer> answer) mutable {
        if (answer) {
          Count(metrics, stage, *answer);
          Pass(*kept, std::move(*answer));
        }
        kept.reset();
      },
      [kept] { kept->Answer(StageVerdict::Accept()); });
}

template <class Request, class Decision, class Answer>
std::function<void(const Request&, Decision)> Wrap(
    std::function<void(const Request&, Decision)> handler, Metrics& metrics, const char* stage) {
  if (!handler) return {};
  return
      [handler = std::move(handler), &metrics, stage](const Request& request, Decision decision) {
        handler(request, Counted<Decision, Answer>(std::move(decision), metrics, stage));
      };
}

}  // namespace

StageEvents CountStages(StageEvents inner, Metrics& metrics) {
  StageEvents counted;
  // Open from the Connect stage to Close, which comes for every session whose Connect was asked.
  auto connect = Wrap<ConnectRequest, StageDecision, StageVerdict>(std::move(inner.Connect),
                                                                   metrics, "connect");
  counted.Connect = [connect, &metrics](const ConnectRequest& request, StageDecision decision) {
    metrics.SessionOpened();
    if (!connect) return decision.Accept();
    connect(request, std::move(decision));
  };
  counted.Greeting = Wrap<GreetingRequest, StageDecision, StageVerdict>(std::move(inner.Greeting),
                                                                        metrics, "helo");
  counted.Sender =
      Wrap<SenderRequest, StageDecision, StageVerdict>(std::move(inner.Sender), metrics, "mail");
  counted.Recipient = Wrap<RecipientRequest, StageDecision, StageVerdict>(
      std::move(inner.Recipient), metrics, "rcpt");
  counted.Data =
      Wrap<DataRequest, StageDecision, StageVerdict>(std::move(inner.Data), metrics, "data");
  counted.Message =
      Wrap<Envelope, MessageDecision, MessageAnswer>(std::move(inner.Message), metrics, "eom");
  auto close = std::move(inner.Close);
  counted.Close = [close, &metrics](const CloseReport& report) {
    metrics.SessionClosed(report.How);
    if (close) close(report);
  };
  return counted;
}

}  // namespace smtp::host
