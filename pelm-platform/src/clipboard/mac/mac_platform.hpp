// The clipboard platform over the desktop pasteboard: every pasteboard access
// runs on one worker thread "pelm-clipboard-mac" with a first-in-first-out
// job queue; between jobs the worker polls the change count and reports
// changes to the event sink. On Linux the pasteboard is the X server's
// CLIPBOARD selection (linux-host/desktop). The files of a file write are
// kept by the pasteboard itself for as long as it shows them, so they
// outlive this platform and its session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "linux-host/desktop/pasteboard.hpp"
#include "pelm-core/src/clipboard/platform/platform.hpp"

namespace pelm_platform::clipboard::mac {

namespace cp = pelm_core::clipboard::platform;

// Owned by the worker thread.
struct WorkerState {
  linux_host::pasteboard::Pasteboard& board;
  // The change count right after the agent's last own write.
  std::optional<std::uint64_t> own_write_count;
};

struct Job {
  std::function<void(WorkerState&)> run;
  // Completes the job without running it (the worker has stopped).
  std::function<void()> refuse;
};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::shared_ptr<const cp::EventSink> sink;
  bool stop = false;
  bool running = false;
};

struct MacPlatformOptions {
  // How long the worker waits for a job before it looks at the change count.
  std::chrono::milliseconds poll_interval{250};
};

class MacPlatform final : public cp::ClipboardPlatform {
 public:
  explicit MacPlatform(std::shared_ptr<linux_host::pasteboard::Pasteboard> board,
                       MacPlatformOptions options = {});
  ~MacPlatform() override;
  MacPlatform(const MacPlatform&) = delete;
  MacPlatform& operator=(const MacPlatform&) = delete;

  bool is_available() const override { return board_->available(); }
  bool is_extended() const override { return true; }
  void start(cp::EventSink sink) override;
  void stop() override;
  void request_snapshot(cp::SnapshotRequest request, cp::SnapshotCompletion completion) override;
  void apply(cp::NativeFormat format, cp::ApplyContext context,
             cp::ApplyCompletion completion) override;
  void apply_files(std::vector<std::string> paths, cp::FileLease lease,
                   cp::ApplyCompletion completion) override;

 private:
  void submit(Job job);
  void worker_loop(std::uint64_t last_seen);

  std::shared_ptr<linux_host::pasteboard::Pasteboard> board_;
  MacPlatformOptions options_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread worker_;
};

// The jobs themselves, callable on any thread that owns a WorkerState (the
// worker, or a test).
void run_snapshot(WorkerState& state, const cp::SnapshotRequest& request,
                  const cp::SnapshotCompletion& completion);
void run_apply(WorkerState& state, const cp::NativeFormat& format, const cp::ApplyContext& context,
               const cp::ApplyCompletion& completion);
void run_apply_files(WorkerState& state, const std::vector<std::string>& paths, cp::FileLease lease,
                     const cp::ApplyCompletion& completion);

}  // namespace pelm_platform::clipboard::mac

namespace pelm_platform::clipboard {

// A new platform over the process's general pasteboard, not yet started.
std::unique_ptr<pelm_core::clipboard::platform::ClipboardPlatform> create_platform();

}  // namespace pelm_platform::clipboard
