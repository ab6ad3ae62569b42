// Cost of the data phase per byte: messages of 1 MiB and 50 MiB, in one arrival or in 512-byte
// arrivals, through the whole component on the fake platform; and the cost of a 1 KiB message.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/BenchServer.h"

namespace {

// Lines of 78 characters and CR LF, as mail text usually comes.
std::string MessageText(size_t size) {
  std::string line(78, 'x');
  line += "\r\n";
  std::string text;
  text.reserve(size + line.size());
  while (text.size() < size) text += line;
  text.resize(size - 2);
  text += "\r\n";
  return text;
}

void DataPhase(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t piece = static_cast<size_t>(state.range(1));  // 0: one arrival
  bench::BenchServer bench;
  auto& [platform, server, host, client] = bench;
  bench.Say("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n");
  const std::string text = MessageText(size);
  auto message = [&] {
    client.Send("DATA\r\n");
    platform.RunUntilIdle();
    if (piece == 0) {
      client.Send(text);
      platform.RunUntilIdle();
    } else {
      for (size_t at = 0; at < text.size(); at += piece) {
        client.Send(std::string_view(text).substr(at, piece));
        platform.RunUntilIdle();
      }
    }
    client.Send(".\r\n");
    platform.RunUntilIdle();
    client.Read();
  };
  // One message untimed first: a 50 MiB one would otherwise add the first touch of its buffers'
  // pages to the few iterations that are timed.
  message();
  for (auto _ : state) message();
  if (host.messages != static_cast<size_t>(state.iterations()) + 1) state.SkipWithError("lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(size) / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(DataPhase)
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 512})
    ->Args({50 << 20, 0})
    ->Args({50 << 20, 512})
    ->ArgNames({"bytes", "piece"})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(DataPhase)->Args({1024, 0})->ArgNames({"bytes", "piece"})->Unit(benchmark::kMicrosecond);

}  // namespace
