// The readers of a Wayland compositor's clipboard offers, which any
// application shapes (the MIME types it offers, the bytes under each):
// - mutter's SelectionOwnerChanged options, an a{sv} built from the input
//   with values of every type under every key, read as mutter's session
//   reads them and compared with what they say;
// - a wlroots data-control device's offers, a sequence of its events taken
//   from the input: each offer is destroyed exactly once, the selection is
//   the offer named last with exactly the types it offered;
// - the pasteboard over a backend that offers the input's types and bytes:
//   each pasteboard type reads as the first of its names on offer that is
//   within the size limit, converted as the X server's selection is.
#include <sys/mman.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/input_bytes.hpp"
#include "linux-host/desktop/pasteboard_formats.hpp"
#include "linux-host/facilities/wayland/compositor_clipboard.hpp"
#include "linux-host/facilities/wayland/compositor_pasteboard.hpp"
#include "linux-host/facilities/wayland/mutter_selection.hpp"
#include "linux-host/facilities/wayland/wlr_offers.hpp"

namespace {

namespace wl = linux_host::wayland;
namespace pb = linux_host::pasteboard;
namespace formats = pb::formats;

// The input, as offers and their types.
struct Input : pelm_fuzz::InputBytes {
  // A MIME type: one the pasteboard reads, or printable bytes of any kind.
  std::string mime() {
    static const char* const kKnown[] = {"UTF8_STRING",        "text/plain;charset=utf-8",
                                         "text/plain",         "STRING",
                                         "text/html",          "text/rtf",
                                         "application/rtf",    "image/png",
                                         "image/tiff",         formats::kUriList,
                                         formats::kGnomeFiles, "com.zedeviv.clipboard.owner-v1"};
    const std::uint8_t pick = byte();
    if (pick < 200) return kKnown[pick % std::size(kKnown)];
    std::string out = bytes(12);
    for (char& c : out) c = static_cast<char>(' ' + static_cast<std::uint8_t>(c) % 95);
    return out;
  }
};

// ---- mutter: SelectionOwnerChanged -------------------------------------------

sd_bus* message_bus() {
  // A bus object in a state that makes messages; it never talks to anyone.
  static sd_bus* bus = [] {
    int pair[2];
    PELM_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    sd_bus* b = nullptr;
    PELM_FUZZ_CHECK(sd_bus_new(&b) >= 0);
    PELM_FUZZ_CHECK(sd_bus_set_fd(b, pair[0], pair[0]) >= 0);
    PELM_FUZZ_CHECK(sd_bus_start(b) >= 0);
    return b;
  }();
  return bus;
}

void mutter_owner(Input& in) {
  sd_bus_message* m = nullptr;
  PELM_FUZZ_CHECK(sd_bus_message_new_signal(message_bus(), &m, "/org/gnome/Mutter/RemoteDesktop",
                                            "org.gnome.Mutter.RemoteDesktop.Session",
                                            "SelectionOwnerChanged") >= 0);
  wl::SelectionOwner wanted;
  PELM_FUZZ_CHECK(sd_bus_message_open_container(m, 'a', "{sv}") >= 0);
  for (int entries = in.byte() % 5; entries > 0; --entries) {
    const std::uint8_t shape = in.byte();
    static const char* const kKeys[] = {"mime-types", "session-is-owner", "other", ""};
    const std::string key = kKeys[shape % 4];
    PELM_FUZZ_CHECK(sd_bus_message_open_container(m, 'e', "sv") >= 0);
    PELM_FUZZ_CHECK(sd_bus_message_append(m, "s", key.c_str()) >= 0);
    std::vector<std::string> types;
    for (int n = in.byte() % 4; n > 0; --n) types.push_back(in.mime());
    switch ((shape >> 2) % 6) {
      case 0:    // as
      case 1: {  // (as), as mutter sends it
        const bool wrapped = (shape >> 2) % 6 == 1;
        PELM_FUZZ_CHECK(sd_bus_message_open_container(m, 'v', wrapped ? "(as)" : "as") >= 0);
        if (wrapped) PELM_FUZZ_CHECK(sd_bus_message_open_container(m, 'r', "as") >= 0);
        PELM_FUZZ_CHECK(sd_bus_message_open_container(m, 'a', "s") >= 0);
        for (const auto& t : types) PELM_FUZZ_CHECK(sd_bus_message_append(m, "s", t.c_str()) >= 0);
        PELM_FUZZ_CHECK(sd_bus_message_close_container(m) >= 0);
        if (wrapped) PELM_FUZZ_CHECK(sd_bus_message_close_container(m) >= 0);
        PELM_FUZZ_CHECK(sd_bus_message_close_container(m) >= 0);
        if (key == "mime-types")
          wanted.mime_types.insert(wanted.mime_types.end(), types.begin(), types.end());
        break;
      }
      case 2: {  // b
        const int b = shape >> 7;
        PELM_FUZZ_CHECK(sd_bus_message_append(m, "v", "b", b) >= 0);
        if (key == "session-is-owner") wanted.ours = b != 0;
        break;
      }
      case 3:  // s
        PELM_FUZZ_CHECK(sd_bus_message_append(m, "v", "s", types.empty() ? "" : types[0].c_str()) >=
                        0);
        break;
      case 4:  // a(s): a list, but not of strings
        PELM_FUZZ_CHECK(sd_bus_message_open_container(m, 'v', "a(s)") >= 0);
        PELM_FUZZ_CHECK(sd_bus_message_open_container(m, 'a', "(s)") >= 0);
        for (const auto& t : types)
          PELM_FUZZ_CHECK(sd_bus_message_append(m, "(s)", t.c_str()) >= 0);
        PELM_FUZZ_CHECK(sd_bus_message_close_container(m) >= 0);
        PELM_FUZZ_CHECK(sd_bus_message_close_container(m) >= 0);
        break;
      default:  // a variant in the variant
        PELM_FUZZ_CHECK(sd_bus_message_append(m, "v", "v", "u", std::uint32_t{shape}) >= 0);
        break;
    }
    PELM_FUZZ_CHECK(sd_bus_message_close_container(m) >= 0);
  }
  PELM_FUZZ_CHECK(sd_bus_message_close_container(m) >= 0);
  PELM_FUZZ_CHECK(sd_bus_message_seal(m, 1, 0) >= 0);
  PELM_FUZZ_CHECK(sd_bus_message_rewind(m, true) >= 0);
  const wl::SelectionOwner read = wl::read_selection_owner(m);
  PELM_FUZZ_CHECK(read.mime_types == wanted.mime_types);
  PELM_FUZZ_CHECK(read.ours == wanted.ours);
  sd_bus_message_unref(m);
}

// ---- wlroots: the data-control device's offers -------------------------------

std::map<std::uintptr_t, int>* destroyed = nullptr;
void note_destroyed(void* proxy) { ++(*destroyed)[reinterpret_cast<std::uintptr_t>(proxy)]; }

void wlroots_offers(Input& in) {
  std::map<std::uintptr_t, int> gone;
  destroyed = &gone;
  wl::DataOffers offers(&note_destroyed);
  // The compositor's objects: numbers that stand for its proxies.
  std::map<std::uintptr_t, std::vector<std::string>> live;  // and what each offered
  std::map<std::uintptr_t, wl::DataOffers::Offer*> handles;
  std::uintptr_t next = 1;
  std::optional<std::uintptr_t> selection;
  std::uint64_t changes = 0;
  bool known = false;
  for (int events = in.byte() % 24; events > 0 && !in.rest.empty(); --events) {
    const std::uint8_t what = in.byte();
    if (what % 3 == 0) {  // data_offer
      const std::uintptr_t id = next++;
      handles[id] = offers.announced(reinterpret_cast<void*>(id));
      live[id];
    } else if (what % 3 == 1 && !live.empty()) {  // offer, on a live offer
      auto it = live.begin();
      std::advance(it, in.byte() % live.size());
      const std::string type = in.mime();
      wl::DataOffers::offered(handles[it->first], type.c_str());
      it->second.push_back(type);
    } else {  // selection: a live offer, or none
      const bool ours = (what & 0x80) != 0;
      std::optional<std::uintptr_t> named;
      if (!live.empty() && (what & 0x40) == 0) {
        auto it = live.begin();
        std::advance(it, in.byte() % live.size());
        named = it->first;
      }
      offers.selected(named ? reinterpret_cast<void*>(*named) : nullptr, ours);
      // Every offer goes but the one named, unless the clipboard is ours.
      for (auto it = live.begin(); it != live.end();) {
        if (!ours && named && it->first == *named && selection != named) {
          ++it;
        } else {
          handles.erase(it->first);
          it = live.erase(it);
        }
      }
      selection = ours || !named || !live.contains(*named) ? std::nullopt : named;
      if (known && !ours) ++changes;
      known = true;
    }
    for (const auto& [id, count] : gone) {
      PELM_FUZZ_CHECK(count == 1 && !live.contains(id));
    }
    const auto* now = offers.selection();
    PELM_FUZZ_CHECK((now != nullptr) == selection.has_value());
    if (now != nullptr) {
      PELM_FUZZ_CHECK(reinterpret_cast<std::uintptr_t>(now->proxy) == *selection);
      PELM_FUZZ_CHECK(now->mime_types == live[*selection]);
    }
    PELM_FUZZ_CHECK(offers.changes() == changes);
  }
  offers.clear();
  PELM_FUZZ_CHECK(gone.size() == next - 1);
  for (const auto& [id, count] : gone) PELM_FUZZ_CHECK(count == 1);
  destroyed = nullptr;
}

// ---- the pasteboard over an offering backend --------------------------------

class OfferingBackend final : public wl::ClipboardBackend {
 public:
  std::vector<std::pair<std::string, std::string>> offered;  // type, bytes
  bool enable_clipboard() override { return true; }
  std::uint64_t selection_changes() const override { return 1; }
  std::optional<wl::SelectionOwner> selection_owner() const override {
    wl::SelectionOwner owner;
    for (const auto& [type, bytes] : offered) owner.mime_types.push_back(type);
    return owner;
  }
  int selection_read(const std::string& mime_type) override {
    for (const auto& [type, bytes] : offered) {
      if (type != mime_type) continue;
      const int fd = ::memfd_create("pelm-fuzz-offer", MFD_CLOEXEC);
      PELM_FUZZ_CHECK(fd >= 0);
      PELM_FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) ==
                      static_cast<ssize_t>(bytes.size()));
      PELM_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
      return fd;
    }
    return -1;
  }
  bool set_selection(const std::vector<std::string>&, Provider) override { return false; }
};

