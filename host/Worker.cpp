// Worker - the thread's life: load, listen, serve until closed, the grace, save.
#include "host/Worker.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "SMTPServer/control/SMTPServer.h"
#include "SMTPServer/types/SMTPError.h"
#include "host/AcceptedRecipients.h"
#include "host/EventPrinter.h"
#include "host/LoginChecker.h"
#include "host/LoopWait.h"
#include "host/MaildirDelivery.h"
#include "host/MetricsEvents.h"
#include "host/MetricsStages.h"
#include "host/PolicyStages.h"
#include "host/SettingsFile.h"
#include "host/StageChain.h"
#include "host/StartCheck.h"
#include "host/StreamCount.h"
#include "host/StreamSizes.h"

namespace smtp::host {

namespace {

// How long closed connections get to deliver their last replies before the worker ends.
constexpr std::chrono::seconds kCloseGrace{2};

// At exit: the properties into the settings file, if any was put since the load.
int SaveSettings(SettingsFile& settings, EventOutput& output) {
  try {
    settings.SaveIfChanged();
    return 0;
  } catch (const std::exception& e) {
    output.Error("smtpserver: " + std::string(e.what()));
    return 1;
  }
}

// The Connect and Close lines.
StageEvents SessionLines(EventPrinter& printer) {
  StageEvents link;
  link.Connect = [&printer](const ConnectRequest& request, StageDecision decision) {
    printer.Connect(request);
    decision.Accept();
  };
  link.Close = [&printer](const CloseReport& report) { printer.Close(report); };
  return link;
}

// The recipients taken at RCPT: 550 for the others.
StageEvents RecipientCheck(const AcceptedRecipients& recipients) {
  StageEvents link;
  link.Recipient = [&recipients](const RecipientRequest& request, StageDecision decision) {
    // The enhanced code goes out where the session negotiated enhanced status codes.
    if (recipients.Accepts(request.Path)) return decision.Accept();
    decision.Refuse(HostReply{550, "5.1.1", "No such user here"});
  };
  return link;
}

}  // namespace

Worker::Worker(const HostOptions& options, EventOutput& output,
               std::shared_ptr<os::SharedPort> sharedPort, bool savesSettings,
               std::function<void()> onEnd, const AuthUsers* users,
               const AcceptedRecipients* recipients, std::shared_ptr<ClientLimitTable> limits,
               Metrics* metrics)
    : options_(options),
      output_(output),
      users_(users),
      recipients_(recipients),
      limits_(std::move(limits)),
      metrics_(metrics),
      savesSettings_(savesSettings),
      onEnd_(std::move(onEnd)),
      platform_(os::SocketLimits{}, std::move(sharedPort)) {}

Worker::~Worker() {
  Join();
}

bool Worker::Start() {
  auto listening = listening_.get_future();
  thread_ = std::thread([this] { Run(); });
  return listening.get();
}

void Worker::Close() {
  platform_.Loop().Post([this] {
    if (!graceEnds_) graceEnds_ = std::chrono::steady_clock::now() + ShutdownGrace;
    StopListening();
  });
}

void Worker::Drain() {
  platform_.Loop().Post([this] {
    if (!graceEnds_ && options_.drainTimeout > 0) {
      graceEnds_ = std::chrono::steady_clock::now() + std::chrono::seconds(options_.drainTimeout);
    }
    StopListening();
  });
}

void Worker::StopListening() {
  if (server_ && !std::exchange(closed_, true)) server_->ServerClose();
  platform_.Loop().Stop();
}

void Worker::InstallTls(std::shared_ptr<const TlsCredentials> credentials) {
  platform_.Loop().Post([this, credentials = std::move(credentials)]() mutable {
    if (!server_ || !tls_ || !server_->Tls().Enabled()) return;
    tls_->Offer(std::move(credentials));
    try {
      server_->ReloadTlsCertificate();
    } catch (const std::exception& e) {
      output_.Error("smtpserver: TLS reload failed, every certificate stays as it was: " +
                    std::string(e.what()));
    }
    tls_->Withdraw();
  });
}

void Worker::Hurry() {
  hurry_ = true;
  platform_.Loop().Post([] {});  // wakes the grace's wait to look again
}

void Worker::Abandon() {
  platform_.Loop().Post([this] {
    abandoned_ = true;
    platform_.Loop().Stop();
  });
}

void Worker::Answer(bool listening) {
  if (answered_) return;
  answered_ = true;
  listening_.set_value(listening);
}

int Worker::Join() {
  if (thread_.joinable()) thread_.join();
  return exitCode_;
}

void Worker::Run() {
  auto& loop = platform_.Loop();
  loop.OnError(
      [this](std::exception_ptr error) { output_.Error("smtpserver: " + DescribeError(error)); });
  try {
    // With --maildir the spool's files become the Maildir's messages.
    std::optional<MaildirPlatform> maildir;
    if (options_.maildir) maildir.emplace(platform_, *options_.maildir);
    PreloadedTls tls(maildir ? static_cast<Platform&>(*maildir) : platform_);
    tls_ = &tls;
    SMTPServer server(tls);
    Serve(server, maildir ? &maildir->Maildir() : nullptr);
    tls_ = nullptr;
  } catch (const std::exception& e) {
    output_.Error("smtpserver: " + std::string(e.what()));
    Answer(false);
  }
  if (!abandoned_) loop.RunUntil([&] { return loop.OpenConnections() == 0; }, kCloseGrace);
  onEnd_();
}

void Worker::WaitForSessions(SMTPServer& server) {
  // Listening has stopped; the sessions end on their own, or are told "421 Service shutting
  // down" once the grace (or the drain's time) is up.
  auto& loop = platform_.Loop();
  const auto ended = [&] { return server.OpenConnections() == 0; };
  const auto endThem = [&] {
    endedWith421_ = server.OpenConnections();
    server.EndSessions();
    loop.Turn(std::chrono::milliseconds(0));  // the Close stages, told on a turn of their own
  };
  for (;;) {
    if (ended()) {
      drained_ = true;
      return;
    }
    if (hurry_) return endThem();
    if (!graceEnds_) {
      // Draining: no limit until Close sets one.
      loop.RunUntil([&] { return ended() || hurry_ || graceEnds_; }, std::chrono::hours(1));
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= *graceEnds_) return endThem();
    loop.RunUntil([&] { return ended() || hurry_; },
                  std::chrono::ceil<std::chrono::milliseconds>(*graceEnds_ - now));
  }
}

void Worker::ComposeStages(SMTPServer& server) {
  // In order: a session's Connect line before anything refuses it, then what the host itself
  // accepts, then the servers asked.
  StageChain chain;
  if (stages_->printsSessions) chain.Add(SessionLines(*stages_->printer));
  if (recipients_) chain.Add(RecipientCheck(*recipients_));
  for (auto& policy : stages_->policies) chain.Add(policy->Link());
  // The component reads the sink's handlers at each stage: the advised one is changed in place.
  stages_->sink = metrics_ ? CountStages(chain.Compose(), *metrics_) : chain.Compose();
  if (!stages_->advised && HandlesAny(stages_->sink)) {
    server.AdviseStages(stages_->sink);
    stages_->advised = true;
  }
}

void Worker::MakePolicies(const std::vector<PolicyOption>& options) {
  // The old servers' requests still waiting are answered by them before they go.
  for (auto& old : stages_->policies) stages_->retired.push_back(std::move(old));
  stages_->policies.clear();
  for (const PolicyOption& option : options) {
    stages_->policies.push_back(std::make_unique<PolicyStages>(
        platform_, option, [this](const std::string& line) { output_.Error(line); },
        stages_->instance));
  }
}

void Worker::ReplacePolicies(std::vector<PolicyOption> options) {
  platform_.Loop().Post([this, options = std::move(options)] {
    if (!server_ || !stages_) return;
    MakePolicies(options);
    ComposeStages(*server_);
  });
}

void Worker::Serve(SMTPServer& server, MaildirFileSystem* maildir) {
  auto& loop = platform_.Loop();
  LoopWait wait(loop);
  EventPrinter printer(
      output_, options_.events, [&server] { return server.ListeningPort(); }, &wait);
  std::optional<MaildirEvents> maildirEvents;
  SMTPServerEvents& printed =
      maildir ? maildirEvents.emplace(*maildir, printer) : static_cast<SMTPServerEvents&>(printer);
  std::optional<MetricsEvents> counted;
  SMTPServerEvents& sink = metrics_ ? counted.emplace(printed, *metrics_) : printed;
  server.Advise(sink);
  // Each message printed before it is acknowledged (the count prints none).
  const bool printsMessages = options_.events != EventFormat::Count;
  if (printsMessages) server.AdviseMessages(printer);
  // Hashes go to the real platform's background threads (--maildir changes only the files).
  std::optional<LoginChecker> logins;
  if (options_.Auth()) server.AdviseLogins(logins.emplace(users_, platform_, printer));
  // The stage sink and what it is made of, the policy servers' connections among them.
  stages_.emplace();
  stages_->printer = &printer;
  stages_->printsSessions = printsMessages;
  stages_->instance = static_cast<uint32_t>(platform_.RandomNumbers()() * 4294967295.0);
  MakePolicies(options_.policies);
  ComposeStages(server);
  const auto unadviseStages = [&] {
    if (stages_->advised) server.UnadviseStages(stages_->sink);
    stages_.reset();
  };
  // The program's takers of the stream, which hold no message whole: --events count counts each
  // as it arrives; the text printer of messages stored needs only their sizes.
  StreamCount counter([&printer](size_t bytes) { printer.CountBytes(bytes); });
  StreamSizes sizes;
  MessageStream* stream = nullptr;
  std::optional<SettingsFile> settings;
  const auto fail = [&](const std::string& what) {
    output_.Error("smtpserver: " + what);
    if (stream) server.UnadviseStream(*stream);
    unadviseStages();
    if (logins) server.UnadviseLogins(*logins);
    if (printsMessages) server.UnadviseMessages(printer);
    server.Unadvise(sink);
    Answer(false);
  };
  try {
    // Saved settings first, so that the options given now override them and are saved in turn.
    if (options_.settingsFile) {
      settings.emplace(server, *options_.settingsFile);
    } else {
      server.UserControl_InitProperties();
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  ApplyOptions(options_, server);
  server.PerClientLimits(limits_);
  if (maildir) {
    // The delivery's own puts, not settings: a later run without --maildir must not spool there.
    const auto puts = [&] {
      server.SaveMessage(true);
      server.IncommingPath(maildir->SpoolPath());
    };
    settings ? settings->PutForThisRun(puts) : puts();
  }
  // A stored message is counted by its files. NewMailData carries the message whole, as the text
  // line has its size from; the JSON lines carry the text itself.
  const bool stores = IsTrue(server.SaveMessage());
  if (options_.events == EventFormat::Count && !stores) stream = &counter;
  if (options_.events == EventFormat::Text && stores) {
    stream = &sizes;
    printer.SizesFrom(&sizes);
  }
  if (stream) server.AdviseStream(*stream, StreamUse::Instead);
  const StartCheck check = CheckStart(server, options_, settings ? &*settings : nullptr);
  // Every worker checks its own instance; the first alone speaks for them.
  if (savesSettings_) {
    for (const auto& warning : check.warnings) output_.Error("smtpserver: " + warning);
  }
  if (!check.refusal.empty()) return fail(check.refusal);
  try {
    server.ServerListen();
  } catch (const std::exception& e) {
    return fail("ServerListen failed: " + std::string(e.what()));
  }
  server_ = &server;
  Answer(true);
  loop.Run();
  if (!abandoned_) WaitForSessions(server);
  server_ = nullptr;
  if (stream) server.UnadviseStream(*stream);
  unadviseStages();
  if (logins) server.UnadviseLogins(*logins);
  if (printsMessages) server.UnadviseMessages(printer);
  server.Unadvise(sink);
  if (settings && savesSettings_ && !abandoned_) exitCode_ = SaveSettings(*settings, output_);
}

}  // namespace smtp::host
