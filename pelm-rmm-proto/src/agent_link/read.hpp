// The helpers that this folder's readers share; not for other callers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-rmm-proto/src/agent_link/link.hpp"
#include "pelm-rmm-proto/src/framing/wire_read.hpp"

namespace pelm_rmm_proto::agent_link::detail {

// A record from a parsed value: `fields(RecordReader&, T&)` declares its
// fields in the order of the array form. Values are never described in
// errors (pelm_rmm_proto::framing::wire).
template <class T, class F>
Read<T> read_parsed(const pelm_base::json::Value& value, const pelm_base::json::RecordShape& shape,
                    F&& fields) {
  T out{};
  auto r = framing::wire::read_record(value, shape,
                                      [&](pelm_base::json::RecordReader& f) { fields(f, out); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// `type` and `protocol_version`, both required: how every record starts but
// the launcher's prompts and results.
inline void read_header(pelm_base::json::RecordReader& f, std::string& type,
                        std::uint32_t& protocol_version) {
  f.required_with("type", framing::wire::into(type));
  f.required_with("protocol_version", framing::wire::into(protocol_version));
}

// The same from a frame's text: one JSON value, only white space after it.
template <class T, class F>
Read<T> read_frame_text(std::string_view text, const pelm_base::json::RecordShape& shape,
                        F&& fields) {
  auto value = framing::wire::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_parsed<T>(*value, shape, std::forward<F>(fields));
}

// The field reader of a nested record that has a reader of its own
// (Read<T> reader(const Value&)).
template <class T, class Reader>
auto nested(T& out, Reader reader) {
  return [&out, reader](const pelm_base::json::Value& v) -> pelm_base::json::ReadResult {
    auto r = reader(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  };
}

}  // namespace pelm_rmm_proto::agent_link::detail