void pasteboard_reads(Input& in) {
  auto backend = std::make_shared<OfferingBackend>();
  for (int n = in.byte() % 6; n > 0; --n) {
    std::string type = in.mime();
    backend->offered.emplace_back(std::move(type), in.bytes(255));
  }
  const std::size_t limit = 64 + in.byte();
  wl::CompositorPasteboard board(
      [backend] { return backend; },
      {.read_stall = std::chrono::milliseconds(1000), .max_read_bytes = limit});
  // What the first offer of a name holds, within the limit.
  auto held = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [type, bytes] : backend->offered) {
      if (type == name) return bytes.size() <= limit ? std::optional(bytes) : std::nullopt;
    }
    return std::nullopt;
  };
  for (const formats::TypeTargets& t : formats::type_targets()) {
    std::optional<pb::Bytes> wanted;
    for (const std::string& name : formats::read_names(t.type)) {
      if (auto bytes = held(name)) {
        wanted = formats::as_type(name, t.type, pb::Bytes(bytes->begin(), bytes->end()));
        break;
      }
    }
    const auto length = board.length_for_type(t.type);
    PELM_FUZZ_CHECK(length.has_value() == wanted.has_value());
    if (length) PELM_FUZZ_CHECK(*length == wanted->size());
    PELM_FUZZ_CHECK(board.data_for_type(t.type) == wanted);
  }
  std::vector<std::string> urls;
  for (const char* name : {formats::kUriList, formats::kGnomeFiles}) {
    if (auto bytes = held(name)) {
      urls = formats::url_lines(pb::Bytes(bytes->begin(), bytes->end()),
                                std::string_view(name) == formats::kGnomeFiles);
      break;
    }
  }
  if (urls.size() > 3) urls.resize(3);
  PELM_FUZZ_CHECK(board.file_urls(3) == urls);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{{std::string_view(reinterpret_cast<const char*>(data), size)}};
  switch (in.byte() % 3) {
    case 0:
      mutter_owner(in);
      break;
    case 1:
      wlroots_offers(in);
      break;
    default:
      pasteboard_reads(in);
      break;
  }
  return 0;
}
