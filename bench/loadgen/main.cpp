// loadgen - drives an SMTP server on loopback with many client threads and reports messages per
// second, reply latency percentiles and, for a given server pid, its CPU time and peak RSS.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loadgen/ClientTls.h"
#include "bench/loadgen/ProcessStats.h"
#include "bench/loadgen/SmtpClient.h"

namespace loadgen {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int sessions = 16;
  long messages = 20000;
  size_t size = 1024;
  bool keepConnection = false;  // many messages per connection (else one connection per message)
  bool pipeline = false;        // MAIL, RCPT, DATA and the text in one write
  bool ehlo = false;            // greet with EHLO and declare BODY and SIZE at MAIL
  int recipients = 1;           // RCPT lines per message: the server delivers that many copies
  size_t bdat = 0;              // the message in BDAT chunks of this many bytes (0: DATA)
  std::string tls;              // "implicit" (TLS before the greeting), "starttls", or empty
  TlsSettings tlsSettings;
  pid_t serverPid = 0;
  bool json = false;
};

// Header lines and 78-character lines up to `size` bytes, ending in CR LF, then the end marker.
std::string MessageText(size_t size) {
  std::string text = "From: <loadgen@127.0.0.1>\r\nTo: <sink@127.0.0.1>\r\nSubject: load\r\n\r\n";
  const std::string line = std::string(78, 'x') + "\r\n";
  while (text.size() < size) text += line;
  // Cuts the overshoot and leaves room for the closing CR LF. For 1024, the text grows to 1026
  // bytes, is cut to 1022 and ends at 1024, before the three bytes of the end marker. The max
  // keeps the subtraction from wrapping below 2.
  text.resize(std::max<size_t>(size, 2) - 2);
  return text + "\r\n.\r\n";
}

class Run {
 public:
  explicit Run(const Options& options)
      : options_(options),
        text_(MessageText(options.size)),
        rcpts_(RcptLines(options.recipients)),
        mail_(MailLine(options, text_.size())),
        envelope_(mail_ + rcpts_ + (options.bdat ? "" : "DATA\r\n")),
        chunks_(Chunks(text_, options.bdat)),
        tls_(options.tls.empty() ? nullptr : std::make_unique<ClientTls>(options.tlsSettings)) {}

  // Returns once every session has ended, which makes the unlocked getters below usable.
  void Start() {
    std::vector<std::thread> threads;
    for (int i = 0; i < options_.sessions; ++i) threads.emplace_back([this] { Session(); });
    for (auto& t : threads) t.join();
  }

  long Sent() const { return sent_.load(); }
  long Failures() const { return failures_.load(); }
  std::vector<uint32_t>& Micros() { return micros_; }
  const std::string& FirstError() const { return firstError_; }
  const std::string& TlsAgreed() const { return tlsAgreed_; }

 private:
  static std::string MailLine(const Options& options, size_t size) {
    if (!options.ehlo) return "MAIL FROM:<loadgen@127.0.0.1>\r\n";
    return "MAIL FROM:<loadgen@127.0.0.1> BODY=8BITMIME SIZE=" + std::to_string(size) + "\r\n";
  }

  // The message DATA would deliver, with its last line end, as BDAT chunks (the last with LAST).
  static std::vector<std::string> Chunks(const std::string& text, size_t chunk) {
    std::vector<std::string> chunks;
    if (chunk == 0) return chunks;
    const std::string_view message = std::string_view(text).substr(0, text.size() - 3);
    for (size_t at = 0; at == 0 || at < message.size(); at += chunk) {
      const std::string_view piece = message.substr(at, chunk);
      const bool last = at + chunk >= message.size();
      chunks.push_back("BDAT " + std::to_string(piece.size()) + (last ? " LAST" : "") + "\r\n" +
                       std::string(piece));
    }
    return chunks;
  }

  static std::string RcptLines(int recipients) {
    // One recipient gets the plain name sink; three get sink1, sink2 and sink3. Each line must end
    // in LF, because Message splits the block there.
    if (recipients == 1) return "RCPT TO:<sink@127.0.0.1>\r\n";
    std::string lines;
    for (int k = 1; k <= recipients; ++k) {
      lines += "RCPT TO:<sink" + std::to_string(k) + "@127.0.0.1>\r\n";
    }
    return lines;
  }

  // Claims one message from the shared count; false once all are claimed.
  bool Claim() { return claimed_.fetch_add(1) < options_.messages; }

  void Session() {
    Latencies latencies;
    // Reserved up front so that the vector seldom reallocates while replies are being timed. It is
    // no limit: with 20000 messages and 16 sessions it makes room for 7506 entries.
    latencies.micros.reserve(static_cast<size_t>(options_.messages / options_.sessions + 1) * 6);
    try {
      if (options_.keepConnection) {
        Connection(latencies, options_.messages);
      } else {
        // A new connection for each message, until Connection finds nothing left to claim.
        while (Connection(latencies, 1)) {
        }
      }
    } catch (const std::exception& e) {
      // An exception leaving a thread function would terminate the process. A failure ends this
      // session only; the others go on claiming messages, but the one it had claimed is not handed
      // out again.
      ++failures_;
      std::lock_guard lock(mutex_);
      if (firstError_.empty()) firstError_ = e.what();
    }
    std::lock_guard lock(mutex_);
    // Reached after a failure too, so the replies timed before it still count. The lock taken in
    // the handler is already released here.
    micros_.insert(micros_.end(), latencies.micros.begin(), latencies.micros.end());
  }

