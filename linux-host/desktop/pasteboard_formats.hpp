// How the pasteboard's types (pasteboard.hpp) meet the names of the display
// servers' clipboards, which the X server's CLIPBOARD selection and the
// Wayland compositors' clipboards share: text as UTF8_STRING,
// text/plain;charset=utf-8 and text/plain (STRING read as Latin-1), HTML,
// RTF, PNG and TIFF by their MIME types, files as text/uri-list and
// x-special/gnome-copied-files, and any other type under its own name; what
// our own items give under each name, and how another application's bytes
// read back as a type.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux-host/desktop/pasteboard.hpp"

namespace linux_host::pasteboard::formats {

inline constexpr const char* kUriList = "text/uri-list";
inline constexpr const char* kGnomeFiles = "x-special/gnome-copied-files";

// The names of each pasteboard type, the preferred first. Reading also
// takes STRING (Latin-1) for text.
struct TypeTargets {
  std::string_view type;
  std::vector<const char*> targets;
};
const std::vector<TypeTargets>& type_targets();
const TypeTargets* targets_of_type(std::string_view type);

Bytes latin1_to_utf8(const Bytes& in);
// HTML as some browsers put it on the selection: UTF-16 with a byte-order
// mark. Anything else is left as it is (the caller checks UTF-8).
Bytes html_as_utf8(Bytes in);
// The URLs of a text/uri-list (comments and empty lines skipped) or of the
// lines after the first of x-special/gnome-copied-files.
std::vector<std::string> url_lines(const Bytes& data, bool skip_first);

// ---- our own items ----

// The data of `type` among our items, first item first.
const Bytes* own_data(const std::vector<Item>& items, std::string_view type);
// The file URLs of the first `max` items that hold one, in item order.
std::vector<std::string> own_urls(const std::vector<Item>& items, std::size_t max);
// The names our items are offered under, each once, in item order.
std::vector<std::string> offered_names(const std::vector<Item>& items);
// The bytes our items give under `name`; none when they have nothing for it.
std::optional<Bytes> served(const std::vector<Item>& items, std::string_view name);

// ---- another application's ----

// The names a type is read from, the preferred first.
std::vector<std::string> read_names(std::string_view type);
// The bytes read under `name` as the pasteboard hands them out for `type`.
Bytes as_type(std::string_view name, std::string_view type, Bytes data);
// Whether bytes their owner declares as `declared` are of another type than
// `type`: `declared` is a name another type is read from and not one of
// `type`'s. Some owners answer every name they are asked for with their one
// offer (an image asked for as text), under that offer's name.
bool declared_as_other(std::string_view declared, std::string_view type);

}  // namespace linux_host::pasteboard::formats
