// The readers of AT-SPI answers (linux-host/facilities/atspi/answers.*)
// over any answer an application on the accessibility bus can send: the bus
// passes only well-formed messages, of any signature, so the input describes
// one (its values' types, nested structures, arrays, variants and
// dictionaries, then the values), the message is built and sealed with
// sd-bus, and every reader reads it from its start. No reader may crash or
// read past the message, and a reader given the shape it expects reads back
// what was written.
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "linux-host/facilities/atspi/answers.hpp"

namespace {

namespace answers = linux_host::accessibility::live::answers;

// The input, consumed from the front; zeros once it is used up.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string text(std::size_t most) {
    std::string out;
    const std::size_t n = byte() % (most + 1);
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A type of the D-Bus type system, as far as answers use it.
struct Type {
  char code = 'i';  // s o b i u x d v ( a e
  std::vector<Type> items;
};

std::string signature(const Type& t) {
  switch (t.code) {
    case '(': {
      std::string s = "(";
      for (const Type& i : t.items) s += signature(i);
      return s + ")";
    }
    case 'a':
      return "a" + signature(t.items.front());
    case 'e':
      return "{" + signature(t.items[0]) + signature(t.items[1]) + "}";
    default:
      return std::string(1, t.code);
  }
}

Type basic(Bytes& in) {
  static constexpr char kBasic[] = {'s', 'o', 'b', 'i', 'u', 'x', 'd'};
  return {kBasic[in.byte() % sizeof kBasic], {}};
}

Type make_type(Bytes& in, int depth) {
  const std::uint8_t pick = in.byte() % (depth > 3 ? 7 : 12);
  if (pick < 7) return basic(in);
  switch (pick) {
    case 7:
      return {'v', {}};
    case 8: {
      Type t{'(', {}};
      const int n = 1 + in.byte() % 4;
      for (int i = 0; i < n; ++i) t.items.push_back(make_type(in, depth + 1));
      return t;
    }
    case 9:
      return {'a', {make_type(in, depth + 1)}};
    case 10:  // a dictionary: an array of entries with a basic key
      return {'a', {{'e', {basic(in), make_type(in, depth + 1)}}}};
    default:  // the shapes the answers have, so that the fuzzer finds them at once
      switch (in.byte() % 4) {
        case 0:
          return {'(', {{'s', {}}, {'o', {}}}};
        case 1:
          return {'a', {{'(', {{'s', {}}, {'o', {}}}}}};
        case 2:
          return {'a', {{'e', {{'s', {}}, {'v', {}}}}}};
        default:
          return {'(', {{'i', {}}, {'i', {}}, {'i', {}}, {'i', {}}}};
      }
  }
}

// A valid object path from the input: "/" and up to three plain elements.
std::string object_path(Bytes& in) {
  std::string path;
  const int n = in.byte() % 4;
  for (int i = 0; i < n; ++i) path += "/a" + std::to_string(in.byte() % 8);
  return path.empty() ? "/" : path;
}

// Appends one value of `t`; false when sd-bus refused it (a text that is no
// valid UTF-8, say), which ends the message.
bool append(sd_bus_message* m, const Type& t, Bytes& in, int depth) {
  switch (t.code) {
    case 's': {
      const std::string s = in.text(24);
      if (std::memchr(s.data(), 0, s.size()) != nullptr) return false;
      return sd_bus_message_append_basic(m, 's', s.c_str()) >= 0;
    }
    case 'o': {
      const std::string p = object_path(in);
      return sd_bus_message_append_basic(m, 'o', p.c_str()) >= 0;
    }
    case 'b': {
      const int v = in.byte() & 1;
      return sd_bus_message_append_basic(m, 'b', &v) >= 0;
    }
    case 'i':
    case 'u': {
      const std::uint32_t v = in.word();
      return sd_bus_message_append_basic(m, t.code, &v) >= 0;
    }
    case 'x': {
      const std::int64_t v = (std::int64_t{in.word()} << 32) | in.word();
      return sd_bus_message_append_basic(m, 'x', &v) >= 0;
    }
    case 'd': {
      const std::uint64_t bits = (std::uint64_t{in.word()} << 32) | in.word();
      double v = 0;
      std::memcpy(&v, &bits, sizeof v);
      return sd_bus_message_append_basic(m, 'd', &v) >= 0;
    }
    case 'v': {
      const Type inner = make_type(in, depth + 1);
      if (sd_bus_message_open_container(m, 'v', signature(inner).c_str()) < 0) return false;
      return append(m, inner, in, depth + 1) && sd_bus_message_close_container(m) >= 0;
    }
    case '(': {
      std::string contents;
      for (const Type& i : t.items) contents += signature(i);
      if (sd_bus_message_open_container(m, 'r', contents.c_str()) < 0) return false;
      for (const Type& i : t.items) {
        if (!append(m, i, in, depth + 1)) return false;
      }
      return sd_bus_message_close_container(m) >= 0;
    }
    case 'a': {
      const Type& item = t.items.front();
      if (sd_bus_message_open_container(m, 'a', signature(item).c_str()) < 0) return false;
      const int n = in.byte() % 5;
      for (int i = 0; i < n; ++i) {
        if (!append(m, item, in, depth + 1)) return false;
      }
      return sd_bus_message_close_container(m) >= 0;
    }
    case 'e': {
      const std::string contents = signature(t.items[0]) + signature(t.items[1]);
      if (sd_bus_message_open_container(m, 'e', contents.c_str()) < 0) return false;
      return append(m, t.items[0], in, depth + 1) && append(m, t.items[1], in, depth + 1) &&
             sd_bus_message_close_container(m) >= 0;
    }
  }
  return false;
}

// A bus object to make messages on: never connected to anything.
sd_bus* message_bus() {
  static sd_bus* bus = [] {
    sd_bus* b = nullptr;
    int fds[2] = {-1, -1};
    if (sd_bus_new(&b) < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 ||
        sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0) {
      std::abort();
    }
    return b;
  }();
  return bus;
}

void read_all(sd_bus_message* m) {
  auto again = [&] { PELM_FUZZ_CHECK(sd_bus_message_rewind(m, 1) >= 0); };
  answers::Ref2 ref;
  again();
  (void)answers::read_reference(m, ref);
  again();
  (void)answers::read_reference_array(m);
  again();
  (void)answers::read_string(m);
  again();
  (void)answers::read_string_set(m);
  again();
  (void)answers::read_states(m);
  again();
  (void)answers::read_basics(m);
  again();
  (void)answers::read_string_property(m);
  again();
  (void)answers::read_reference_property(m);
  again();
  (void)answers::read_extents(m);
  again();
  (void)answers::read_int_property(m);
  again();
  (void)answers::read_double_property(m);
  again();
  (void)answers::read_boolean(m);
  again();
  (void)answers::read_int(m);
  again();
  (void)answers::read_uint(m);
  again();
  (void)answers::read_event_detail(m);
}

// Readers given exactly their shape read back what was written.
void check_known_shapes() {
  sd_bus_message* m = nullptr;
  PELM_FUZZ_CHECK(sd_bus_message_new_signal(message_bus(), &m, "/a", "a.b", "C") >= 0);
  PELM_FUZZ_CHECK(sd_bus_message_append(m, "a(so)a{sv}(iiii)", 1, ":1.7", "/a/1", 2, "Name", "s",
                                        "Press me", "Parent", "(so)", ":1.7", "/a/0", 1, -2, 3,
                                        4) >= 0);
  PELM_FUZZ_CHECK(sd_bus_message_seal(m, 1, 0) >= 0);
  PELM_FUZZ_CHECK(sd_bus_message_rewind(m, 1) >= 0);
  const auto list = answers::read_reference_array(m);
  PELM_FUZZ_CHECK(list && list->size() == 1 && (*list)[0].path == "/a/1");
  const answers::Basics basics = answers::read_basics(m);
  PELM_FUZZ_CHECK(basics.name == "Press me" && basics.parent && basics.parent->path == "/a/0");
  const auto extents = answers::read_extents(m);
  PELM_FUZZ_CHECK(extents && extents->origin.x == 1 && extents->origin.y == -2 &&
                  extents->size.height == 4);
  sd_bus_message_unref(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool checked = (check_known_shapes(), true);
  (void)checked;
  Bytes in(data, size);
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(message_bus(), &m, "/org/a11y/atspi/accessible/1",
                                "org.a11y.atspi.Event.Object", "StateChanged") < 0) {
    return 0;
  }
  const int values = 1 + in.byte() % 5;
  for (int i = 0; i < values; ++i) {
    const Type t = make_type(in, 0);
    if (!append(m, t, in, 0)) break;
  }
  // A message left with an open container cannot be sealed: nothing to read.
  if (sd_bus_message_seal(m, 1, 0) >= 0) read_all(m);
  sd_bus_message_unref(m);
  return 0;
}
