// Messages per second into the spool on this machine's disk, by the path a delivery takes: each one
// written, flushed on a flush thread, put in place under its spool name and its directory
// flushed, the loop waiting meanwhile.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "SMTPServer/spool/SpoolStore.h"
#include "SMTPServer/types/EventConnection.h"
#include "os/AsioLoop.h"
#include "os/AsioPlatform.h"

namespace {

// A directory under the system's temporary directory, removed afterwards.
struct SpoolDirectory {
  SpoolDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "smtpserver-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern + "/";
  }
  ~SpoolDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

void BM_SaveMailFile(benchmark::State& state) {
  SpoolDirectory dir;
  if (dir.path.empty()) {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  // The real platform: the flushes run on its flush threads while the loop waits, as in a
  // delivery.
  smtp::os::AsioPlatform platform;
  smtp::EventConnection events;
  smtp::SpoolStore store(platform, dir.path, events);
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  // Several recipients are several files, named in a journal until all are in place.
  std::vector<std::string> recipients;
  for (int64_t k = 0; k < state.range(1); ++k)
    recipients.push_back("<b" + std::to_string(k) + "@example.org>");

  for (auto _ : state) {
    bool done = false;
    std::vector<std::string> stored;
    store.SaveMailFilesInBackground(
        "<a@example.org>", recipients, body,
        [&](const std::vector<std::string>& paths, std::exception_ptr failure) {
          done = true;
          if (!failure) stored = paths;
        });
    if (!platform.Loop().RunUntil([&] { return done; }, std::chrono::seconds(30)) ||
        stored.empty()) {
      state.SkipWithError("the message was not stored");
      return;
    }
    state.PauseTiming();
    for (const auto& path : stored) ::unlink(path.c_str());  // keep the disk from filling
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Real time: the cost is waiting for the disk, not the CPU.
BENCHMARK(BM_SaveMailFile)
    ->Args({1 << 10, 1})
    ->Args({1 << 20, 1})
    ->Args({1 << 10, 5})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
