// Cost of the component's own work per message of 1 KiB, many messages on one connection, on
// the fake platform: time and heap allocations per message (the platform's share included).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>

#include "bench/BenchServer.h"

namespace {
size_t allocations = 0;
}  // namespace

// Counts every allocation of the process; the pair below hands them to malloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

std::string Message() {
  std::string text = "Subject: load\r\n\r\n";
  while (text.size() < 1024) text += std::string(78, 'x') + "\r\n";
  return text + ".\r\n";
}

// One command or the text per arrival, as a client that waits for each reply sends them.
void Messages(benchmark::State& state, bench::BenchServer& bench) {
  auto& [platform, server, host, client] = bench;
  bench.Say("HELO bench\r\n");
  client.Read();
  const std::string text = Message();
  const size_t before = allocations;
  for (auto _ : state) {
    for (std::string_view line : {std::string_view("MAIL FROM:<loadgen@sender.example>\r\n"),
                                  std::string_view("RCPT TO:<sink@receiver.example>\r\n"),
                                  std::string_view("DATA\r\n"), std::string_view(text)}) {
      client.Send(line);
      platform.RunUntilIdle();
    }
    client.Read();
  }
  if (host.messages != static_cast<size_t>(state.iterations())) state.SkipWithError("lost");
  state.counters["allocs_per_msg"] =
      static_cast<double>(allocations - before) / static_cast<double>(state.iterations());
}

// SESSION_BENCH_ITERATIONS fixes the count, so that two runs under callgrind give the
// instructions per message by their difference.
void Counted(benchmark::internal::Benchmark* b) {
  if (const char* n = std::getenv("SESSION_BENCH_ITERATIONS")) b->Iterations(std::atoll(n));
}

void SessionMessage(benchmark::State& state) {
  bench::BenchServer bench;
  Messages(state, bench);
}
BENCHMARK(SessionMessage)->Apply(Counted);

// The same with a stage sink whose Recipient handler accepts at once: what asking the host at
// RCPT costs (goal: within 5 % of none).
void SessionMessageRecipientHandler(benchmark::State& state) {
  smtp::StageEvents stages;
  stages.Recipient = [](const smtp::RecipientRequest&, smtp::StageDecision d) { d.Accept(); };
  bench::BenchServer bench;
  bench.server.AdviseStages(stages);
  Messages(state, bench);
}
BENCHMARK(SessionMessageRecipientHandler)->Apply(Counted);

}  // namespace
