// A stand-in for the general pasteboard of the desktop: items, each holding
// representations keyed by type (uniform type identifiers such as
// "public.utf8-plain-text"), and a change count that advances whenever anyone
// takes the pasteboard over. File references are items of type
// "public.file-url" holding a "file://" URL.
//
// On Linux the general pasteboard is the X server's CLIPBOARD selection, or
// in a Wayland desktop its compositor's clipboard: the session's chooser
// (linux-host/session/chooser.hpp) gives the one of the desktop. The
// in-process MemoryPasteboard of the tests' build
// (linux-host/test_doubles/memory_pasteboard.hpp) lets tests play the other
// applications (set_items and the like).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linux_host::pasteboard {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kTypeString = "public.utf8-plain-text";
inline constexpr std::string_view kTypeHtml = "public.html";
inline constexpr std::string_view kTypeRtf = "public.rtf";
inline constexpr std::string_view kTypePng = "public.png";
inline constexpr std::string_view kTypeTiff = "public.tiff";
inline constexpr std::string_view kTypeFileUrl = "public.file-url";

struct Item {
  std::vector<std::pair<std::string, Bytes>> representations;

  const Bytes* find(std::string_view type) const;
  void set(std::string_view type, Bytes data);
  static Item of(std::string_view type, std::string_view data);
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Whether there is a desktop clipboard to read and write.
  virtual bool available() const { return true; }
  virtual std::uint64_t change_count() const = 0;
  // Length of the first item's data of `type`, without copying it.
  virtual std::optional<std::size_t> length_for_type(std::string_view type) const = 0;
  virtual std::optional<Bytes> data_for_type(std::string_view type) const = 0;
  // The file URLs of the first `max` items that hold one, in item order.
  virtual std::vector<std::string> file_urls(std::size_t max) const = 0;
  // Empties the pasteboard; the change count advances. Gives the new count.
  virtual std::uint64_t clear_contents() = 0;
  // Adds items after clear_contents; false when the write is refused.
  virtual bool write_items(std::vector<Item> items) = 0;
  // Keeps `keep` (what the items written last refer to, such as received
  // files) alive for as long as the pasteboard still shows those items:
  // until the next clear_contents or until someone else takes the
  // pasteboard over. Given when the items are no longer shown, it is
  // released at once.
  virtual void keep_while_shown(std::shared_ptr<const void> keep) = 0;
};

// "file://" and the path, with bytes outside the unreserved set and "/"
// percent-encoded.
std::string file_url_for_path(std::string_view path);
// The decoded path of a "file://" URL with an empty or "localhost" host;
// none for any other URL.
std::optional<std::string> path_for_file_url(std::string_view url);

// The process's general pasteboard, as the session's chooser picks it
// (linux-host/session/): made on first use and kept for the life of the
// process.
std::shared_ptr<Pasteboard> general();

}  // namespace linux_host::pasteboard
