// Messages per second into the spool on this machine's disk: each one written, flushed, put in
// place under its spool name and its directory flushed, as a delivery does it.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "SMTPServer/control/EventConnection.h"
#include "SMTPServer/spool/SpoolStore.h"
#include "os/PosixFileSystem.h"
#include "testkit/FakePlatform.h"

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
  smtp::os::PosixFileSystem files;
  smtp::testkit::FakePlatform platform;
  platform.SetFiles(&files);
  smtp::EventConnection events;
  smtp::SpoolStore store(platform, dir.path, events);
  const std::string body(static_cast<size_t>(state.range(0)), 'x');

  for (auto _ : state) {
    const std::string path = store.SaveMailFile("<a@example.org>", "<b@example.org>", body);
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
