#include "linux-host/facilities/atspi/answers.hpp"

#include <string_view>

namespace linux_host::accessibility::live::answers {

bool read_reference(sd_bus_message* m, Ref2& out) {
  const char* bus = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_read(m, "(so)", &bus, &path) <= 0) return false;
  out = {bus ? bus : "", path ? path : ""};
  return true;
}

std::optional<std::vector<Ref2>> read_reference_array(sd_bus_message* m) {
  if (sd_bus_message_enter_container(m, 'a', "(so)") <= 0) return std::nullopt;
  std::vector<Ref2> out;
  Ref2 one;
  while (read_reference(m, one)) out.push_back(one);
  sd_bus_message_exit_container(m);
  return out;
}

std::optional<std::string> read_string(sd_bus_message* m) {
  const char* text = nullptr;
  if (sd_bus_message_read(m, "s", &text) <= 0 || !text) return std::nullopt;
  return std::string(text);
}

std::set<std::string> read_string_set(sd_bus_message* m) {
  std::set<std::string> out;
  if (sd_bus_message_enter_container(m, 'a', "s") <= 0) return out;
  const char* one = nullptr;
  while (sd_bus_message_read(m, "s", &one) > 0) out.insert(one ? one : "");
  sd_bus_message_exit_container(m);
  return out;
}

std::uint64_t read_states(sd_bus_message* m) {
  std::uint64_t bits = 0;
  if (sd_bus_message_enter_container(m, 'a', "u") <= 0) return bits;
  std::uint32_t word = 0;
  for (unsigned i = 0; i < 2 && sd_bus_message_read(m, "u", &word) > 0; ++i)
    bits |= std::uint64_t{word} << (32 * i);
  sd_bus_message_exit_container(m);
  return bits;
}

Basics read_basics(sd_bus_message* m) {
  Basics out;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return out;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) <= 0) break;
    const std::string_view k = key ? key : "";
    const char* text = nullptr;
    if (k == "Name" || k == "Description" || k == "AccessibleId") {
      if (sd_bus_message_read(m, "v", "s", &text) > 0 && text) {
        if (k == "Name") out.name = text;
        if (k == "Description") out.description = text;
        if (k == "AccessibleId") out.identifier = text;
      } else {
        sd_bus_message_skip(m, "v");
      }
    } else if (k == "Parent" && sd_bus_message_enter_container(m, 'v', "(so)") > 0) {
      Ref2 parent;
      if (read_reference(m, parent)) out.parent = parent;
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  return out;
}

std::optional<std::string> read_string_property(sd_bus_message* m) {
  const char* text = nullptr;
  if (sd_bus_message_read(m, "v", "s", &text) <= 0 || !text) return std::nullopt;
  return std::string(text);
}

std::optional<Ref2> read_reference_property(sd_bus_message* m) {
  if (sd_bus_message_enter_container(m, 'v', "(so)") <= 0) return std::nullopt;
  Ref2 out;
  const bool read = read_reference(m, out);
  sd_bus_message_exit_container(m);
  if (!read) return std::nullopt;
  return out;
}

std::optional<Rect> read_extents(sd_bus_message* m) {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  if (sd_bus_message_read(m, "(iiii)", &x, &y, &w, &h) <= 0) return std::nullopt;
  return Rect{{double(x), double(y)}, {double(w), double(h)}};
}

std::optional<std::int32_t> read_int_property(sd_bus_message* m) {
  std::int32_t value = 0;
  if (sd_bus_message_read(m, "v", "i", &value) <= 0) return std::nullopt;
  return value;
}

std::optional<double> read_double_property(sd_bus_message* m) {
  double value = 0;
  if (sd_bus_message_read(m, "v", "d", &value) <= 0) return std::nullopt;
  return value;
}

std::optional<bool> read_boolean(sd_bus_message* m) {
  int value = 0;
  if (sd_bus_message_read(m, "b", &value) <= 0) return std::nullopt;
  return value != 0;
}

std::optional<std::int32_t> read_int(sd_bus_message* m) {
  std::int32_t value = 0;
  if (sd_bus_message_read(m, "i", &value) <= 0) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> read_uint(sd_bus_message* m) {
  std::uint32_t value = 0;
  if (sd_bus_message_read(m, "u", &value) <= 0) return std::nullopt;
  return value;
}

EventDetail read_event_detail(sd_bus_message* m) {
  const char* kind = nullptr;
  std::int32_t detail1 = 0;
  if (sd_bus_message_read(m, "si", &kind, &detail1) <= 0 || !kind) return {};
  return {kind, detail1};
}

}  // namespace linux_host::accessibility::live::answers
