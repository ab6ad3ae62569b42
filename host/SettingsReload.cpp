#include "host/SettingsReload.h"

#include <functional>
#include <tuple>

namespace smtp::host {
namespace {

struct Part {
  const char* name;
  bool applied;  // taken without a restart
  std::function<bool(const HostOptions&, const HostOptions&)> same;
};

template <typename Field>
auto Same(Field field) {
  return [field](const HostOptions& a, const HostOptions& b) { return field(a) == field(b); };
}

const std::vector<Part>& Parts() {
  static const std::vector<Part> parts = {
      {"recipients", true,
       Same([](const HostOptions& o) { return std::tie(o.acceptDomains, o.acceptRecipients); })},
      {"limits", true, Same([](const HostOptions& o) { return o.limits; })},
      {"policy", true, Same([](const HostOptions& o) { return o.policies; })},
      {"listen", false,
       Same([](const HostOptions& o) { return std::tie(o.ServerPort, o.LocalIP); })},
      {"properties", false, Same([](const HostOptions& o) {
         return std::tie(o.Timeout, o.MaxConnection, o.IncommingPath, o.SaveMessage);
       })},
      {"workers", false, Same([](const HostOptions& o) { return o.workers; })},
      {"events", false, Same([](const HostOptions& o) { return o.events; })},
      {"shutdown", false, Same([](const HostOptions& o) { return o.drainTimeout; })},
      {"maildir", false, Same([](const HostOptions& o) { return o.maildir; })},
      {"tls", false, Same([](const HostOptions& o) { return o.tls; })},
      {"proxy", false, Same([](const HostOptions& o) { return o.proxyFrom; })},
      {"auth", false, Same([](const HostOptions& o) {
         return std::tie(o.authUsers, o.authAny, o.requireAuth, o.authInClear);
       })},
      {"hostname", false, Same([](const HostOptions& o) { return o.hostname; })},
      {"metrics", false, Same([](const HostOptions& o) { return o.metrics; })},
      {"delivery", false, Same([](const HostOptions& o) { return o.lmtp; })},
  };
  return parts;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

SettingsChanges ChangesBetween(const HostOptions& before, const HostOptions& after) {
  SettingsChanges changes;
  for (const auto& part : Parts()) {
    if (part.same(before, after)) continue;
    // The recipients' check is made only when the program started with one.
    const bool applied = part.applied && (std::string(part.name) != "recipients" ||
                                          before.ChoosesRecipients() == after.ChoosesRecipients());
    (applied ? changes.applied : changes.needRestart).push_back(part.name);
  }
  return changes;
}

std::string ReloadReport(const std::string& file, const SettingsChanges& changes) {
  std::string text = "settings reloaded from " + file + ": " +
                     (changes.applied.empty() ? "nothing changed" : Joined(changes.applied));
  if (!changes.needRestart.empty()) {
    text += "; changed but needs a restart (kept as they were): " + Joined(changes.needRestart);
  }
  return text;
}

void Adopt(HostOptions& current, const HostOptions& after, const SettingsChanges& changes) {
  for (const auto& name : changes.applied) {
    if (name == "recipients") {
      current.acceptDomains = after.acceptDomains;
      current.acceptRecipients = after.acceptRecipients;
    } else if (name == "limits") {
      current.limits = after.limits;
    } else if (name == "policy") {
      current.policies = after.policies;
    }
  }
}

}  // namespace smtp::host
