// The program's counters: what the stages and the events count, as a scrape reads it.
#include "host/Metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/MetricsEvents.h"
#include "host/MetricsStages.h"

namespace smtp::host {
namespace {

// The value of one series in the text format ("name{labels}"), or nullopt when it is absent.
std::optional<double> Value(const Metrics& metrics, const std::string& series) {
  std::istringstream text(metrics.Text());
  for (std::string line; std::getline(text, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// What the inner chain does with a recipient: accept, refuse with a line, or drop the decision.
struct Inner {
  std::vector<std::string> answers;  // one per RCPT, in order: "accept", "drop" or a reply line
  size_t next = 0;
  StageEvents Sink() {
    StageEvents sink;
    sink.Recipient = [this](const RecipientRequest&, StageDecision decision) {
      const std::string answer = answers.at(next++);
      if (answer == "drop") return;
      if (answer == "accept") return decision.Accept();
      decision.Refuse(answer);
    };
    return sink;
  }
};

// A session fed through the counted sink: Connect, the RCPTs, then Close.
struct Fed {
  std::vector<std::string> verdicts;  // what the outer side heard per RCPT
  void Session(StageEvents& counted, size_t recipients, SessionEnd how) {
    counted.Connect(ConnectRequest{}, StageDecision([](std::optional<StageVerdict>) {}));
    for (size_t i = 0; i < recipients; ++i) {
      counted.Recipient(RecipientRequest{},
                        StageDecision([this](std::optional<StageVerdict> verdict) {
                          verdicts.push_back(!verdict              ? "dropped"
                                             : verdict->Accepted() ? "accept"
                                                                   : verdict->Reply());
                        }));
    }
    CloseReport report;
    report.How = how;
    counted.Close(report);
  }
};

TEST(MetricsTest, SessionsAndRefusalsAreCountedAsTheChainAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::vector<std::pair<std::string, double>> series;  // absent: nullopt, written as -1
    std::vector<std::string> heard;
  };
  for (const Case& c : {
           Case{"all accepted: no refusal counted",
                {"accept", "accept"},
                {{"smtpserver_sessions_total{outcome=\"quit\"}", 1},
                 {"smtpserver_sessions_open", 0},
                 {"smtpserver_refusals_total{code=\"550\",stage=\"rcpt\"}", -1}},
                {"accept", "accept"}},
           Case{"refusals by code, the answer passed on",
                {"550 no", "451 later", "550 no", "accept"},
                {{"smtpserver_refusals_total{code=\"550\",stage=\"rcpt\"}", 2},
                 {"smtpserver_refusals_total{code=\"451\",stage=\"rcpt\"}", 1}},
                {"550 no", "451 later", "550 no", "accept"}},
           Case{"a dropped decision is dropped outside too, and counts nothing",
                {"drop"},
                {{"smtpserver_refusals_total{code=\"451\",stage=\"rcpt\"}", -1}},
                {"dropped"}},
       }) {
    SCOPED_TRACE(c.name);
    Metrics metrics;
    Inner inner{c.answers};
    StageEvents counted = CountStages(inner.Sink(), metrics);
    Fed fed;
    fed.Session(counted, c.answers.size(), SessionEnd::Quit);
    for (const auto& [series, expected] : c.series) {
      SCOPED_TRACE(series);
      const auto value = Value(metrics, series);
      if (expected < 0) {
        EXPECT_FALSE(value);
      } else {
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, expected);
      }
    }
    EXPECT_EQ(fed.verdicts, c.heard);
  }
}

TEST(MetricsTest, SessionsOpenUntilTheirCloseAndTotalByOutcome) {
  Metrics metrics;
  StageEvents counted = CountStages(StageEvents{}, metrics);
  Fed fed;
  fed.Session(counted, 0, SessionEnd::Quit);
  fed.Session(counted, 0, SessionEnd::HungUp);
  fed.Session(counted, 0, SessionEnd::HungUp);
  counted.Connect(ConnectRequest{}, StageDecision([](std::optional<StageVerdict>) {}));
  EXPECT_EQ(Value(metrics, "smtpserver_sessions_open"), 1);
  EXPECT_EQ(Value(metrics, "smtpserver_sessions_total{outcome=\"quit\"}"), 1);
  EXPECT_EQ(Value(metrics, "smtpserver_sessions_total{outcome=\"hangup\"}"), 2);
  EXPECT_EQ(Value(metrics, "smtpserver_delivery_queue_depth"), 0);
}

TEST(MetricsTest, StagesTheChainLeavesEmptyStayEmpty) {
  // An empty Message stage holds no message whole; only Connect and Close are always counted.
  Metrics metrics;
  const StageEvents counted = CountStages(StageEvents{}, metrics);
  EXPECT_TRUE(counted.Connect && counted.Close);
  EXPECT_FALSE(counted.Greeting || counted.Sender || counted.Recipient || counted.Data ||
               counted.Message);
}

TEST(MetricsTest, MessagesAndBytesCountedAsHeldOrAsStored) {
  struct Sink : SMTPServerEvents {
    int data = 0, files = 0;
    void NewMailData(Variant&, Variant&, std::string&) override { ++data; }
    void NewMailFile(std::string&) override { ++files; }
  };
  const auto file = std::filesystem::temp_directory_path() /
                    ("metrics-test-" + std::to_string(::getpid()) + ".eml");
  std::ofstream(file) << std::string(1234, 'x');
  for (const bool stores : {false, true}) {
    SCOPED_TRACE(stores ? "stored" : "held");
    Metrics metrics;
    Sink inner;
    MetricsEvents events(inner, metrics);
    Variant from, to;
    std::string body(100, 'b'), name = file.string();
    // A stored copy comes as its file, a held one as its data.
    stores ? events.NewMailFile(name) : events.NewMailData(from, to, body);
    EXPECT_EQ(Value(metrics, "smtpserver_messages_accepted_total"), 1);
    EXPECT_EQ(Value(metrics, "smtpserver_message_bytes_accepted_total"), stores ? 1234 : 100);
    EXPECT_EQ(inner.data, stores ? 0 : 1);
    EXPECT_EQ(inner.files, stores ? 1 : 0);
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace smtp::host
