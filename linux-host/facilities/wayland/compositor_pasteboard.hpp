// The desktop's clipboard in a Wayland desktop as a Pasteboard: the
// clipboard of the compositor's backend (compositor_clipboard.hpp): in GNOME
// mutter's clipboard of the live remote-desktop session (mutter_session.hpp),
// on a wlroots compositor its data-control protocol (wlr_session.hpp).
//
// Pasteboard types map onto MIME types as on the X server
// (desktop/pasteboard_formats.hpp): text as text/plain;charset=utf-8,
// UTF8_STRING and text/plain (STRING read as Latin-1), HTML, RTF, PNG and
// TIFF by their MIME types, files as text/uri-list and
// x-special/gnome-copied-files, and any other type (our owner record among
// them) under its own name.
//
// The change count advances on every owner change that the compositor
// reports for another application, and on our own clear_contents. Data that another
// application offers is read as it comes, at most max_read_bytes per type
// and with a bounded wait between pieces; ours is written to each paste on
// a thread of its own (every request answered, also with a refusal).
// Without a backend the pasteboard reads as empty; it is available then
// only when the compositor offers one that can be had later (mutter's
// comes with the remote-desktop session of an attempt's capture).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "linux-host/desktop/pasteboard.hpp"

namespace linux_host::wayland {

class ClipboardBackend;

struct CompositorPasteboardOptions {
  std::chrono::milliseconds read_stall{2000};
  std::size_t max_read_bytes = 64u << 20;
};

class CompositorPasteboard final : public pasteboard::Pasteboard {
 public:
  // The backend in use now (null when there is none); asked at each call.
  using Backend = std::function<std::shared_ptr<ClipboardBackend>()>;
  // Whether the compositor offers a clipboard while there is no backend.
  using Offered = std::function<bool()>;
  explicit CompositorPasteboard(Backend backend, CompositorPasteboardOptions options = {},
                                Offered offered = {});

  bool available() const override;
  std::uint64_t change_count() const override;
  std::optional<std::size_t> length_for_type(std::string_view type) const override;
  std::optional<pasteboard::Bytes> data_for_type(std::string_view type) const override;
  std::vector<std::string> file_urls(std::size_t max) const override;
  std::uint64_t clear_contents() override;
  bool write_items(std::vector<pasteboard::Item> items) override;
  void keep_while_shown(std::shared_ptr<const void> keep) override;

 private:
  // The backend with its clipboard on, the count brought up to date; the
  // caller holds the mutex.
  std::shared_ptr<ClipboardBackend> session() const;
  std::optional<pasteboard::Bytes> read_type(ClipboardBackend& s, std::string_view type) const;
  std::optional<pasteboard::Bytes> read_name(ClipboardBackend& s, const std::string& name) const;

  Backend backend_;
  CompositorPasteboardOptions opt_;
  Offered offered_;
  mutable std::mutex mutex_;
  mutable const ClipboardBackend* seen_ = nullptr;
  mutable std::uint64_t seen_changes_ = 0;
  mutable std::uint64_t count_ = 1;
  // What we wrote last, shown while no other application took over.
  mutable bool ours_ = false;
  std::shared_ptr<const std::vector<pasteboard::Item>> items_;
  mutable std::shared_ptr<const void> kept_;
  // The last read of another's data, for a length asked before the data.
  mutable std::uint64_t cached_count_ = 0;
  mutable std::string cached_type_;
  mutable std::optional<pasteboard::Bytes> cached_;
};

}  // namespace linux_host::wayland
