// The agent's channel WebSocket: the decoder of the server's frames on any
// byte stream, and the channel texts read from every text message it gives
// (and from the whole input as one text), the quick gate's answers among
// them. The stream is decoded once whole and once in chunks of the size the
// first byte gives: both must give the same items and end the same way.
// Every item keeps the decoder's limits, and no reader's error repeats a
// value it was sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/json_values.hpp"
#include "pelm-agent/src/net/ws_frame.hpp"
#include "pelm-agent/src/session/channel_texts.hpp"
#include "pelm-agent/src/session/quick_gate.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace {

namespace frame = pelm_agent::net::frame;
namespace session = pelm_agent::session;

struct Outcome {
  std::vector<frame::Item> items;
  std::optional<std::string> error;
};

Outcome decode(std::string_view stream, std::size_t chunk) {
  Outcome out;
  frame::Decoder decoder;
  std::size_t fed = 0;
  for (;;) {
    auto item = decoder.next();
    if (!item) {
      PELM_FUZZ_CHECK(!item.error().message.empty());
      out.error = item.error().message;
      return out;
    }
    if (*item) {
      out.items.push_back(std::move(**item));
      continue;
    }
    if (fed == stream.size()) return out;
    const std::size_t n = std::min(chunk, stream.size() - fed);
    decoder.feed(stream.substr(fed, n));
    fed += n;
  }
}

bool same(const frame::Item& a, const frame::Item& b) {
  return a.kind == b.kind && a.data == b.data && a.close_code == b.close_code &&
         a.close_reason == b.close_reason;
}

void check_item(const frame::Item& item) {
  using Kind = frame::Item::Kind;
  const std::string_view data(item.data.data(), item.data.size());
  switch (item.kind) {
    case Kind::Text:
      PELM_FUZZ_CHECK(pelm_base::text::is_valid_utf8(data));
      [[fallthrough]];
    case Kind::Binary:
      PELM_FUZZ_CHECK(data.size() <= frame::kMaxMessage);
      break;
    case Kind::Ping:
    case Kind::Pong:
      PELM_FUZZ_CHECK(data.size() <= 125);
      break;
    case Kind::Close:
      PELM_FUZZ_CHECK(item.close_reason.size() <= 123);
      PELM_FUZZ_CHECK(pelm_base::text::is_valid_utf8(item.close_reason));
      PELM_FUZZ_CHECK(item.close_code || item.close_reason.empty());
      break;
  }
}

void read_texts(std::string_view text) {
  const auto no_value = [&](const session::Error& e) {
    PELM_FUZZ_CHECK(!pelm_fuzz::repeats_a_value(text, e.to_string()));
  };
  if (auto r = session::read_channel_attach_result(text); !r) no_value(r.error());
  if (auto r = session::read_backend_control_message(text); !r) no_value(r.error());
  if (auto r = session::read_start_rc(text); !r) no_value(r.error());
  if (auto r = session::start_version_is_one(text); !r) no_value(r.error());
  if (auto gate = session::ClientGateFrame::parse(text)) {
    if (const auto* auth = std::get_if<session::ClientGateFrame::Auth>(&gate->answer)) {
      PELM_FUZZ_CHECK(!auth->password.empty() && auth->password.size() <= 1024);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 32;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = decode(stream, stream.size() + 1);
  const Outcome chunked = decode(stream, chunk);
  PELM_FUZZ_CHECK(whole.items.size() == chunked.items.size());
  for (std::size_t i = 0; i < whole.items.size(); ++i) {
    PELM_FUZZ_CHECK(same(whole.items[i], chunked.items[i]));
    check_item(whole.items[i]);
    if (whole.items[i].kind == frame::Item::Kind::Text) {
      read_texts(std::string_view(whole.items[i].data.data(), whole.items[i].data.size()));
    }
  }
  PELM_FUZZ_CHECK(whole.error == chunked.error);

  read_texts(stream);

  // What the agent writes back on this channel: a close payload within a
  // control frame's limit, cut at a character boundary.
  if (stream.size() >= 2) {
    const auto code = static_cast<std::uint16_t>((data[1] << 8) | data[0]);
    const std::string close = frame::close_payload(code, stream);
    PELM_FUZZ_CHECK(close.size() <= 125);
    if (pelm_base::text::is_valid_utf8(stream)) {
      PELM_FUZZ_CHECK(pelm_base::text::is_valid_utf8(std::string_view(close).substr(2)));
    }
  }
  return 0;
}
