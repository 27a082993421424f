#include "pelm-platform/src/clipboard/mac/mac_platform.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "pelm-base/src/text/utf8.hpp"
#include "pelm-core/src/clipboard/protocol/protocol.hpp"
#include "pelm-platform/src/clipboard/mac/image_convert.hpp"

namespace pelm_platform::clipboard::mac {

namespace pb = linux_host::pasteboard;
using cp::PlatformOutcome;

namespace {

constexpr std::string_view kStopped = "clipboard worker is stopped";

bool listed(const cp::SnapshotRequest& r, std::string_view mime) {
  return std::find(r.formats.begin(), r.formats.end(), mime) != r.formats.end();
}

std::string_view as_text(const pb::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A string type as the pasteboard hands out strings: only well-formed text.
std::optional<pb::Bytes> read_string(pb::Pasteboard& board, std::string_view type,
                                     std::uint64_t limit) {
  const auto length = board.length_for_type(type);
  if (!length || *length > limit) return std::nullopt;
  auto data = board.data_for_type(type);
  if (!data || !pelm_base::text::is_valid_utf8(as_text(*data))) return std::nullopt;
  return data;
}

std::optional<pb::Bytes> read_data(pb::Pasteboard& board, std::string_view type,
                                   std::uint64_t limit) {
  const auto length = board.length_for_type(type);
  if (!length || *length > limit) return std::nullopt;
  return board.data_for_type(type);
}

std::optional<cp::NativeFile> file_of_url(const std::string& url) {
  auto path = pb::path_for_file_url(url);
  if (!path || path->empty()) return std::nullopt;
  std::string_view trimmed = *path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string_view name = trimmed.substr(trimmed.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The link itself is described, never what it points at: the snapshot
  // refuses links.
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return std::nullopt;
  cp::NativeFile file;
  file.name = std::string(name);
  file.path = std::string(trimmed);
  file.is_directory = S_ISDIR(st.st_mode);
  file.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return file;
}

}  // namespace

void run_snapshot(WorkerState& state, const cp::SnapshotRequest& r,
                  const cp::SnapshotCompletion& completion) {
  pb::Pasteboard& board = state.board;
  const std::uint64_t count = board.change_count();
  std::vector<cp::NativeFormat> formats;
  using pelm_core::clipboard::protocol::kMimeHtml;
  using pelm_core::clipboard::protocol::kMimePng;
  using pelm_core::clipboard::protocol::kMimeRtf;
  using pelm_core::clipboard::protocol::kMimeText;
  auto take = [&](std::string_view mime, std::optional<pb::Bytes> data) {
    if (data) formats.push_back({std::string(mime), std::move(*data)});
  };
  if (listed(r, kMimeText)) take(kMimeText, read_string(board, pb::kTypeString, r.max_text_bytes));
  if (listed(r, kMimeHtml)) take(kMimeHtml, read_string(board, pb::kTypeHtml, r.max_text_bytes));
  if (listed(r, kMimeRtf)) take(kMimeRtf, read_data(board, pb::kTypeRtf, r.max_text_bytes));
  if (listed(r, kMimePng)) {
    if (board.length_for_type(pb::kTypePng)) {
      take(kMimePng, read_data(board, pb::kTypePng, r.max_image_bytes));
    } else if (auto tiff = board.data_for_type(pb::kTypeTiff)) {
      auto png = tiff_to_png(*tiff);
      if (png && png->size() <= r.max_image_bytes) take(kMimePng, std::move(*png));
    }
  }
  std::vector<cp::NativeFile> files;
  if (r.include_files) {
    for (const std::string& url : board.file_urls(1024))
      if (auto f = file_of_url(url)) files.push_back(std::move(*f));
  }
  if (formats.size() > r.max_formats) formats.resize(r.max_formats);
  if (formats.empty() && files.empty()) {
    completion(PlatformOutcome::failure(5, "macOS pasteboard has no allowed formats"), {}, {},
               count);
    return;
  }
  completion(PlatformOutcome::success(), std::move(formats), std::move(files), count);
}

void run_apply(WorkerState& state, const cp::NativeFormat& format, const cp::ApplyContext& context,
               const cp::ApplyCompletion& completion) {
  using namespace pelm_core::clipboard::protocol;
  pb::Item item;
  const bool text = format.mime == kMimeText || format.mime == kMimeHtml;
  if (text) {
    if (!pelm_base::text::is_valid_utf8(as_text(format.data))) {
      completion(PlatformOutcome::failure(9, "macOS pasteboard item could not be prepared"));
      return;
    }
    item.set(format.mime == kMimeText ? pb::kTypeString : pb::kTypeHtml, format.data);
  } else if (format.mime == kMimeRtf) {
    item.set(pb::kTypeRtf, format.data);
  } else if (format.mime == kMimePng) {
    item.set(pb::kTypePng, format.data);
  } else {
    completion(PlatformOutcome::failure(5, "clipboard format is not supported by macOS"));
    return;
  }
  item.set(cp::kOwnerType, cp::encode_owner_record(context));
  state.board.clear_contents();
  std::vector<pb::Item> items;
  items.push_back(std::move(item));
  if (!state.board.write_items(std::move(items))) {
    completion(PlatformOutcome::failure(9, "macOS pasteboard write failed"));
    return;
  }
  state.own_write_count = state.board.change_count();
  completion(PlatformOutcome::success());
}

void run_apply_files(WorkerState& state, const std::vector<std::string>& paths, cp::FileLease lease,
                     const cp::ApplyCompletion& completion) {
  if (paths.empty() || paths.size() > 32 || !lease) {
    completion(PlatformOutcome::failure(1, "file clipboard path set is invalid"));
    return;
  }
  std::vector<pb::Item> items;
  for (const std::string& path : paths) {
    struct stat st {};
    if (path.empty() || path.find('\0') != std::string::npos || path.front() != '/' ||
        ::stat(path.c_str(), &st) != 0) {
      completion(PlatformOutcome::failure(9, "file clipboard path is unavailable"));
      return;
    }
    std::string url = pb::file_url_for_path(path);
    if (pb::path_for_file_url(url) != path) {
      completion(PlatformOutcome::failure(9, "file clipboard URL is invalid"));
      return;
    }
    items.push_back(pb::Item::of(pb::kTypeFileUrl, url));
  }
  state.board.clear_contents();
  if (!state.board.write_items(std::move(items))) {
    completion(PlatformOutcome::failure(9, "macOS file pasteboard write failed"));
    return;
  }
  // The pasteboard keeps what the lease protects while it shows these
  // paths, also after this platform and its session have ended.
  state.board.keep_while_shown(std::move(lease));
  state.own_write_count = state.board.change_count();
  completion(PlatformOutcome::success());
}

MacPlatform::MacPlatform(std::shared_ptr<pb::Pasteboard> board, MacPlatformOptions options)
    : board_(std::move(board)), options_(options) {}

MacPlatform::~MacPlatform() { stop(); }

void MacPlatform::start(cp::EventSink sink) {
  if (worker_.joinable()) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->sink = std::make_shared<const cp::EventSink>(std::move(sink));
    shared_->stop = false;
    shared_->running = true;
  }
  // The count is read here rather than on the new thread, so a change made
  // right after start is reported.
  const std::uint64_t initial = board_->change_count();
  worker_ = std::thread([this, initial] { worker_loop(initial); });
}

void MacPlatform::stop() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  worker_.join();
  std::deque<Job> left;
  {
    std::lock_guard lock(shared_->mu);
    shared_->running = false;
    left.swap(shared_->queue);
    shared_->sink.reset();
  }
  // Nothing should be left (the worker drains the queue before it ends),
  // but every job still completes exactly once.
  for (Job& job : left) job.refuse();
}

void MacPlatform::submit(Job job) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->running && !shared_->stop) {
      shared_->queue.push_back(std::move(job));
      shared_->cv.notify_one();
      return;
    }
  }
  job.refuse();
}

