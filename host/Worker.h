// Worker - one instance of the component on a thread of its own, with its own platform, loop and
// slots; the smtpserver program runs one or more of them on one port.
//
// The instance is created, called and destroyed on the worker's thread only. Every other thread
// reaches it through the loop's thread-safe Post: the calls below only post, or set a flag.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "SMTPServer/types/StageEvents.h"
#include "host/EventOutput.h"
#include "host/HostOptions.h"
#include "host/PreloadedTls.h"
#include "os/AsioPlatform.h"

namespace smtp {
class ClientLimitTable;
class SMTPServer;
}  // namespace smtp

namespace smtp::host {

class AcceptedRecipients;
class AuthUsers;
class EventPrinter;
class Metrics;
class MaildirFileSystem;
class PolicyStages;

class Worker {
 public:
  // How long open sessions may go on after Close; Hurry ends the wait.
  static constexpr std::chrono::seconds ShutdownGrace{5};

  // sharedPort: the group the worker's listener shares its port with (null: one worker alone).
  // savesSettings: this one saves the settings file at exit (the others only load it). onEnd is
  // called on the worker's thread as it ends. users: the --auth-users file, shared by the
  // workers and outliving them (null without it); recipients likewise, those taken at RCPT
  // (null: all). limits: the table of the limits per client address, the workers' one (null:
  // none). metrics: where the workers count (null: none kept).
  Worker(const HostOptions& options, EventOutput& output,
         std::shared_ptr<os::SharedPort> sharedPort, bool savesSettings,
         std::function<void()> onEnd, const AuthUsers* users = nullptr,
         const AcceptedRecipients* recipients = nullptr,
         std::shared_ptr<ClientLimitTable> limits = nullptr, Metrics* metrics = nullptr);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread and returns once its ServerListen has returned: false when it (or the
  // settings file) failed, which is then printed on standard error and ends the worker.
  bool Start();
  // ServerClose, then the open sessions get the grace to end (from now, also while draining).
  void Close();
  // ServerClose, then the open sessions end when they will (their Timeout still holds): the
  // worker ends with the last of them, unless Close or Hurry comes first, or --drain-timeout
  // passes. Those still open then hear "421 Service shutting down".
  void Drain();
  // The grace ends now.
  void Hurry();
  // Has the instance take a certificate and key loaded elsewhere (see PreloadedTls and
  // SMTPServer::ReloadTlsCertificate); a failure is printed on standard error.
  void InstallTls(std::shared_ptr<const TlsCredentials> credentials);
  // Asks these policy servers from now on (a reload): requests already sent are answered by the
  // old ones. A worker not serving ignores it.
  void ReplacePolicies(std::vector<PolicyOption> options);
  // Ends a started worker without ServerClose, Shutdown or saving: the program fails to start.
  void Abandon();
  // Waits for the thread; 1 when the settings could not be saved, else 0.
  int Join();
  // After Join: whether every session had ended when the worker stopped waiting for them, and
  // how many it ended with the 421 line when not.
  bool Drained() const { return drained_; }
  int EndedWith421() const { return endedWith421_; }

 private:
  void Run();
  // maildir: where --maildir delivers (null without it).
  void Serve(SMTPServer& server, MaildirFileSystem* maildir);
  // The stage sink anew from its parts: the Connect and Close lines where sessions are printed,
  // the recipients taken at RCPT, the policy servers; advised once it has a handler.
  void ComposeStages(SMTPServer& server);
  // The policy servers of options, in place of those asked until now.
  void MakePolicies(const std::vector<PolicyOption>& options);
  // Tells Start whether the worker listens; only the first answer counts.
  void Answer(bool listening);
  // ServerClose once, and the loop's Run returns.
  void StopListening();
  // After listening: runs the open sessions until they have ended, the grace has passed or Hurry.
  void WaitForSessions(SMTPServer& server);

  const HostOptions& options_;
  EventOutput& output_;
  const AuthUsers* users_;
  const AcceptedRecipients* recipients_;
  std::shared_ptr<ClientLimitTable> limits_;
  Metrics* metrics_;
  const bool savesSettings_;
  std::function<void()> onEnd_;
  os::AsioPlatform platform_;  // made here, used on the worker's thread alone
  std::promise<bool> listening_;
  bool answered_ = false;  // the worker's thread's
  std::thread thread_;
  SMTPServer* server_ = nullptr;  // the worker's thread's, while it exists
  // The worker's thread's, while it serves: the stage sink and what it is made of.
  struct StageParts {
    EventPrinter* printer = nullptr;
    bool printsSessions = false;
    uint32_t instance = 0;  // tells this worker's policy requests from the others'
    std::vector<std::unique_ptr<PolicyStages>> policies;
    std::vector<std::unique_ptr<PolicyStages>> retired;  // replaced, kept until the worker ends
    StageEvents sink;
    bool advised = false;
  };
  std::optional<StageParts> stages_;
  PreloadedTls* tls_ = nullptr;  // the worker's thread's: the instance's platform
  std::atomic<bool> hurry_{false};
  // The worker's thread's: when the grace ends (none while draining, or still listening).
  std::optional<std::chrono::steady_clock::time_point> graceEnds_;
  bool closed_ = false;  // the worker's thread's: ServerClose has been called
  bool drained_ = false;
  int endedWith421_ = 0;
  bool abandoned_ = false;  // the worker's thread's
  int exitCode_ = 0;
};

}  // namespace smtp::host
