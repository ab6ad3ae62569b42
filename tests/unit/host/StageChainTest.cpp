// The program's stage handlers in order: who is asked, when, and whose answer counts.
#include "host/StageChain.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace smtp::host {
namespace {

// How a link answers: now or later, accepting, refusing, or dropping its decision.
enum class Way { AcceptNow, AcceptLater, RefuseNow, RefuseLater, Drop };

// Builds handlers that write to one shared record, so the order across links can be checked. The
// handlers capture this, so a Links object must stay in place and outlive the chain that uses
// them.
struct Links {
  std::vector<std::string> asked;            // links asked, in order, with the path seen
  std::vector<std::function<void()>> later;  // answers put off
  // Sets just Recipient and Close; the link's other stages stay empty, which lets a test add a
  // link that does not handle messages.
  StageEvents Link(const std::string& name, Way way) {
    StageEvents link;
    link.Recipient = [this, name, way](const RecipientRequest& request, StageDecision decision) {
      asked.push_back(name + " " + request.Path);
      // Captures the decision by value, so that it survives the handler's return and can be
      // answered from the later list.
      auto answer = [decision, name, way]() mutable {
        if (way == Way::AcceptNow || way == Way::AcceptLater) return decision.Accept();
        decision.Refuse("550 refused by " + name);
      };
      // Returning here destroys this link's copies of the decision unanswered, which the chain has
      // to report as an empty verdict.
      if (way == Way::Drop) return;
      if (way == Way::AcceptLater || way == Way::RefuseLater) return later.push_back(answer);
      answer();
    };
    link.Close = [this, name](const CloseReport&) { asked.push_back(name + " close"); };
    return link;
  }
  // Answering may make the chain ask the next link, which can add to the list during the call.
  // Each answer is therefore moved out and erased before it runs, and the loop tests for emptiness
  // instead of counting. With two links that accept later, the list holds one entry at first, and
  // running it adds the second.
  void AnswerLater() {
    while (!later.empty()) {
      auto next = std::move(later.front());
      later.erase(later.begin());
      next();
    }
  }
};

TEST(StageChainTest, AskedInOrderUntilTheFirstRefusal) {
  struct Case {
    const char* name;
    std::vector<Way> ways;
    std::vector<std::string> asked;
    std::string answer;  // "accept", the refusal's line, or "dropped"
  };
  for (const Case& c : {
           Case{"all accept now", {Way::AcceptNow, Way::AcceptNow}, {"a x", "b x"}, "accept"},
           Case{"all accept later", {Way::AcceptLater, Way::AcceptLater}, {"a x", "b x"}, "accept"},
           Case{"first refuses: the second is not asked",
                {Way::RefuseNow, Way::AcceptNow},
                {"a x"},
                "550 refused by a"},
           Case{"refused later: the second is not asked",
                {Way::RefuseLater, Way::AcceptNow},
                {"a x"},
                "550 refused by a"},
           Case{"second refuses after the first accepted later",
                {Way::AcceptLater, Way::RefuseNow, Way::AcceptNow},
                {"a x", "b x"},
                "550 refused by b"},
           Case{"a dropped decision drops the stage's",
                {Way::AcceptNow, Way::Drop},
                {"a x", "b x"},
                "dropped"},
       }) {
    SCOPED_TRACE(c.name);
    Links links;
    StageChain chain;
    for (size_t i = 0; i < c.ways.size(); ++i) {
      // Links are named by position, 0 as "a" and 1 as "b", so "b x" means that the second link
      // saw the path x.
      chain.Add(links.Link(std::string(1, static_cast<char>('a' + i)), c.ways[i]));
    }
    const StageEvents stages = chain.Compose();
    // Stays empty if the callback never runs, which differs from "dropped", where it runs without
    // a verdict.
    std::optional<std::string> answer;
    {
      RecipientRequest request;
      request.Path = "x";
      stages.Recipient(
          request, StageDecision([&](std::optional<StageVerdict> verdict) {
            answer = !verdict ? "dropped" : verdict->Accepted() ? "accept" : verdict->Reply();
          }));
      request.Path = "changed after the call";  // a link asked later sees the request as it was
    }
    // The request is already gone at this point, so a link asked from here on can only see what
    // the chain kept.
    links.AnswerLater();
    EXPECT_EQ(links.asked, c.asked);
    EXPECT_EQ(answer, c.answer);
  }
}

TEST(StageChainTest, MessageAskedLaterSeesTheBodyAndCloseGoesToEveryLink) {
  std::vector<std::string> seen;
  std::vector<MessageDecision> waiting;
  StageEvents first;
  first.Message = [&](const Envelope& envelope, MessageDecision decision) {
    seen.push_back(std::string(envelope.Body));
    waiting.push_back(std::move(decision));
  };
  // The copy refers to the same two vectors, so both links record into them in the order they are
  // asked.
  StageEvents second = first;
  StageChain chain;
  chain.Add(first);
  chain.Add(second);
  Links closes;
  // This link has no Message handler, so the chain has to pass over it and settle the message
  // after the first two accept.
  chain.Add(closes.Link("c", Way::AcceptNow));
  const StageEvents stages = chain.Compose();
  EXPECT_FALSE(stages.Sender);  // a stage no link handles stays empty
  std::optional<bool> accepted;
  {
    std::string body = "Subject: x\r\n\r\nbody\r\n";
    Envelope envelope;
    envelope.Body = body;
    stages.Message(envelope, MessageDecision([&](std::optional<MessageAnswer> answer) {
                     accepted =
                         answer && answer->Verdicts.size() == 1 && answer->Verdicts[0].Accepted();
                   }));
    body.assign(body.size(), '#');  // the caller's buffer is reused once the call returns
  }
  // Only the first link has been asked so far. ASSERT, because the next line indexes the vector.
  ASSERT_EQ(waiting.size(), 1u);
  // This asks the second link at once, after the caller's body was overwritten and destroyed; the
  // text it sees must come from the chain's own copy.
  waiting[0].Accept();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "Subject: x\r\n\r\nbody\r\n");
  // Tests that no answer has arrived yet: the optional is empty until the second link accepts too.
  EXPECT_FALSE(accepted);
  waiting[1].Accept();
  EXPECT_EQ(accepted, true);
  stages.Close(CloseReport{});
  EXPECT_EQ(closes.asked, std::vector<std::string>{"c close"});
}

}  // namespace
}  // namespace smtp::host
