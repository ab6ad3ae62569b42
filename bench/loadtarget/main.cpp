// loadtarget - the component on the real platform with a host that only counts what it hears:
// what bench/compare measures when the host program is not built, and what to profile.
#include <CLI/CLI.hpp>
#include <asio/signal_set.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "SMTPServer/control/SMTPServer.h"
#include "os/AsioContext.h"

namespace {

// Runs the SMTP server as a process of its own, with a host that does nothing but count. main
// turns the options into server properties, starts listening and stays in the platform's loop
// until a signal stops it, then prints the totals. Messages handed over in memory add to both
// counters; those handed over as files add to the message count alone.
struct CountingHost : smtp::SMTPServerEvents {
  void NewMailData(smtp::Variant&, smtp::Variant&, std::string& MsgBody) override {
    ++messages;
    bytes += MsgBody.size();
  }
  void NewMailFile(std::string&) override { ++messages; }
  size_t messages = 0;
  size_t bytes = 0;
};

// A host that takes each message as a stream, in place of its body (StreamUse::Instead): it
// counts the bytes and holds none.
struct CountingStream : smtp::MessageStream {
  struct Taker : smtp::MessageTaker {
    explicit Taker(size_t& total) : bytes(total) {}
    smtp::MessageVerdict Piece(std::string_view text) override {
      bytes += text.size();
      return smtp::MessageVerdict::Accept();
    }
    size_t& bytes;
  };
  std::unique_ptr<smtp::MessageTaker> Begin(const smtp::Envelope&) override {
    return std::make_unique<Taker>(bytes);
  }
  size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 2525;
  std::string localIP = "127.0.0.1";
  int maxConnection = 31;
  int timeout = 30;
  bool saveMessage = false;
  bool stream = false;
  bool recipientHandler = false;
  std::string incommingPath;
  CLI::App app{"The SMTP server with a host that counts deliveries (for benchmarks)"};
  app.add_option("--port", port)->check(CLI::Range(0, 32767));
  app.add_option("--local-ip", localIP);
  app.add_option("--max-connection", maxConnection)->check(CLI::Range(0, 31));
  app.add_option("--timeout", timeout)->check(CLI::Range(0, 32));
  app.add_flag("--save-message", saveMessage, "spool files instead of NewMailData");
  app.add_option("--incomming-path", incommingPath, "spool directory, ending with /");
  app.add_flag("--stream", stream, "take each message as a stream instead of whole");
  app.add_flag("--recipient-handler", recipientHandler,
               "a stage sink whose Recipient handler accepts at once");
  CLI11_PARSE(app, argc, argv);

  smtp::os::AsioPlatform platform;
  smtp::SMTPServer server(platform);
  CountingHost host;
  server.Advise(host);
  CountingStream counting;
  if (stream) server.AdviseStream(counting, smtp::StreamUse::Instead);
  smtp::StageEvents stages;
  stages.Recipient = [](const smtp::RecipientRequest&, smtp::StageDecision d) { d.Accept(); };
  if (recipientHandler) server.AdviseStages(stages);
  server.ServerPort(static_cast<int16_t>(port));
  server.LocalIP(localIP);
  server.MaxConnection(static_cast<int16_t>(maxConnection));
  server.Timeout(static_cast<int16_t>(timeout));
  if (saveMessage) {
    server.IncommingPath(incommingPath);
    server.SaveMessage(smtp::True);
  }
  server.ServerListen();
  asio::signal_set stop(smtp::os::AsioContext(platform), SIGTERM, SIGINT);
  stop.async_wait([&](const asio::error_code&, int) { platform.Loop().Stop(); });
  platform.Loop().Run();
  if (stream) server.UnadviseStream(counting);
  std::printf("%zu messages, %zu bytes\n", host.messages, host.bytes + counting.bytes);
}