void MacPlatform::worker_loop(std::uint64_t last_seen) {
  // "pelm-clipboard-mac", cut to the 15 bytes a Linux thread name holds.
  pthread_setname_np(pthread_self(), "pelm-clipboard-");
  WorkerState state{*board_, std::nullopt};
  for (;;) {
    std::optional<Job> job;
    std::shared_ptr<const cp::EventSink> sink;
    {
      std::unique_lock lock(shared_->mu);
      const auto deadline = std::chrono::steady_clock::now() + options_.poll_interval;
      shared_->cv.wait_until(lock, deadline,
                             [&] { return !shared_->queue.empty() || shared_->stop; });
      if (shared_->stop && shared_->queue.empty()) break;
      if (!shared_->queue.empty()) {
        job = std::move(shared_->queue.front());
        shared_->queue.pop_front();
      }
      sink = shared_->sink;
    }
    if (job) job->run(state);
    const std::uint64_t count = board_->change_count();
    if (count != last_seen) {
      if (sink && *sink) (*sink)(count);
      last_seen = count;
    }
  }
}

void MacPlatform::request_snapshot(cp::SnapshotRequest request, cp::SnapshotCompletion completion) {
  auto shared_completion = std::make_shared<cp::SnapshotCompletion>(std::move(completion));
  auto shared_request = std::make_shared<cp::SnapshotRequest>(std::move(request));
  submit(Job{[shared_request, shared_completion](WorkerState& s) {
               run_snapshot(s, *shared_request, *shared_completion);
             },
             [shared_completion] {
               (*shared_completion)(PlatformOutcome::failure(9, std::string(kStopped)), {}, {}, 0);
             }});
}

void MacPlatform::apply(cp::NativeFormat format, cp::ApplyContext context,
                        cp::ApplyCompletion completion) {
  auto done = std::make_shared<cp::ApplyCompletion>(std::move(completion));
  auto data = std::make_shared<cp::NativeFormat>(std::move(format));
  submit(Job{[data, context, done](WorkerState& s) { run_apply(s, *data, context, *done); },
             [done] { (*done)(PlatformOutcome::failure(9, std::string(kStopped))); }});
}

void MacPlatform::apply_files(std::vector<std::string> paths, cp::FileLease lease,
                              cp::ApplyCompletion completion) {
  auto done = std::make_shared<cp::ApplyCompletion>(std::move(completion));
  auto list = std::make_shared<std::vector<std::string>>(std::move(paths));
  // The lease travels in a slot of its own so that a refused job releases it
  // on the refusing thread, and a run job hands it over exactly once.
  auto slot = std::make_shared<cp::FileLease>(std::move(lease));
  submit(Job{
      [list, slot, done](WorkerState& s) { run_apply_files(s, *list, std::move(*slot), *done); },
      [slot, done] {
        slot->reset();
        (*done)(PlatformOutcome::failure(9, std::string(kStopped)));
      }});
}

}  // namespace pelm_platform::clipboard::mac

namespace pelm_platform::clipboard {

std::unique_ptr<pelm_core::clipboard::platform::ClipboardPlatform> create_platform() {
  return std::make_unique<mac::MacPlatform>(linux_host::pasteboard::general());
}

}  // namespace pelm_platform::clipboard