  // One connection carrying up to `limit` messages; false when there was none left to send.
  bool Connection(Latencies& latencies, long limit) {
    if (!Claim()) return false;
    SmtpClient client(options_.host, options_.port);
    if (options_.tls == "implicit") client.StartTls(*tls_);
    Exchange(client, latencies, {}, '2');
    if (options_.tls == "starttls") {
      // As mail clients do it: EHLO, STARTTLS, the handshake, then EHLO again.
      Exchange(client, latencies, "EHLO loadgen\r\n", '2');
      Exchange(client, latencies, "STARTTLS\r\n", '2');
      client.StartTls(*tls_);
    }
    if (tls_) NoteTls(client);
    const bool ehlo = options_.ehlo || options_.bdat || options_.tls == "starttls";
    Exchange(client, latencies, ehlo ? "EHLO loadgen\r\n" : "HELO loadgen\r\n", '2');
    long n = 0;
    do {
      Message(client, latencies);
      ++sent_;
    } while (++n < limit && Claim());
    Exchange(client, latencies, "QUIT\r\n", '2');
    client.AwaitClose();
    return true;
  }

  void Message(SmtpClient& client, Latencies& latencies) {
    if (options_.pipeline) {
      const auto since = Clock::now();
      client.Send(envelope_);
      for (const std::string& chunk : chunks_) client.Send(chunk);
      if (chunks_.empty()) client.Send(text_);
      std::string expected = "2" + std::string(static_cast<size_t>(options_.recipients), '2') +
                             (chunks_.empty() ? "32" : std::string(chunks_.size(), '2'));
      for (char code : expected) {
        client.ReadReply(code);
        latencies.Add(since);
      }
      return;
    }
    Exchange(client, latencies, mail_, '2');
    for (std::string_view rest = rcpts_; !rest.empty();) {
      const size_t end = rest.find('\n') + 1;
      Exchange(client, latencies, rest.substr(0, end), '2');
      rest.remove_prefix(end);
    }
    for (const std::string& chunk : chunks_) Exchange(client, latencies, chunk, '2');
    if (!chunks_.empty()) return;
    Exchange(client, latencies, "DATA\r\n", '3');
    Exchange(client, latencies, text_, '2');
  }

  // What the first handshake agreed; every session asks for the same.
  void NoteTls(const SmtpClient& client) {
    std::lock_guard lock(mutex_);
    if (tlsAgreed_.empty()) tlsAgreed_ = client.TlsAgreed();
  }

  static void Exchange(SmtpClient& client, Latencies& latencies, std::string_view text,
                       char expected) {
    const auto since = Clock::now();
    if (!text.empty()) client.Send(text);
    client.ReadReply(expected);
    latencies.Add(since);
  }

  const Options& options_;
  const std::string text_;
  const std::string rcpts_;
  const std::string mail_;
  const std::string envelope_;
  const std::vector<std::string> chunks_;
  const std::unique_ptr<ClientTls> tls_;
  // Runs past the number of messages, as each session's last, refused claim also adds one. Sent
  // messages are therefore counted apart.
  std::atomic<long> claimed_{0};
  std::atomic<long> sent_{0};
  std::atomic<long> failures_{0};
  std::mutex mutex_;
  std::vector<uint32_t> micros_;
  std::string firstError_;
  std::string tlsAgreed_;
};

