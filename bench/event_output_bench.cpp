// The smtpserver program's event output: how fast a message becomes its JSON line (each byte as
// the code point of the same value, escaped) and how fast the text lines escape a client's text,
// per byte of the message, into an output that discards what it gets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>

#include "SMTPServer/types/Variant.h"
#include "host/EventOutput.h"
#include "host/EventPrinter.h"
#include "testkit/DiscardingBuffer.h"

namespace {

enum Kind : int64_t { Text, Control, High, Random };

std::string Bytes(Kind kind, size_t size) {
  std::string bytes;
  bytes.reserve(size);
  std::mt19937 random(7);
  const std::string line = "The quick brown fox jumps over the lazy dog, \"twice\" \\ once.\r\n";
  while (bytes.size() < size) {
    const size_t i = bytes.size();
    switch (kind) {
      case Text:
        bytes.push_back(line[i % line.size()]);
        break;
      case Control:  // no byte of it passes unescaped, most become six
        bytes.push_back(static_cast<char>(i % 0x20));
        break;
      case High:  // every byte becomes two
        bytes.push_back(static_cast<char>(0x80 + i % 0x80));
        break;
      case Random:
        bytes.push_back(static_cast<char>(random()));
        break;
    }
  }
  return bytes;
}

const char* Label(Kind kind) {
  switch (kind) {
    case Text:
      return "text";
    case Control:
      return "control bytes";
    case High:
      return "bytes above 127";
    case Random:
      return "random bytes";
  }
  return "";
}

// A NewMailData line in JSON; bytes per second of the message, the line's size per message byte.
void BM_JsonNewMailData(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  std::string body = Bytes(kind, static_cast<size_t>(state.range(1)));
  smtp::testkit::DiscardingBuffer sink;
  std::ostream out(&sink);
  smtp::host::EventOutput output(out, out);
  smtp::host::EventPrinter printer(output, smtp::host::EventFormat::Json, [] { return 25; });
  smtp::Variant from(std::string("FROM:<ann@example.org>"));
  smtp::Variant to(std::string("TO:<bob@example.org>"));
  for (auto _ : state) printer.NewMailData(from, to, body);
  state.SetLabel(Label(kind));
  state.SetBytesProcessed(state.iterations() * state.range(1));
  state.counters["line/byte"] =
      static_cast<double>(sink.written) / static_cast<double>(state.iterations() * state.range(1));
}
BENCHMARK(BM_JsonNewMailData)
    ->ArgsProduct({{Text, Control, High, Random}, {4 << 20}})
    ->Args({Control, 64 << 20})
    ->Unit(benchmark::kMillisecond);

// The text lines' escaping of a client's text.
void BM_EscapeForTerminal(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const std::string bytes = Bytes(kind, static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(smtp::host::EscapeForTerminal(bytes));
  state.SetLabel(Label(kind));
  state.SetBytesProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_EscapeForTerminal)
    ->ArgsProduct({{Text, Random}, {1 << 20}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
