// smtpserver - one SMTPServer on the real platform: properties from the command line, events on
// standard output, failures on standard error; SIGINT or SIGTERM end it gracefully.
#include <asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <optional>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/control/HeadlessDialog.h"
#include "SMTPServer/control/SMTPAboutForm.h"
#include "SMTPServer/control/SMTPServer.h"
#include "host/EventPrinter.h"
#include "host/HostOptions.h"
#include "host/SettingsFile.h"
#include "os/AsioPlatform.h"

namespace {

// How long open sessions may go on after the signal; a second signal ends the wait.
constexpr std::chrono::seconds kShutdownGrace{5};
// How long closed connections get to deliver their last replies before the process ends.
constexpr std::chrono::seconds kCloseGrace{2};

// SIGINT and SIGTERM: the first stops listening and the loop; a later one ends the grace.
class Signals {
 public:
  explicit Signals(smtp::os::AsioLoop& loop) : loop_(loop), set_(loop.Context(), SIGINT, SIGTERM) {
    Wait();
  }
  std::function<void()> onFirst;
  bool Repeated() const { return count_ > 1; }

 private:
  void Wait() {
    set_.async_wait([this](const asio::error_code& error, int) {
      if (error) return;
      // A completion only enqueues: the component is called from the queue.
      loop_.Queue().Post([this] {
        if (++count_ == 1 && onFirst) onFirst();
      });
      Wait();
    });
  }

  smtp::os::AsioLoop& loop_;
  asio::signal_set set_;
  int count_ = 0;
};

// At exit: the properties into the settings file, if any was put since the load.
int SaveSettings(smtp::host::SettingsFile& settings) {
  try {
    settings.SaveIfChanged();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "smtpserver: " << e.what() << std::endl;
    return 1;
  }
}

int Serve(const smtp::host::HostOptions& options) {
  smtp::os::AsioPlatform platform;
  auto& loop = platform.Loop();
  loop.OnError([](std::exception_ptr error) {
    std::cerr << "smtpserver: " << smtp::DescribeError(error) << std::endl;
  });
  Signals signals(loop);
  int exitCode = 0;
  {
    smtp::SMTPServer server(platform);
    smtp::host::EventPrinter printer(std::cout, options.events,
                                     [&server] { return server.ListeningPort(); });
    server.Advise(printer);
    // Saved settings first, so that the options given now override them and are saved in turn.
    std::optional<smtp::host::SettingsFile> settings;
    if (options.settingsFile) {
      settings.emplace(server, *options.settingsFile);
    } else {
      server.UserControl_InitProperties();
    }
    smtp::host::ApplyOptions(options, server);
    try {
      server.ServerListen();
    } catch (const std::exception& e) {
      std::cerr << "smtpserver: ServerListen failed: " << e.what() << std::endl;
      return 1;
    }
    signals.onFirst = [&] {
      server.ServerClose();
      loop.Stop();
    };
    loop.Run();
    // Listening has stopped; the sessions end on their own, or with the instance after the grace.
    loop.RunUntil([&] { return signals.Repeated() || server.SessionTable().SessionCount <= 0; },
                  kShutdownGrace);
    server.Unadvise(printer);
    if (settings) exitCode = SaveSettings(*settings);
  }
  loop.RunUntil([&] { return loop.OpenConnections() == 0; }, kCloseGrace);
  return exitCode;
}

// --about: the About box alone, until the user closes it (or a signal comes).
int About() {
  smtp::os::AsioPlatform platform;
  auto& loop = platform.Loop();
  Signals signals(loop);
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
  signals.onFirst = [&] {
    smtp::SMTPAboutForm::Unload();
    loop.Stop();
  };
  while (smtp::SMTPAboutForm::Loaded() && loop.RunOne()) {
  }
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
    return parsed.options->About ? About() : Serve(*parsed.options);
  } catch (const std::exception& e) {
    std::cerr << "smtpserver: " << e.what() << std::endl;
    return 1;
  }
}
