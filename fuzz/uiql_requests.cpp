// What the operator's side sends on a UIQL or machine-tree channel, read as
// the agent reads it: the request envelope, the query it holds (read, then
// checked), the machine-tree refresh and its snapshot options. A query that
// reads is written and read back to the same record, the writer's text being
// stable; options that read are read again from what they give to the same
// values, and their limits stay within bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pelm-accessibility/src/snapshot/snapshot.hpp"
#include "pelm-accessibility/src/uiql/validate.hpp"
#include "pelm-accessibility/src/uiql_query/query.hpp"
#include "pelm-agent/src/machine_tree/session.hpp"
#include "pelm-agent/src/uiql/json_out.hpp"
#include "pelm-agent/src/uiql/request.hpp"
#include "pelm-base/src/json/parse.hpp"

namespace {

namespace json = pelm_base::json;
namespace uiql = pelm_accessibility::uiql;
using pelm_accessibility::SnapshotOptions;

void check_query(const json::Value& value) {
  auto query = uiql::read_query(value);
  if (!query) return;
  (void)uiql::validate_query(*query);
  auto text = uiql::write_query(*query);
  if (!text) return;  // a text member that is not UTF-8
  auto again = uiql::read_query(std::string_view(*text));
  PELM_FUZZ_CHECK(again.has_value());
  PELM_FUZZ_CHECK(*again == *query);
  auto text2 = uiql::write_query(*again);
  PELM_FUZZ_CHECK(text2 && *text2 == *text);
}

void check_options(const json::Value& given) {
  json::Value value = given;
  if (value.is_null()) value = json::Value(json::Object{});
  auto options = pelm_accessibility::read_snapshot_options_value(value);
  if (!options) return;
  PELM_FUZZ_CHECK(options->depth_limit() <= pelm_accessibility::kMaxDepth);
  PELM_FUZZ_CHECK(options->node_limit() >= 1 &&
                  options->node_limit() <= pelm_accessibility::kMaxNodes);
  // The worker reads the text the agent writes to its input
  // (write_snapshot_options: the value compact, its members sorted).
  auto text = pelm_agent::uiql::write_sorted(value);
  auto again = pelm_accessibility::read_snapshot_options(text);
  PELM_FUZZ_CHECK(again.has_value());
  PELM_FUZZ_CHECK(*again == *options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto request = pelm_agent::uiql::read_request(text)) check_query(request->query);
  if (auto refresh = pelm_agent::machine_tree::read_refresh(text)) check_options(refresh->options);
  if (auto value = json::parse(text)) {
    check_query(*value);
    check_options(*value);
  }
  (void)pelm_accessibility::read_snapshot_options(text);
  return 0;
}
