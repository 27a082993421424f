#include "pelm-rmm-proto/src/agent_link/clipboard_policy.hpp"

#include <utility>

#include "pelm-rmm-proto/src/framing/wire_read.hpp"

namespace pelm_rmm_proto::agent_link {

namespace json = pelm_base::json;
namespace wire = framing::wire;
using wire::into;

void write_clipboard_policy(ObjectWriter& object, const ClipboardPolicy& policy) {
  object.key("clipboard_policy");
  ObjectWriter p(object.buffer());
  p.u64("version", policy.version);
  p.boolean("enabled", policy.enabled);
  p.text("direction", policy.direction);
  p.texts("formats", policy.formats);
  p.boolean("files", policy.files);
  p.u64("max_text_bytes", policy.max_text_bytes);
  p.u64("max_image_bytes", policy.max_image_bytes);
  p.u64("max_formats", policy.max_formats);
  p.boolean("auto_sync", policy.auto_sync);
  p.text("initial_sync", policy.initial_sync);
  p.close();
}

Read<ClipboardPolicy> read_clipboard_policy(const json::Value& value, ClipboardPolicy absent) {
  static const json::RecordShape shape{.expecting = "struct ClipboardPolicy"};
  ClipboardPolicy p = std::move(absent);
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

}  // namespace pelm_rmm_proto::agent_link
