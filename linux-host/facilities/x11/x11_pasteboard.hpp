// The desktop's clipboard as a Pasteboard: the CLIPBOARD selection of the X
// server named by DISPLAY (XAUTHORITY as libxcb reads it).
//
// One thread "pelm-x11-clip" owns an X connection of its own and a window of
// its own; every call of the Pasteboard interface is a job run there, so the
// selection keeps being served (to requestors that paste what we wrote) for
// as long as the process lives, whichever clipboard session wrote it.
//
// Pasteboard types map onto selection targets:
//   text   UTF8_STRING, text/plain;charset=utf-8, text/plain (STRING read as Latin-1)
//   HTML   text/html (UTF-16 with a byte-order mark is read as such)
//   RTF    text/rtf, application/rtf
//   PNG    image/png          TIFF   image/tiff
//   files  text/uri-list, x-special/gnome-copied-files
// and any other type (our owner record among them) is offered as a target
// of the same name. Another owner's answer that it declares as a target of
// another type (an image asked for as text) is not taken for the type asked.
//
// The change count advances on every change of the selection's owner that
// XFixes reports, except the notification of our own taking over, which the
// write already counted. Large data travels incrementally (INCR) both ways.
// Every wait on another client is bounded: an owner that does not answer a
// conversion reads as an empty clipboard, a requestor that stops taking
// increments is dropped.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "linux-host/desktop/pasteboard.hpp"

namespace linux_host::pasteboard {

struct X11PasteboardOptions {
  // `display_name` empty: the DISPLAY variable.
  std::string display_name;
  // How long an owner may take to answer a conversion, or between two
  // increments of a large one.
  std::chrono::milliseconds answer_timeout{2000};
  // How long a requestor may take to ask for the next increment.
  std::chrono::milliseconds requestor_timeout{5000};
  // The most bytes read from another owner for one type; larger data reads
  // as absent.
  std::size_t max_read_bytes = 64u << 20;
  // Data above this size is served incrementally.
  std::size_t incr_threshold = 256u << 10;
};

class X11Pasteboard final : public Pasteboard {
 public:
  explicit X11Pasteboard(X11PasteboardOptions options = {});
  ~X11Pasteboard() override;
  X11Pasteboard(const X11Pasteboard&) = delete;
  X11Pasteboard& operator=(const X11Pasteboard&) = delete;

  bool available() const override;
  std::uint64_t change_count() const override;
  std::optional<std::size_t> length_for_type(std::string_view type) const override;
  std::optional<Bytes> data_for_type(std::string_view type) const override;
  std::vector<std::string> file_urls(std::size_t max) const override;
  std::uint64_t clear_contents() override;
  bool write_items(std::vector<Item> items) override;
  void keep_while_shown(std::shared_ptr<const void> keep) override;

  // Whether this process owns the selection now (tests).
  bool owns_selection() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace linux_host::pasteboard
