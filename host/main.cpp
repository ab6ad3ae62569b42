// smtpserver - SMTPServer on the real platform, one instance per worker thread: properties from
// the command line, events on standard output, failures on standard error; SIGINT or SIGTERM end
// it gracefully.
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SMTPServer/connection/ClientLimitTable.h"
#include "SMTPServer/control/HeadlessDialog.h"
#include "SMTPServer/control/SMTPAboutForm.h"
#include "SMTPServer/control/SMTPServer.h"
#include "host/AcceptedRecipients.h"
#include "host/AuthUsers.h"
#include "host/EventOutput.h"
#include "host/HostOptions.h"
#include "host/Metrics.h"
#include "host/MetricsServer.h"
#include "host/SettingsCheck.h"
#include "host/SettingsReload.h"
#include "host/StandardOutput.h"
#include "host/TlsReloader.h"
#include "host/Worker.h"
#include "os/AsioPlatform.h"

namespace {

// The workers, started one after the other so that the first takes the port (the system's choice
// for port 0) and the others join it; SIGINT or SIGTERM then closes them all, and a later signal
// ends their grace. SIGUSR1 drains them: no more listening, and no limit on the sessions open,
// so that a balancer sees the receiver gone while what it still takes is finished; SIGINT or
// SIGTERM then start the grace. The program ends once every worker has.
int Serve(const smtp::host::HostOptions& options, int argc, const char* const argv[]) {
  using smtp::host::Worker;
  // Read before anything listens: a file that cannot be used ends the program.
  std::optional<smtp::host::AuthUsers> users;
  if (options.authUsers) {
    try {
      users.emplace(smtp::host::AuthUsers::Load(*options.authUsers));
    } catch (const std::exception& e) {
      std::cerr << "smtpserver: --auth-users: " << e.what() << std::endl;
      return 1;
    }
  }
  // The recipients taken at RCPT, likewise read before anything listens.
  std::optional<smtp::host::AcceptedRecipients> recipients;
  if (options.ChoosesRecipients()) {
    try {
      recipients.emplace(options.acceptDomains, options.acceptRecipients);
    } catch (const std::exception& e) {
      std::cerr << "smtpserver: --accept-recipients: " << e.what() << std::endl;
      return 1;
    }
  }
  // The limits per client address: one table for every worker, so that each count is their sum.
  std::shared_ptr<smtp::ClientLimitTable> limits;
  try {
    limits = std::make_shared<smtp::ClientLimitTable>(smtp::host::ClientLimitsOf(options));
  } catch (const std::exception& e) {
    std::cerr << "smtpserver: limits per client: " << e.what() << std::endl;
    return 1;
  }
  // Listening before the workers, so that a scrape never misses a session.
  std::optional<smtp::host::Metrics> metrics;
  std::optional<smtp::host::MetricsServer> metricsServer;
  if (options.metrics) {
    try {
      metricsServer.emplace(*options.metrics, metrics.emplace());
    } catch (const std::exception& e) {
      std::cerr << "smtpserver: " << e.what() << std::endl;
      return 1;
    }
    std::cerr << "smtpserver: metrics on port " << metricsServer->Port() << std::endl;
  }
  asio::io_context io;
  // Before the first worker listens, so that no signal meanwhile ends the process unheard.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::signal_set drains(io, SIGUSR1);
  // SIGHUP reads again what can change without a restart (here and on the reloader's thread, off
  // the workers' loops); always heard, so that a service manager's reload never ends the
  // program.
  asio::signal_set hangups(io, SIGHUP);
  smtp::host::EventOutput output(smtp::host::StandardOutput(), std::cerr, options.workers);
  // A listening socket per worker, beside the others' (SO_REUSEPORT), rather than one socket that
  // all of them accept from: with one socket every idle worker wakes for each new connection and
  // all but one find nothing (with 12 workers under a light load that cost 40% more CPU per
  // message). The system spreads the connections by their addresses, not by the workers' load.
  auto sharedPort = options.workers > 1 ? std::make_shared<smtp::os::SharedPort>() : nullptr;
  int running = options.workers;
  std::vector<std::unique_ptr<Worker>> workers;  // after io and running: joined before they go
  // Standard output that fails (closed, a full device) takes no more messages: the one it could
  // not print was refused with 451, and the program stops listening, lets its sessions end and
  // fails with the reason.
  bool outputFailed = false;
  output.WhenFailed([&] {
    asio::post(io, [&] {
      if (std::exchange(outputFailed, true)) return;
      std::cerr << "smtpserver: standard output failed (" << output.FailureReason()
                << "): messages are refused with 451; no longer listening" << std::endl;
      if (metricsServer) metricsServer->Leaving();
      for (auto& worker : workers) worker->Close();
    });
  });
  for (int i = 0; i < options.workers; ++i) {
    workers.push_back(std::make_unique<Worker>(
        options, output, sharedPort, i == 0,
        [&] {
          asio::post(io, [&] {
            if (--running == 0) io.stop();
          });
        },
        users ? &*users : nullptr, recipients ? &*recipients : nullptr, limits,
        metrics ? &*metrics : nullptr));
    if (!workers.back()->Start()) {
      for (auto& worker : workers) worker->Abandon();
      return 1;
    }
  }
  // The files are read on the reloader's thread, then every worker takes what it loaded.
  std::optional<smtp::host::TlsReloader> reloader;
  if (options.Tls()) {
    reloader.emplace(
        options.tls,
        [&](std::shared_ptr<const smtp::TlsCredentials> credentials) {
          for (auto& worker : workers) worker->InstallTls(credentials);
        },
        [&](const std::string& why) {
          output.Error("smtpserver: TLS reload failed, every certificate stays as it was: " + why);
        });
  }
  // The settings file read again: the same reader and checks as at start, the command line over
  // it; refused whole, or what can change taken (and what cannot said).
  smtp::host::HostOptions current = options;
  auto rereadSettings = [&]() -> bool {
    const auto fresh = smtp::host::ParseCommandLine(argc, argv);
    if (!fresh.options) {
      output.Error("smtpserver: SIGHUP: settings file \"" + *options.settingsFile +
                   "\" refused, every setting stays as it was: " +
                   fresh.message.substr(0, fresh.message.find_last_not_of('\n') + 1));
      return false;
    }
    const auto changes = smtp::host::ChangesBetween(current, *fresh.options);
    try {
      for (const auto& name : changes.applied) {
        if (name == "recipients") {
          recipients->Replace(fresh.options->acceptDomains, fresh.options->acceptRecipients);
        }
        if (name == "limits") limits->Replace(smtp::host::ClientLimitsOf(*fresh.options));
        if (name == "policy") {
          for (auto& worker : workers) worker->ReplacePolicies(fresh.options->policies);
        }
      }
    } catch (const std::exception& e) {
      output.Error("smtpserver: SIGHUP: settings file \"" + *options.settingsFile +
                   "\" refused: " + e.what());
      return false;
    }
    smtp::host::Adopt(current, *fresh.options, changes);
    output.Error("smtpserver: " + smtp::host::ReloadReport(*options.settingsFile, changes));
    return true;
  };
  std::function<void()> reload = [&] {
    hangups.async_wait([&](const asio::error_code& error, int) {
      if (error) return;
      if (options.settingsFile && !rereadSettings()) return reload();
      if (!reloader && !current.acceptRecipients && !users && !options.settingsFile) {
        output.Error(
            "smtpserver: SIGHUP: nothing to read again (no certificate, no users or recipients "
            "file)");
      }
      if (reloader) reloader->Request();
      if (users) {
        try {
          users->Reload();
          output.Error("smtpserver: SIGHUP: --auth-users read again: " +
                       std::to_string(users->Size()) + " users");
        } catch (const std::exception& e) {
          output.Error(
              "smtpserver: SIGHUP: --auth-users not read again, the users stay as "
              "they were: " +
              std::string(e.what()));
        }
      }
      if (current.acceptRecipients) {
        try {
          recipients->Reload();
        } catch (const std::exception& e) {
          output.Error(
              "smtpserver: --accept-recipients not read again, the list stays as it "
              "was: " +
              std::string(e.what()));
        }
      }
      reload();
    });
  };
  reload();
  int heard = 0;
  bool draining = false;
  // A session waiting for standard output (its message's line) waits no longer than the grace,
  // and not at all after a second signal, whatever the reader does.
  asio::steady_timer graceEnds(io);
  std::function<void()> wait = [&] {
    signals.async_wait([&](const asio::error_code& error, int) {
      if (error) return;
      const bool first = ++heard == 1;
      if (metricsServer) metricsServer->Leaving();
      for (auto& worker : workers) first ? worker->Close() : worker->Hurry();
      if (first) {
        // A second more than the workers' grace, so that the Close lines of the sessions they
        // end with 421 then are still printed.
        graceEnds.expires_after(Worker::ShutdownGrace + std::chrono::seconds(1));
        graceEnds.async_wait([&](const asio::error_code& cancelled) {
          if (!cancelled) output.Abandon();
        });
      } else {
        output.Abandon();
      }
      wait();
    });
  };
  wait();
  std::function<void()> drain = [&] {
    drains.async_wait([&](const asio::error_code& error, int) {
      if (error) return;
      if (!draining && heard == 0 && !outputFailed) {
        draining = true;
        if (metricsServer) metricsServer->Leaving();
        output.Error(
            "smtpserver: SIGUSR1: draining: no longer listening; the program ends when its last "
            "session has ended");
        for (auto& worker : workers) worker->Drain();
      }
      drain();
    });
  };
  drain();
  io.run();
  graceEnds.cancel();
  int exitCode = 0;
  bool drained = true;
  int endedWith421 = 0;
  for (auto& worker : workers) {
    exitCode = std::max(exitCode, worker->Join());
    drained = drained && worker->Drained();
    endedWith421 += worker->EndedWith421();
  }
  if (draining && drained) output.Error("smtpserver: drained: the last session has ended");
  if (endedWith421 > 0) {
    output.Error("smtpserver: " + std::to_string(endedWith421) +
                 " session(s) still open were ended with \"421 Service shutting down\"");
  }
  output.Finish();
  return outputFailed ? std::max(exitCode, 2) : exitCode;
}

// --about: the About box alone, until the user closes it (or a signal comes).
int About() {
  smtp::os::AsioPlatform platform;
  auto& loop = platform.Loop();
  smtp::SMTPServer server(platform);
  server.ShowAbout();
  auto* headless = dynamic_cast<smtp::HeadlessDialog*>(&smtp::SMTPAboutForm::Loaded()->Window());
  if (headless) {
    // No display to show it on, so nobody could close it: its labels' texts instead.
    for (const auto& element : headless->Layout().Elements) {
      if (element.Kind == smtp::ElementKind::Label) std::cout << element.Caption << '\n';
    }
    smtp::SMTPAboutForm::Unload();
    return 0;
  }
  // SIGINT and SIGTERM while the box shows: the first ends it.
  bool signalled = false;
  loop.StopOnSignals([&](int) {
    if (std::exchange(signalled, true)) return;
    smtp::SMTPAboutForm::Unload();
    loop.Stop();
  });
  while (smtp::SMTPAboutForm::Loaded() && loop.RunOne()) {
  }
  return 0;
}

// --check-settings: the verdict, on standard error when the file would not do.
int CheckSettingsFile(const smtp::host::HostOptions& options) {
  const std::string refusal = smtp::host::CheckSettings(options);
  if (!refusal.empty()) {
    std::cerr << "smtpserver: " << refusal << std::endl;
    return 1;
  }
  std::cout << "smtpserver: settings file \"" << *options.settingsFile
            << "\": the program would start with it" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output that goes away must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);
  const auto parsed = smtp::host::ParseCommandLine(argc, argv);
  if (!parsed.options) {
    (parsed.exitCode == 0 ? std::cout : std::cerr) << parsed.message << std::flush;
    return parsed.exitCode;
  }
  try {
    if (parsed.options->checkSettings) return CheckSettingsFile(*parsed.options);
    return parsed.options->About ? About() : Serve(*parsed.options, argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "smtpserver: " << e.what() << std::endl;
    return 1;
  }
}
