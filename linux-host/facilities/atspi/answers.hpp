// The readers of AT-SPI answers: what the accessibility backend takes from
// one reply or signal of an application, apart from the call that brought
// it. An application may answer anything the bus lets through (every
// message is well formed, of any signature), so each reader checks what it
// finds and answers nothing, or what it could read, for the rest; none reads
// past its message. The fuzz target fuzz/atspi_answers.cpp drives them.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "linux-host/facilities/atspi/ax_system.hpp"

namespace linux_host::accessibility::live::answers {

// An accessible as the protocol names it: its application's bus name and
// its object path.
struct Ref2 {
  std::string bus;
  std::string path;
};

// One "(so)" reference; false (nothing read) for anything else.
bool read_reference(sd_bus_message* m, Ref2& out);
// An "a(so)" list; none when the answer is no such array.
std::optional<std::vector<Ref2>> read_reference_array(sd_bus_message* m);
// One "s" (a role's name, a text, an action's name, a bus address).
std::optional<std::string> read_string(sd_bus_message* m);
// An "as" (the interfaces an accessible has); what it holds up to the first
// item that is no string.
std::set<std::string> read_string_set(sd_bus_message* m);
// GetState's "au": the first two words as one 64-bit set (0 without them).
std::uint64_t read_states(sd_bus_message* m);

// The accessible's own properties (GetAll's "a{sv}"): the texts and the
// parent it names; a member of another type is passed over.
struct Basics {
  std::string name;
  std::string description;
  std::string identifier;
  std::optional<Ref2> parent;
};
Basics read_basics(sd_bus_message* m);

// A property's "v" holding an "s" or an "(so)" (one of the Basics, read
// alone).
std::optional<std::string> read_string_property(sd_bus_message* m);
std::optional<Ref2> read_reference_property(sd_bus_message* m);

// GetExtents' "(iiii)".
std::optional<Rect> read_extents(sd_bus_message* m);
// A property's "v" holding an "i" (NActions, CaretOffset, NSelectedChildren).
std::optional<std::int32_t> read_int_property(sd_bus_message* m);
// A property's "v" holding a "d" (the Value interface's).
std::optional<double> read_double_property(sd_bus_message* m);
// A method's "b".
std::optional<bool> read_boolean(sd_bus_message* m);
// A method's "i" (GetNSelections).
std::optional<std::int32_t> read_int(sd_bus_message* m);
// A "u" (the bus daemon's process id of a name).
std::optional<std::uint32_t> read_uint(sd_bus_message* m);

// An event signal's detail: its "s" and first "i" (empty and 0 when the
// signal carries no such pair).
struct EventDetail {
  std::string kind;
  std::int32_t detail1 = 0;
};
EventDetail read_event_detail(sd_bus_message* m);

}  // namespace linux_host::accessibility::live::answers
