// A decision's answer reaches the component once: the first counts, a later one is reported, and
// a decision dropped unanswered is heard as such.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SMTPServer/types/StageEvents.h"

namespace smtp {
namespace {

struct Heard {
  std::vector<std::optional<StageVerdict>> answers;
  int twice = 0;
  StageDecision Make() {
    return StageDecision([this](std::optional<StageVerdict> a) { answers.push_back(a); },
                         [this] { ++twice; });
  }
};

TEST(StageDecisionTest, FirstAnswerCountsLaterOnesAreReported) {
  Heard heard;
  {
    StageDecision decision = heard.Make();
    StageDecision copy = decision;
    copy.Refuse("550 No such user here");
    decision.Accept();
    copy.Accept();
  }
  ASSERT_EQ(heard.answers.size(), 1u);
  ASSERT_TRUE(heard.answers[0]);
  EXPECT_FALSE(heard.answers[0]->Accepted());
  EXPECT_EQ(heard.answers[0]->Refusal().Code, 550);
  EXPECT_EQ(heard.twice, 2);
}

TEST(StageDecisionTest, DroppedUnansweredIsHeardOnceTheLastCopyGoes) {
  Heard heard;
  {
    StageDecision decision = heard.Make();
    { StageDecision copy = decision; }
    EXPECT_TRUE(heard.answers.empty());
  }
  ASSERT_EQ(heard.answers.size(), 1u);
  EXPECT_FALSE(heard.answers[0]);
  EXPECT_EQ(heard.twice, 0);
}

TEST(StageDecisionTest, MessageDecisionKeepsOneVerdictOrOnePerRecipient) {
  std::vector<MessageAnswer> answers;
  auto make = [&] {
    return MessageDecision([&](std::optional<MessageAnswer> a) { answers.push_back(*a); });
  };
  make().Refuse("451 Try later");
  make().AnswerEach({MessageVerdict::Accept(), MessageVerdict::Refuse("550 No")});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0].PerRecipient);
  ASSERT_EQ(answers[0].Verdicts.size(), 1u);
  EXPECT_EQ(answers[0].Verdicts[0].Reply(), "451 Try later");
  EXPECT_TRUE(answers[1].PerRecipient);
  ASSERT_EQ(answers[1].Verdicts.size(), 2u);
  EXPECT_TRUE(answers[1].Verdicts[0].Accepted());
}

TEST(StageDecisionTest, ARefusalOfSeveralLinesKeepsEachAsARecord) {
  const MessageVerdict verdict =
      MessageVerdict::Refuse(std::vector<HostReply>{{550, "5.7.1", "Refused"}, {550, "", "See"}});
  EXPECT_EQ(verdict.Refusal().Text, "Refused");
  ASSERT_EQ(verdict.Further().size(), 1u);
  EXPECT_EQ(verdict.Further()[0].Text, "See");
  EXPECT_EQ(MessageVerdict::Refuse(std::vector<HostReply>{}).Refusal().Code, 0);
}

}  // namespace
}  // namespace smtp
