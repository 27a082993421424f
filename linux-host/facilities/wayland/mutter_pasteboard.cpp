#include "linux-host/facilities/wayland/mutter_pasteboard.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "linux-host/facilities/wayland/mutter_session.hpp"
#include "linux-host/facilities/x11/x11_pasteboard_impl.hpp"

namespace linux_host::wayland {

namespace {

namespace sel = pasteboard::x11_selection;
using pasteboard::Bytes;
using pasteboard::Item;
using pasteboard::kTypeFileUrl;
using pasteboard::kTypeHtml;
using pasteboard::kTypeString;

std::vector<std::string> offered_names(const std::vector<Item>& items) {
  std::vector<std::string> out;
  auto add = [&](std::string_view name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  };
  for (const Item& item : items) {
    for (const auto& [type, data] : item.representations) {
      if (type == kTypeFileUrl) {
        add(sel::kUriList);
        add(sel::kGnomeFiles);
      } else if (const auto* t = sel::targets_of_type(type)) {
        for (const char* name : t->targets) add(name);
      } else {
        add(type);
      }
    }
  }
  return out;
}

// What our own items hold, as the X server's pasteboard reads them.
const Bytes* own_data(const std::vector<Item>& items, std::string_view type) {
  return pasteboard::X11Pasteboard::Impl::own_data(items, type);
}

std::vector<std::string> own_urls(const std::vector<Item>& items, std::size_t max) {
  return pasteboard::X11Pasteboard::Impl::own_urls(items, max);
}

// The bytes of our items under one MIME name.
std::optional<std::string> served(const std::vector<Item>& items, const std::string& name) {
  if (name == sel::kUriList || name == sel::kGnomeFiles) {
    const auto urls = own_urls(items, SIZE_MAX);
    if (urls.empty()) return std::nullopt;
    std::string text = name == sel::kUriList ? "" : "copy";
    for (const auto& u : urls) text += name == sel::kUriList ? u + "\r\n" : "\n" + u;
    return text;
  }
  for (const auto& t : sel::type_targets()) {
    for (const char* n : t.targets) {
      if (name == n) {
        const Bytes* d = own_data(items, t.type);
        if (d == nullptr) return std::nullopt;
        return std::string(d->begin(), d->end());
      }
    }
  }
  if (name == kTypeFileUrl) return std::nullopt;
  const Bytes* d = own_data(items, name);
  if (d == nullptr) return std::nullopt;
  return std::string(d->begin(), d->end());
}

// The names a type is read from, the preferred first.
std::vector<std::string> read_names(std::string_view type) {
  if (type == kTypeFileUrl) return {sel::kUriList, sel::kGnomeFiles};
  std::vector<std::string> out;
  if (const auto* t = sel::targets_of_type(type)) {
    out.assign(t->targets.begin(), t->targets.end());
    if (type == kTypeString) out.emplace_back("STRING");
    return out;
  }
  return {std::string(type)};
}

}  // namespace

MutterPasteboard::MutterPasteboard(MutterPasteboardOptions options) : opt_(options) {}

std::shared_ptr<MutterSession> MutterPasteboard::session() const {
  auto s = MutterSession::live();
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

bool MutterPasteboard::available() const {
  std::lock_guard lock(mutex_);
  return session() != nullptr;
}

std::uint64_t MutterPasteboard::change_count() const {
  std::lock_guard lock(mutex_);
  (void)session();
  return count_;
}

std::optional<Bytes> MutterPasteboard::read_name(MutterSession& s, const std::string& name) const {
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

std::optional<Bytes> MutterPasteboard::read_type(MutterSession& s, std::string_view type) const {
  if (ours_ && items_) {
    if (const Bytes* d = own_data(*items_, type)) return *d;
    return std::nullopt;
  }
  if (cached_count_ == count_ && cached_type_ == type) return cached_;
  const auto owner = s.selection_owner();
  std::optional<Bytes> result;
  if (owner) {
    for (const std::string& name : read_names(type)) {
      if (std::find(owner->mime_types.begin(), owner->mime_types.end(), name) ==
          owner->mime_types.end()) {
        continue;
      }
      auto data = read_name(s, name);
      if (!data) continue;
      if (name == "STRING") data = sel::latin1_to_utf8(*data);
      if (type == kTypeHtml) data = sel::html_as_utf8(std::move(*data));
      result = std::move(data);
      break;
    }
  }
  cached_count_ = count_;
  cached_type_ = std::string(type);
  cached_ = result;
  return result;
}

std::optional<std::size_t> MutterPasteboard::length_for_type(std::string_view type) const {
  std::lock_guard lock(mutex_);
  auto s = session();
  if (!s) return std::nullopt;
  const auto d = read_type(*s, type);
  if (!d) return std::nullopt;
  return d->size();
}

std::optional<Bytes> MutterPasteboard::data_for_type(std::string_view type) const {
  std::lock_guard lock(mutex_);
  auto s = session();
  if (!s) return std::nullopt;
  auto d = read_type(*s, type);
  cached_count_ = 0;  // the data is taken: a later read asks again
  return d;
}

std::vector<std::string> MutterPasteboard::file_urls(std::size_t max) const {
  std::lock_guard lock(mutex_);
  auto s = session();
  if (!s) return {};
  if (ours_ && items_) return own_urls(*items_, max);
  const auto owner = s->selection_owner();
  if (!owner) return {};
  for (const char* name : {sel::kUriList, sel::kGnomeFiles}) {
    if (std::find(owner->mime_types.begin(), owner->mime_types.end(), name) ==
        owner->mime_types.end()) {
      continue;
    }
    const auto data = read_name(*s, name);
    if (!data) continue;
    auto urls = sel::url_lines(*data, std::string_view(name) == sel::kGnomeFiles);
    if (urls.size() > max) urls.resize(max);
    return urls;
  }
  return {};
}

std::uint64_t MutterPasteboard::clear_contents() {
  std::lock_guard lock(mutex_);
  (void)session();
  ++count_;
  ours_ = true;
  items_ = std::make_shared<const std::vector<Item>>();
  kept_.reset();
  return count_;
}

bool MutterPasteboard::write_items(std::vector<Item> items) {
  std::lock_guard lock(mutex_);
  auto s = session();
  if (!s) return false;
  std::vector<Item> all = items_ ? *items_ : std::vector<Item>{};
  for (auto& item : items) all.push_back(std::move(item));
  auto shown = std::make_shared<const std::vector<Item>>(std::move(all));
  // The session asks for the bytes on its own thread, from this snapshot.
  if (!s->set_selection(offered_names(*shown),
                        [shown](const std::string& name) { return served(*shown, name); })) {
    return false;
  }
  items_ = std::move(shown);
  ours_ = true;
  return true;
}

void MutterPasteboard::keep_while_shown(std::shared_ptr<const void> keep) {
  std::lock_guard lock(mutex_);
  (void)session();
  if (ours_ && items_ && !items_->empty()) {
    kept_ = std::move(keep);
  } else {
    keep.reset();
  }
}

}  // namespace linux_host::wayland
