#include "pelm-agent/src/uiql/json_out.hpp"

#include <algorithm>

#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_agent::uiql {

namespace json = pelm_base::json;

void sort_in_place(json::Value& value) {
  if (auto* a = value.if_array()) {
    for (auto& v : *a) sort_in_place(v);
    return;
  }
  auto* o = value.if_object();
  if (o == nullptr) return;
  auto& members = o->members();
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& x, const json::Member& y) {
                     return std::string_view(x.key) < std::string_view(y.key);
                   });
  // Repeated names: the last one given stands (stable sort keeps their order).
  json::Object::Members kept;
  kept.reserve(members.size());
  for (auto& m : members) {
    if (!kept.empty() && std::string_view(kept.back().key) == std::string_view(m.key)) {
      kept.back() = std::move(m);
    } else {
      kept.push_back(std::move(m));
    }
  }
  members = std::move(kept);
  for (auto& m : members) sort_in_place(m.value);
}

json::Value sorted(const json::Value& value) {
  json::Value copy = value;
  sort_in_place(copy);
  return copy;
}

namespace {
void make_utf8(json::Value& value) {
  if (auto* s = value.if_string()) {
    if (!pelm_base::text::is_valid_utf8(*s)) {
      value = json::Value(pelm_base::text::to_utf8_lossy(*s));
    }
    return;
  }
  if (auto* a = value.if_array()) {
    for (auto& v : *a) make_utf8(v);
    return;
  }
  if (auto* o = value.if_object()) {
    for (auto& m : o->members()) {
      if (!pelm_base::text::is_valid_utf8(m.key)) {
        m.key = json::String(pelm_base::text::to_utf8_lossy(m.key));
      }
      make_utf8(m.value);
    }
  }
}
}  // namespace

std::string write_sorted(const json::Value& value) {
  json::Value copy = sorted(value);
  auto text = json::write(copy);
  if (text) return std::move(*text);
  make_utf8(copy);
  sort_in_place(copy);
  auto again = json::write(copy);
  return again ? std::move(*again) : std::string("null");
}

}  // namespace pelm_agent::uiql
