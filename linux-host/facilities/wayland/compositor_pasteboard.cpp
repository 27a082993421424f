#include "linux-host/facilities/wayland/compositor_pasteboard.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "linux-host/desktop/pasteboard_formats.hpp"
#include "linux-host/facilities/wayland/compositor_clipboard.hpp"

namespace linux_host::wayland {

namespace {

namespace formats = pasteboard::formats;
using formats::own_data;
using formats::own_urls;
using pasteboard::Bytes;
using pasteboard::Item;

}  // namespace

CompositorPasteboard::CompositorPasteboard(Backend backend, CompositorPasteboardOptions options,
                                           Offered offered)
    : backend_(std::move(backend)), opt_(options), offered_(std::move(offered)) {}

std::shared_ptr<ClipboardBackend> CompositorPasteboard::session() const {
  auto s = backend_ ? backend_() : nullptr;
  if (!s || !s->enable_clipboard()) return nullptr;
  if (seen_ != s.get()) {
    // A new session: its counting starts at 0; ours goes on.
    seen_ = s.get();
    seen_changes_ = 0;
  }
  const std::uint64_t changes = s->selection_changes();
  if (changes != seen_changes_) {
    count_ += changes - seen_changes_;
    seen_changes_ = changes;
    // Another application took the clipboard over: ours is no longer shown.
    ours_ = false;
    kept_.reset();
  }
  return s;
}

bool CompositorPasteboard::available() const {
  std::lock_guard lock(mutex_);
  if (!backend_ || backend_() == nullptr) return offered_ && offered_();
  return session() != nullptr;
}

std::uint64_t CompositorPasteboard::change_count() const {
  std::lock_guard lock(mutex_);
  (void)session();
  return count_;
}

std::optional<Bytes> CompositorPasteboard::read_name(ClipboardBackend& s,
                                                     const std::string& name) const {
  const int fd = s.selection_read(name);
  if (fd < 0) return std::nullopt;
  Bytes out;
  char buf[65536];
  bool ok = true;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(opt_.read_stall.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;  // the owner stopped writing
      break;
    }
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    if (out.size() + static_cast<std::size_t>(r) > opt_.max_read_bytes) {
      ok = false;
      break;
    }
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Bytes> CompositorPasteboard::read_type(ClipboardBackend& s,
                                                     std::string_view type) const {
  if (ours_ && items_) {
    if (const Bytes* d = own_data(*items_, type)) return *d;
    return std::nullopt;
  }
  if (cached_count_ == count_ && cached_type_ == type) return cached_;
  const auto owner = s.selection_owner();
  std::optional<Bytes> result;
  if (owner) {
    for (const std::string& name : formats::read_names(type)) {
      if (std::find(owner->mime_types.begin(), owner->mime_types.end(), name) ==
          owner->mime_types.end()) {
        continue;
      }
      auto data = read_name(s, name);
      if (!data) continue;
      result = formats::as_type(name, type, std::move(*data));
      break;
    }
  }
  cached_count_ = count_;
  cached_type_ = std::string(type);
  cached_ = result;
  return result;
}

std::optional<std::size_t> CompositorPasteboard::length_for_type(std::string_view type) const {
  std::lock_guard lock(mutex_);
  auto s = session();
  if (!s) return std::nullopt;
  const auto d = read_type(*s, type);
  if (!d) return std::nullopt;
  return d->size();
}

std::optional<Bytes> CompositorPasteboard::data_for_type(std::string_view type) const {
  std::lock_guard lock(mutex_);
  auto s = session();
  if (!s) return std::nullopt;
  auto d = read_type(*s, type);
  cached_count_ = 0;  // the data is taken: a later read asks again
  return d;
}

std::vector<std::string> CompositorPasteboard::file_urls(std::size_t max) const {
  std::lock_guard lock(mutex_);
  auto s = session();
  if (!s) return {};
  if (ours_ && items_) return own_urls(*items_, max);
  const auto owner = s->selection_owner();
  if (!owner) return {};
  for (const char* name : {formats::kUriList, formats::kGnomeFiles}) {
    if (std::find(owner->mime_types.begin(), owner->mime_types.end(), name) ==
        owner->mime_types.end()) {
      continue;
    }
    const auto data = read_name(*s, name);
    if (!data) continue;
    auto urls = formats::url_lines(*data, std::string_view(name) == formats::kGnomeFiles);
    if (urls.size() > max) urls.resize(max);
    return urls;
  }
  return {};
}

std::uint64_t CompositorPasteboard::clear_contents() {
  std::lock_guard lock(mutex_);
  (void)session();
  ++count_;
  ours_ = true;
  items_ = std::make_shared<const std::vector<Item>>();
  kept_.reset();
  return count_;
}

bool CompositorPasteboard::write_items(std::vector<Item> items) {
  std::lock_guard lock(mutex_);
  auto s = session();
  if (!s) return false;
  std::vector<Item> all = items_ ? *items_ : std::vector<Item>{};
  for (auto& item : items) all.push_back(std::move(item));
  auto shown = std::make_shared<const std::vector<Item>>(std::move(all));
  // The session asks for the bytes on its own thread, from this snapshot.
  if (!s->set_selection(formats::offered_names(*shown),
                        [shown](const std::string& name) -> std::optional<std::string> {
                          auto data = formats::served(*shown, name);
                          if (!data) return std::nullopt;
                          return std::string(data->begin(), data->end());
                        })) {
    return false;
  }
  items_ = std::move(shown);
  ours_ = true;
  return true;
}

void CompositorPasteboard::keep_while_shown(std::shared_ptr<const void> keep) {
  std::lock_guard lock(mutex_);
  (void)session();
  if (ours_ && items_ && !items_->empty()) {
    kept_ = std::move(keep);
  } else {
    keep.reset();
  }
}

}  // namespace linux_host::wayland
