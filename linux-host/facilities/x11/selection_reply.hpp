// What another application's answers on the CLIPBOARD selection hold, as
// the X server's replies bring them to the pasteboard's reader
// (x11_pasteboard_reader.cpp): a property's value, and the atoms of a
// TARGETS answer. The owner decides what is in them: their lengths are
// read as the reply gives them and nothing beyond.
#pragma once

#include <xcb/xcb.h>

#include <vector>

#include "linux-host/desktop/pasteboard.hpp"

namespace linux_host::pasteboard::x11_selection {

// The value of a GetProperty reply: its items of 8, 16 or 32 bits, as bytes.
Bytes property_value(const xcb_get_property_reply_t& reply);

// The atoms a TARGETS answer lists (32 bits each; bytes left over that
// make no whole atom are dropped).
std::vector<xcb_atom_t> target_atoms(const Bytes& value);

}  // namespace linux_host::pasteboard::x11_selection
