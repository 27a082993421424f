// The UIQL worker's answer as the agent reads it back from the worker's
// pipe: a query, image or action result, or an error. Decoding never
// crashes; what decodes is written in the channel's form as one record of
// "result" or "error"; an image's descriptor, written in the worker's form,
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.hpp"
#include "pelm-agent/src/uiql/outcome.hpp"
#include "pelm-base/src/json/write.hpp"

namespace {

namespace uiql = pelm_agent::uiql;
namespace json = pelm_base::json;

bool same(const uiql::ImageDescriptor& a, const uiql::ImageDescriptor& b) {
  return a.id == b.id && a.mime_type == b.mime_type && a.width == b.width && a.height == b.height &&
         a.byte_length == b.byte_length && a.quality == b.quality;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto outcome = uiql::decode_outcome(text);
  if (!outcome) return 0;

  const json::Value payload = uiql::payload_value(*outcome);
  const json::Object* object = payload.if_object();
  PELM_FUZZ_CHECK(object != nullptr && object->size() == 1);
  const bool is_error = std::holds_alternative<uiql::QueryError>(*outcome);
  PELM_FUZZ_CHECK(object->find(is_error ? "error" : "result") != nullptr);
  std::string written;
  PELM_FUZZ_CHECK(json::write(payload, written).has_value());

  if (const auto* image = std::get_if<uiql::ImageResult>(&*outcome)) {
    const json::Value descriptor = uiql::descriptor_value(image->image);
    auto again = pelm_accessibility::uiql::read_image_info(descriptor);
    PELM_FUZZ_CHECK(again.has_value());
    PELM_FUZZ_CHECK(same(*again, image->image));
    PELM_FUZZ_CHECK(uiql::image_id_text(image->image.id).size() == 36);
  }
  return 0;
}
