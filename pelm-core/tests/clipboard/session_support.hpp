// A fake clipboard platform whose completions the test releases, shared by
// the clipboard and file clipboard session tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelm-core/src/clipboard/platform/platform.hpp"

namespace pelm_core::clipboard::testing {

struct FakePlatformState {
  bool available = true;
  bool extended = true;
  int starts = 0;
  int stops = 0;
  bool running = false;
  platform::EventSink sink;
  std::vector<platform::SnapshotRequest> snapshot_requests;
  std::vector<platform::SnapshotCompletion> snapshot_completions;
  std::vector<platform::NativeFormat> applied;
  std::vector<platform::ApplyContext> contexts;
  std::vector<platform::ApplyCompletion> apply_completions;
  std::vector<std::vector<std::string>> file_paths;
  std::vector<platform::FileLease> file_leases;
  std::vector<platform::ApplyCompletion> file_completions;
};

class FakePlatform : public platform::ClipboardPlatform {
 public:
  explicit FakePlatform(std::shared_ptr<FakePlatformState> state) : s_(std::move(state)) {}
  bool is_available() const override { return s_->available; }
  bool is_extended() const override { return s_->extended; }
  void start(platform::EventSink sink) override {
    ++s_->starts;
    if (s_->running) return;
    s_->running = true;
    s_->sink = std::move(sink);
  }
  void stop() override {
    ++s_->stops;
    s_->running = false;
  }
  void request_snapshot(platform::SnapshotRequest request,
                        platform::SnapshotCompletion completion) override {
    s_->snapshot_requests.push_back(std::move(request));
    s_->snapshot_completions.push_back(std::move(completion));
  }
  void apply(platform::NativeFormat format, platform::ApplyContext context,
             platform::ApplyCompletion completion) override {
    s_->applied.push_back(std::move(format));
    s_->contexts.push_back(context);
    s_->apply_completions.push_back(std::move(completion));
  }
  void apply_files(std::vector<std::string> paths, platform::FileLease lease,
                   platform::ApplyCompletion completion) override {
    s_->file_paths.push_back(std::move(paths));
    s_->file_leases.push_back(std::move(lease));
    s_->file_completions.push_back(std::move(completion));
  }

 private:
  std::shared_ptr<FakePlatformState> s_;
};

}  // namespace pelm_core::clipboard::testing
