// What a Wayland compositor's clipboard offers our pasteboard
// (compositor_pasteboard.hpp): mutter's remote-desktop clipboard and the
// wlroots data-control protocol both answer these calls, and both hand our
// data to the application that pastes on threads of their own
// (PasteWriters), so that a slow reader holds nothing up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace linux_host::wayland {

// Who holds the clipboard: the MIME types offered, and whether it is ours.
struct SelectionOwner {
  std::vector<std::string> mime_types;
  bool ours = false;
};

class ClipboardBackend {
 public:
  // Asked, on the backend's thread, for the bytes of one type each time
  // another application pastes ours; nothing refuses the paste.
  using Provider = std::function<std::optional<std::string>(const std::string& mime_type)>;

  virtual ~ClipboardBackend() = default;
  // Turns the clipboard on once; false when it cannot be had.
  virtual bool enable_clipboard() = 0;
  // Counts the changes of the clipboard that other applications made
  // since the backend started (ours are not counted).
  virtual std::uint64_t selection_changes() const = 0;
  virtual std::optional<SelectionOwner> selection_owner() const = 0;
  // Opens the owner's data of one type for reading; -1 on failure. The
  // caller owns the descriptor.
  virtual int selection_read(const std::string& mime_type) = 0;
  // Offers our data in these types.
  virtual bool set_selection(const std::vector<std::string>& mime_types, Provider provide) = 0;
};

// A paste that makes no progress for this long is given up.
inline constexpr std::chrono::milliseconds kPasteStall{10'000};

// Writes all of `data` to a non-blocking descriptor; false when the reader
// went away or took nothing for `stall`.
bool write_all(int fd, const std::string& data, std::chrono::milliseconds stall = kPasteStall);

// The pastes being written, each on a thread of its own; the ended ones are
// joined when the next begins, the rest by join_all (which the owner calls
// without holding anything that `done` takes).
class PasteWriters {
 public:
  PasteWriters() = default;
  PasteWriters(PasteWriters&&) = default;
  PasteWriters& operator=(PasteWriters&&) = default;
  ~PasteWriters() { join_all(); }

  // Writes `bytes` to `fd` (made non-blocking, closed at the end), then
  // calls `done` with whether all of it went.
  void start(int fd, std::string bytes, std::function<void(bool ok)> done);
  void join_all();

 private:
  struct Writer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Writer> writers_;
};

}  // namespace linux_host::wayland
