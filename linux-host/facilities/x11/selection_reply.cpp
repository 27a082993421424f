#include "linux-host/facilities/x11/selection_reply.hpp"

#include <cstring>

namespace linux_host::pasteboard::x11_selection {

Bytes property_value(const xcb_get_property_reply_t& reply) {
  // The value's length in bytes: its items times their size.
  const int bytes = xcb_get_property_value_length(&reply);
  if (bytes <= 0) return {};
  const auto* p = static_cast<const std::uint8_t*>(xcb_get_property_value(&reply));
  return Bytes(p, p + bytes);
}

std::vector<xcb_atom_t> target_atoms(const Bytes& value) {
  std::vector<xcb_atom_t> atoms(value.size() / sizeof(xcb_atom_t));
  if (!atoms.empty()) std::memcpy(atoms.data(), value.data(), atoms.size() * sizeof(xcb_atom_t));
  return atoms;
}

}  // namespace linux_host::pasteboard::x11_selection