uint32_t Percentile(std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  // The fraction is dropped, with no interpolation: for 10 samples and p = 0.99, 8.91 becomes
  // index 8, the second highest value. The input must already be sorted.
  const auto at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

void Report(const Options& options, Run& run, double seconds, const ProcessStats& before,
            const ProcessStats& after) {
  auto& micros = run.Micros();
  std::sort(micros.begin(), micros.end());
  const double rate = static_cast<double>(run.Sent()) / seconds;
  // The difference leaves out CPU time the server used before the run. The peak size cannot be
  // split that way and covers the server's whole life.
  const double cpu = after.cpuSeconds - before.cpuSeconds;
  const double cpuPerMessage = run.Sent() > 0 ? cpu / static_cast<double>(run.Sent()) * 1e6 : 0;
  // Each message is one copy per recipient to the server: what one delivered copy costs.
  const long copies = run.Sent() * options.recipients;
  const double cpuPerCopy = copies > 0 ? cpu / static_cast<double>(copies) * 1e6 : 0;
  // Counts each message once, whatever its recipients: 10000 messages a second of 1024 bytes are
  // 10.2 MB/s.
  const double mbps = rate * static_cast<double>(options.size) / 1e6;
  if (options.json) {
    std::printf(
        "{\"messages\": %ld, \"failures\": %ld, \"seconds\": %.4f, \"rate\": %.1f, "
        "\"mb_per_s\": %.1f, \"p50_us\": %u, \"p99_us\": %u, \"server_cpu_s\": %.3f, "
        "\"cpu_us_per_msg\": %.1f, \"recipients\": %d, \"copies\": %ld, "
        "\"cpu_us_per_copy\": %.2f, \"peak_rss_kib\": %llu, \"tls\": \"%s\"}\n",
        run.Sent(), run.Failures(), seconds, rate, mbps, Percentile(micros, 0.5),
        Percentile(micros, 0.99), cpu, cpuPerMessage, options.recipients, copies, cpuPerCopy,
        static_cast<unsigned long long>(after.peakRssKiB), run.TlsAgreed().c_str());
  } else {
    std::printf("%ld messages in %.3f s: %.0f msg/s (%.1f MB/s); reply p50 %u us, p99 %u us\n",
                run.Sent(), seconds, rate, mbps, Percentile(micros, 0.5), Percentile(micros, 0.99));
    if (options.serverPid > 0) {
      std::printf("server: %.3f s CPU (%.1f us/msg), peak RSS %llu KiB\n", cpu, cpuPerMessage,
                  static_cast<unsigned long long>(after.peakRssKiB));
      if (options.recipients > 1) {
        std::printf("%d recipients a message: %ld copies, %.2f us CPU per copy\n",
                    options.recipients, copies, cpuPerCopy);
      }
    }
    if (!run.TlsAgreed().empty()) std::printf("TLS: %s\n", run.TlsAgreed().c_str());
    if (run.Failures() > 0) std::printf("%ld sessions failed\n", run.Failures());
  }
  // Goes to stderr, so that stdout holds nothing but the JSON object when that is asked for.
  if (!run.FirstError().empty()) std::fprintf(stderr, "loadgen: %s\n", run.FirstError().c_str());
}

}  // namespace loadgen

int main(int argc, char** argv) {
  loadgen::Options options;
  CLI::App app{"SMTP load generator: many client threads against a server on loopback"};
  app.add_option("--host", options.host, "server address (IPv4)");
  app.add_option("--port", options.port, "server port")->required();
  app.add_option("-s,--sessions", options.sessions, "client threads, one session each")
      ->check(CLI::Range(1, 4096));
  app.add_option("-m,--messages", options.messages, "messages in all")->check(CLI::PositiveNumber);
  app.add_option("-l,--size", options.size, "message size in bytes")->check(CLI::Range(2, 1 << 30));
  app.add_flag("-d,--keep-connection", options.keepConnection,
               "send all of a session's messages on one connection");
  app.add_flag("-p,--pipeline", options.pipeline, "send MAIL, RCPT, DATA and the text in one go");
  app.add_flag("-e,--ehlo", options.ehlo,
               "greet with EHLO (the multi-line reply) and give BODY=8BITMIME and SIZE at MAIL");
  app.add_option("-r,--recipients", options.recipients, "RCPT lines per message")
      ->check(CLI::Range(1, 100));
  app.add_option("--bdat", options.bdat,
                 "send each message in BDAT chunks of this many bytes (implies --ehlo)")
      ->check(CLI::Range(size_t{1}, size_t{1} << 30));
  app.add_option("--tls", options.tls,
                 "implicit: TLS from the start; starttls: EHLO, STARTTLS, then EHLO again")
      ->check(CLI::IsMember({"implicit", "starttls"}));
  app.add_option("--tls-ca", options.tlsSettings.caFile,
                 "CA file the server's certificate must chain to (and name 127.0.0.1 or --host)")
      ->check(CLI::ExistingFile);
  app.add_option("--tls-version", options.tlsSettings.version,
                 "the one TLS version offered: 12 or 13 (default 13)")
      ->check(CLI::IsMember({12, 13}));
  app.add_option("--tls-cipher", options.tlsSettings.cipher,
                 "the one cipher (TLS 1.2) or ciphersuite (TLS 1.3) offered (default: OpenSSL's)");
  app.add_option("--server-pid", options.serverPid, "pid whose CPU time and peak RSS to report");
  app.add_flag("--json", options.json, "print one JSON object");
  CLI11_PARSE(app, argc, argv);

  try {
    loadgen::Run run(options);
    const auto before = loadgen::ReadProcessStats(options.serverPid);
    const auto start = loadgen::Clock::now();
    run.Start();
    const double seconds = std::chrono::duration<double>(loadgen::Clock::now() - start).count();
    const auto after = loadgen::ReadProcessStats(options.serverPid);
    loadgen::Report(options, run, seconds, before, after);
    return run.Failures() > 0 || run.Sent() < options.messages ? 1 : 0;
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "loadgen: %s\n", e.what());
    return 1;
  }
}
