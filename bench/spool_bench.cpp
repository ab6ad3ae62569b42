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
  const std::vector<std::string> recipients = {"<b@example.org>"};

  for (auto _ : state) {
    bool done = false;
    std::string path;
    store.SaveMailFilesInBackground(
        "<a@example.org>", recipients, body,
        [&](const std::vector<std::string>& paths, std::exception_ptr failure) {
          done = true;
          if (!failure) path = paths.front();
        });
    if (!platform.Loop().RunUntil([&] { return done; }, std::chrono::seconds(30)) || path.empty()) {
      state.SkipWithError("the message was not stored");
      return;
    }
    state.PauseTiming();
    ::unlink(path.c_str());  // keep the directory small and the disk from filling
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Real time: the cost is waiting for the disk, not the CPU.
BENCHMARK(BM_SaveMailFile)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
