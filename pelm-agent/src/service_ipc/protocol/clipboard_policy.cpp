#include "pelm-agent/src/service_ipc/protocol/clipboard_policy.hpp"

#include <algorithm>
#include <string_view>

#include "pelm-rmm-proto/src/framing/wire_read.hpp"

namespace pelm_agent::service_ipc::protocol {

namespace json = pelm_base::json;
namespace wire = pelm_rmm_proto::framing::wire;
using wire::into;

namespace {

constexpr std::uint64_t kMaxTextBytes = 16777216;
constexpr std::uint64_t kMaxImageBytes = 67108864;
constexpr std::uint32_t kMaxFormats = 16;

bool known_format(std::string_view f) {
  return f == "text/plain;charset=utf-8" || f == "text/html;charset=utf-8" || f == "text/rtf" ||
         f == "image/png";
}

}  // namespace

std::expected<ClipboardPolicy, json::Error> read_clipboard_policy(const json::Value& value) {
  static const json::RecordShape shape{.expecting = "struct ClipboardPolicy"};
  ClipboardPolicy p;
  auto r = wire::read_record(value, shape, [&](json::RecordReader& f) {
    f.optional_with("version", into(p.version));
    f.optional_with("enabled", into(p.enabled));
    f.optional_with("direction", into(p.direction));
    f.optional_with("formats", into(p.formats));
    f.optional_with("files", into(p.files));
    f.optional_with("max_text_bytes", into(p.max_text_bytes));
    f.optional_with("max_image_bytes", into(p.max_image_bytes));
    f.optional_with("max_formats", into(p.max_formats));
    f.optional_with("auto_sync", into(p.auto_sync));
    f.optional_with("initial_sync", into(p.initial_sync));
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return p;
}

bool clipboard_attempt_policy_valid(const ClipboardPolicy& p,
                                    std::span<const std::string> granted_capabilities) {
  const bool granted = std::find(granted_capabilities.begin(), granted_capabilities.end(),
                                 "clipboard") != granted_capabilities.end();
  if (p.version != 1) return false;
  if (p.enabled != granted) return false;
  if (p.max_text_bytes < 1 || p.max_text_bytes > kMaxTextBytes) return false;
  if (p.max_image_bytes < 1 || p.max_image_bytes > kMaxImageBytes) return false;
  if (p.max_formats < 1 || p.max_formats > kMaxFormats) return false;
  if (p.formats.size() > p.max_formats) return false;
  if (p.auto_sync || p.initial_sync != "none") return false;
  for (std::size_t i = 0; i < p.formats.size(); ++i) {
    if (!known_format(p.formats[i])) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (p.formats[j] == p.formats[i]) return false;
    }
  }
  if (!p.enabled) return p.direction == "disabled" && p.formats.empty() && !p.files;
  const bool direction_ok = p.direction == "bidirectional" || p.direction == "client_to_agent" ||
                            p.direction == "agent_to_client";
  return direction_ok && (!p.formats.empty() || p.files);
}

}  // namespace pelm_agent::service_ipc::protocol
