// Shared pieces of the connection road's tests: requests, bundles, control
// items and frames, and a development backend that answers REST calls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/net/tls.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-service/src/rest/bundle.hpp"
#include "pelm-service/src/rest/rest.hpp"
#include "pelm-service/tests/runtime_harness.hpp"

namespace pelm_service::runtime_testing {

namespace json = pelm_base::json;
using backend::BackendControl;
using backend::BackendEvent;

// A request for exactly this session (not quick).
inline backend::ServiceConnectionRequested request_for(const state::SessionEntry& session,
                                                       std::string id,
                                                       std::vector<std::string> capabilities = {
                                                           "video", "input"}) {
  backend::ServiceConnectionRequested r;
  r.service_connection_id = std::move(id);
  r.operator_id = "op-1";
  r.os_session_id = session.view.os_session_id;
  r.os_session_generation = session.view.os_session_generation;
  r.requested_capabilities = std::move(capabilities);
  return r;
}

// A quick request: the catalog picks the session.
inline backend::ServiceConnectionRequested quick_request(std::string id,
                                                         std::string operator_id = "op-1") {
  backend::ServiceConnectionRequested r;
  r.service_connection_id = std::move(id);
  r.operator_id = std::move(operator_id);
  r.requested_capabilities = {"video", "input"};
  r.quick = backend::QuickPeer{"Olga Operator", "Acme Support"};
  return r;
}

// The bundle the backend would answer for `record` (same codec, grants and
// policy, its agent and generation).
inline rest::AttemptBundle bundle_for(const state::ConnectionRecord& record, std::string attempt,
                                      std::uint64_t lease_ms = 30000) {
  rest::AttemptBundle b;
  b.service_connection_id = record.service_connection_id;
  b.communication_attempt_id = std::move(attempt);
  b.communication_channel_id = "chan-" + b.communication_attempt_id;
  b.agent_instance_id = record.agent_instance_id;
  b.os_session_id = record.os_session_id();
  b.os_session_generation = record.os_session_generation();
  b.agent_attach_ticket = rest::SecretString("ticket-" + b.communication_attempt_id);
  b.selected_codec = record.selected_codec;
  b.granted_capabilities = record.granted_capabilities;
  b.clipboard_policy = record.clipboard_policy;
  b.backend_epoch = "epoch-1";
  b.lease_generation = 1;
  b.lease_valid_for_ms = lease_ms;
  return b;
}

// The same bundle as the backend's JSON answer.
inline std::string bundle_json(const rest::AttemptBundle& b) {
  std::string caps;
  for (const auto& c : b.granted_capabilities) caps += (caps.empty() ? "\"" : ",\"") + c + "\"";
  return R"({"service_connection_id":")" + b.service_connection_id +
         R"(","communication_attempt_id":")" + b.communication_attempt_id +
         R"(","communication_channel_id":")" + b.communication_channel_id +
         R"(","agent_instance_id":")" + b.agent_instance_id + R"(","os_session_id":")" +
         b.os_session_id + R"(","os_session_generation":")" + b.os_session_generation +
         R"(","agent_attach_ticket":")" + std::string(b.agent_attach_ticket.expose()) +
         R"(","selected_codec":")" + b.selected_codec + R"(","granted_capabilities":[)" + caps +
         R"(],"backend_epoch":")" + b.backend_epoch + R"(","lease_generation":)" +
         std::to_string(b.lease_generation) + R"(,"lease_valid_for_ms":)" +
         std::to_string(b.lease_valid_for_ms) + "}";
}

template <class T>
const T* as(const std::optional<BackendControl>& item) {
  return item ? std::get_if<T>(&item->v) : nullptr;
}

// A frame's JSON and its fields.
inline std::string field(const json::Value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->find(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : std::string("<none>");
}
inline std::optional<std::uint64_t> number(const json::Value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->find(key) : nullptr;
  if (!m || !m->if_u64()) return std::nullopt;
  return *m->if_u64();
}
inline bool has(const json::Value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o && o->find(key) != nullptr;
}
// The next frame of `agent`, parsed (null when none comes).
inline json::Value frame_of(const FakeAgent& agent, std::chrono::milliseconds limit = 2000ms) {
  auto f = agent.next_frame(limit);
  if (!f) return json::Value();
  return parse_frame(*f);
}

// A session of the harness's fake discovery, in the catalog.
inline state::SessionEntry one_session(RuntimeHarness& h, std::string id = "macos:cgs:257") {
  h.host->set_sessions({RuntimeHarness::session(id, id + ":501:alice:aqua")});
  h.reconcile();
  auto e = h.entry(id);
  if (!e) throw std::runtime_error("no catalog entry");
  return *e;
}

// The development backend as a REST peer: scripted answers stand in for
// the backend's own, and its journal shows what was sent.
class RestPeer {
 public:
  RestPeer() {
    dev = pelm_base::test_support::DevBackend::start();
    pelm_base::net::test::set_extra_ca_files({dev->ca_file()});
    auto c = config::ServiceConfig::defaults();
    c.backend_control_url = dev->backend_control_url();
    c.backend_connect_timeout_ms = 5000;
    auto client = rest::RestClient::create(c);
    if (!client) throw std::runtime_error(client.error());
    rest = std::make_shared<const rest::BackendRest>(client->base(), client->client(),
                                                     rest::SecretString("session-token"));
  }
  ~RestPeer() { pelm_base::net::test::set_extra_ca_files({}); }

  // The next request to `path` answers with this status and JSON body.
  void script(std::string_view path, unsigned status, std::string_view json_body,
              unsigned delay_ms = 0) {
    dev->control_json("POST", "/_control/script",
                      R"({"path":")" + std::string(path) + R"(","status":)" +
                          std::to_string(status) + R"(,"delay_ms":)" + std::to_string(delay_ms) +
                          R"(,"body":)" + *json::write(json::Value(json_body)) +
                          R"(,"headers":{"Content-Type":"application/json"}})");
  }
  // The bodies sent to `path`, in order.
  std::vector<std::string> bodies(std::string_view path) const {
    std::vector<std::string> out;
    auto all = dev->requests(0, "&path=" + std::string(path));
    for (const auto& e : *all.if_array()) {
      const auto* b = e.if_object()->find("body");
      out.emplace_back(b && b->is_string() ? b->as_string() : "");
    }
    return out;
  }

  std::unique_ptr<pelm_base::test_support::DevBackend> dev;
  std::shared_ptr<const rest::BackendRest> rest;
};

}  // namespace pelm_service::runtime_testing
