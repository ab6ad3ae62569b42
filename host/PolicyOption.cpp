// PolicyOption - reading one --policy.
#include "host/PolicyOption.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace smtp::host {

namespace {

// Turns the text of one --policy into a PolicyOption, or into nullopt and a reason. What stands
// before the first comma is the address; each item after it is tried as a stage, then as timeout=,
// then as fail-open, and the first that fits none ends the reading. Items change an option that
// starts with its defaults, so what is not given keeps them, and a later timeout= replaces an
// earlier one. Failures leave through Refuse, which quotes the whole text before the reason.
constexpr int kMostSeconds = 3600;

struct StageName {
  std::string_view name;
  PolicyStage stage;
};
constexpr StageName kStageNames[] = {
    {"connect", PolicyStage::Connect}, {"helo", PolicyStage::Helo},
    {"mail", PolicyStage::Mail},       {"rcpt", PolicyStage::Rcpt},
    {"data", PolicyStage::Data},       {"eom", PolicyStage::EndOfMessage},
};

std::optional<PolicyOption> Refuse(std::string_view text, const std::string& why,
                                   std::string* error) {
  if (error) *error = "\"" + std::string(text) + "\": " + why;
  return std::nullopt;
}

// The whole text must be one number in range: "5" gives 5, but "5s" stops before the end, "0" and
// "3601" are out of range, and an empty text or a number too big for an int fails too.
std::optional<int> Seconds(std::string_view digits) {
  int value = 0;
  const auto* end = digits.data() + digits.size();
  const auto [at, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc{} || at != end || value < 1 || value > kMostSeconds) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

const char* const kPolicyOptionHelp =
    "Asks the policy server at ADDRESS (inet:HOST:PORT, inet:[IPv6]:PORT or unix:PATH) with the "
    "policy delegation protocol, at each STAGE listed after it (connect, helo, mail, rcpt, data, "
    "eom: the end of the message; default rcpt): its OK or DUNNO goes on, REJECT, DEFER, "
    "DEFER_IF_PERMIT or a 4xx/5xx reply refuses, WARN and INFO are printed on standard error; "
    "HOLD, FILTER, REDIRECT, BCC, PREPEND and DISCARD are printed there too and taken as DUNNO. "
    "Repeatable: the servers are asked in order, each only when the ones before accepted. A "
    "server down, slower than timeout=SECONDS (default 10, at most 3600), or answering nonsense "
    "gets the client a 451 reply and an error line; fail-open lets the mail go on instead while "
    "that server is down or slow. Example: --policy inet:127.0.0.1:10023,rcpt,timeout=5";

bool PolicyOption::Asks(PolicyStage stage) const {
  return std::find(stages.begin(), stages.end(), stage) != stages.end();
}

std::optional<PolicyOption> ParsePolicyOption(std::string_view text, std::string* error) {
  const size_t comma = text.find(',');
  std::string why;
  auto address = ParseEndpointAddress(text.substr(0, comma), &why);
  if (!address) return Refuse(text, why, error);
  PolicyOption option;
  option.address = std::move(*address);
  bool stagesGiven = false;
  std::string_view rest = comma == std::string_view::npos ? "" : text.substr(comma + 1);
  while (comma != std::string_view::npos) {
    const size_t next = rest.find(',');
    const std::string_view item = rest.substr(0, next);
    const auto* stage = std::find_if(std::begin(kStageNames), std::end(kStageNames),
                                     [&](const StageName& s) { return s.name == item; });
    if (stage != std::end(kStageNames)) {
      // The first stage named drops the default rcpt and later ones add to it, so "mail,data" asks
      // at those two alone; a stage named twice is kept once.
      if (!std::exchange(stagesGiven, true)) option.stages.clear();
      if (!option.Asks(stage->stage)) option.stages.push_back(stage->stage);
    } else if (item.starts_with("timeout=")) {
      const auto seconds = Seconds(item.substr(8));
      if (!seconds) return Refuse(text, "timeout= takes 1 to 3600 seconds", error);
      option.timeout = std::chrono::seconds(*seconds);
    } else if (item == "fail-open") {
      option.failOpen = true;
    } else {
      // An empty item ends up here too, so a trailing comma or two in a row refuse the option.
      return Refuse(text,
                    "\"" + std::string(item) +
                        "\" is none of connect, helo, mail, rcpt, data, eom, timeout=SECONDS, "
                        "fail-open",
                    error);
    }
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return option;
}

}  // namespace smtp::host
