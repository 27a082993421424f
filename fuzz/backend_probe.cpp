// The readers of a Wayland desktop's answers to the backend probe, which the
// session's compositor (any program that owns its socket or its bus names)
// shapes, and the decision taken on them:
// - the registry's globals, names from the protocols the probe asks for,
//   near misses and any bytes, at any version;
// - mutter's two Properties.Get replies, a variant of the right type or of
//   another (a string, a 64-bit number, a structure, a variant in the
//   variant, nothing), or no reply at all.
// A reply reads as its value exactly when its variant holds the type asked
// for; the decision names a backend exactly when it refuses nothing, and
// serves input or the clipboard only where it serves the screen.
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/input_bytes.hpp"
#include "fuzz/message_bus.hpp"
#include "linux-host/facilities/wayland/backend_probe.hpp"
#include "linux-host/session/backend_choice.hpp"

namespace {

namespace wl = linux_host::wayland;
namespace choice = linux_host::session;

struct Input : pelm_fuzz::InputBytes {
  std::string interface() {
    static const char* const kNames[] = {"zwlr_screencopy_manager_v1",
                                         "zwlr_virtual_pointer_manager_v1",
                                         "zwp_virtual_keyboard_manager_v1",
                                         "zwlr_data_control_manager_v1",
                                         "ext_data_control_manager_v1",
                                         "wl_compositor",
                                         "wl_seat",
                                         "wl_output",
                                         "zwlr_screencopy_manager_v",
                                         "zwlr_screencopy_manager_v1 ",
                                         "org_kde_kwin_fake_input",
                                         "zwp_linux_dmabuf_v1",
                                         ""};
    const std::uint8_t pick = byte();
    if (pick < 200) return kNames[pick % std::size(kNames)];
    // Any printable text (a D-Bus string must be UTF-8).
    std::string out = bytes(40);
    for (char& c : out) c = static_cast<char>(' ' + static_cast<std::uint8_t>(c) % 95);
    return out;
  }
};

using pelm_fuzz::message_bus;

// A Get reply of the input's making for a property of `type`, read as the
// probe reads it; the value it should read as beside it.
struct Read {
  std::optional<std::uint32_t> got;
  std::optional<std::uint32_t> wanted;
};

Read reply(Input& in, char type) {
  const std::uint8_t shape = in.byte();
  if (shape % 8 == 0) return {};  // the property did not answer
  sd_bus_message* m = nullptr;
  PELM_FUZZ_CHECK(sd_bus_message_new_signal(message_bus(), &m, "/org/gnome/Mutter/ScreenCast",
                                            "org.freedesktop.DBus.Properties", "Get") >= 0);
  const std::uint32_t value = in.u32();
  std::optional<std::uint32_t> wanted;
  switch ((shape >> 3) % 8) {
    case 0:
      PELM_FUZZ_CHECK(sd_bus_message_append(m, "v", "i", value) >= 0);
      if (type == 'i') wanted = value;
      break;
    case 1:
      PELM_FUZZ_CHECK(sd_bus_message_append(m, "v", "u", value) >= 0);
      if (type == 'u') wanted = value;
      break;
    case 2:
      PELM_FUZZ_CHECK(sd_bus_message_append(m, "v", "s", in.interface().c_str()) >= 0);
      break;
    case 3:
      PELM_FUZZ_CHECK(sd_bus_message_append(m, "v", "t", std::uint64_t{value} << 7) >= 0);
      break;
    case 4:
      PELM_FUZZ_CHECK(sd_bus_message_append(m, "v", "(u)", value) >= 0);
      break;
    case 5:
      PELM_FUZZ_CHECK(sd_bus_message_append(m, "v", "v", "u", value) >= 0);
      break;
    case 6:  // the value bare, not in a variant
      PELM_FUZZ_CHECK(sd_bus_message_append(m, "u", value) >= 0);
      break;
    default:  // an empty body
      break;
  }
  PELM_FUZZ_CHECK(sd_bus_message_seal(m, 1, 0) >= 0);
  PELM_FUZZ_CHECK(sd_bus_message_rewind(m, true) >= 0);
  Read r{wl::read_property_reply(m, type), wanted};
  sd_bus_message_unref(m);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{{std::string_view(reinterpret_cast<const char*>(data), size)}};
  wl::BackendProbe p;
  p.wayland_connects = (in.byte() & 1) != 0;
  bool any_wlroots = false;
  for (int globals = in.byte() % 16; globals > 0; --globals) {
    const std::string name = in.interface();
    any_wlroots = any_wlroots || name == "zwlr_screencopy_manager_v1" ||
                  name == "zwlr_virtual_pointer_manager_v1" ||
                  name == "zwp_virtual_keyboard_manager_v1" ||
                  name == "zwlr_data_control_manager_v1";
    wl::note_global(p, name, in.u32());
  }
  if (!any_wlroots) {
    PELM_FUZZ_CHECK(!p.screencopy && !p.virtual_pointer && !p.virtual_keyboard && !p.data_control);
  }
  const Read version = reply(in, 'i');
  const Read devices = reply(in, 'u');
  PELM_FUZZ_CHECK(version.got == version.wanted);
  PELM_FUZZ_CHECK(devices.got == devices.wanted);
  // The reader refuses the types it does not take.
  {
    sd_bus_message* m = nullptr;
    PELM_FUZZ_CHECK(sd_bus_message_new_signal(message_bus(), &m, "/", "a.b", "C") >= 0);
    PELM_FUZZ_CHECK(sd_bus_message_append(m, "v", "s", "x") >= 0);
    PELM_FUZZ_CHECK(sd_bus_message_seal(m, 1, 0) >= 0);
    PELM_FUZZ_CHECK(sd_bus_message_rewind(m, true) >= 0);
    PELM_FUZZ_CHECK(!wl::read_property_reply(m, 's'));
    sd_bus_message_unref(m);
    PELM_FUZZ_CHECK(!wl::read_property_reply(nullptr, 'u'));
  }
  std::optional<std::int32_t> cast;
  if (version.got) cast = static_cast<std::int32_t>(*version.got);
  wl::note_mutter_answers(p, cast, devices.got);
  PELM_FUZZ_CHECK(p.screen_cast == version.got.has_value());
  PELM_FUZZ_CHECK(p.remote_desktop == devices.got.has_value());

  const choice::Backend backend = choice::backend_of(p);
  PELM_FUZZ_CHECK(!choice::backend_name(backend).empty());
  PELM_FUZZ_CHECK(choice::refusal_of(p).empty() == (backend != choice::Backend::none));
  PELM_FUZZ_CHECK(choice::serves_screen_capture(p) == (backend != choice::Backend::none));
  if (!choice::serves_screen_capture(p))
    PELM_FUZZ_CHECK(!choice::serves_input(p) && !choice::serves_clipboard(p));
  // mutter is named only where both of its interfaces answered.
  if (backend == choice::Backend::mutter) PELM_FUZZ_CHECK(p.screen_cast && p.remote_desktop);
  if (backend == choice::Backend::wlroots) PELM_FUZZ_CHECK(p.screencopy);
  return 0;
}
