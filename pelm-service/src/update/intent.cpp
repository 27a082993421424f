#include "pelm-service/src/update/intent.hpp"

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/json/write.hpp"

namespace pelm_service::update {

namespace json = pelm_base::json;

std::expected<std::string, json::Error> write_intent(const UpdateIntent& intent) {
  json::Object o;
  o.push_back("from", intent.from);
  o.push_back("to", intent.to);
  o.push_back("started_at", intent.started_at);
  return json::write_pretty(json::Value(std::move(o)));
}

std::expected<UpdateIntent, json::Error> read_intent(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  UpdateIntent intent;
  auto r = json::read_record(*tree, {.expecting = "struct UpdateIntent"},
                             [&](json::RecordReader& reader) {
                               reader.required("from", intent.from);
                               reader.required("to", intent.to);
                               reader.required("started_at", intent.started_at);
                             });
  if (!r) return std::unexpected(std::move(r.error()));
  return intent;
}

}  // namespace pelm_service::update
