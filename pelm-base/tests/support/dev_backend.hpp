// Test support: the development backend (tools/dev-backend) as a child
// process, and blocking calls to its control API.
//
//   auto dev = test_support::DevBackend::start();        // TLS, a fresh state dir
//   dev->control("POST", "/_control/script", R"({"path":"/v1/x","status":503})");
//   auto journal = dev->control_json("GET", "/_control/requests?since=0");
//
// The control API is spoken over a plain loopback socket by a tiny blocking
// client of its own, so that tests of the product's HTTP client do not lean
// on that client. The process is stopped (SIGTERM, then SIGKILL) and reaped
// when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/json/value.hpp"

namespace pelm_base::test_support {

struct ControlAnswer {
  unsigned status = 0;
  std::string body;
};

class DevBackend {
 public:
  struct Options {
    bool insecure = false;
    std::string host = "127.0.0.1";  // the listening address
    std::vector<std::string> extra_args;
  };

  // Starts the backend and waits for its ready line; throws std::runtime_error
  // when it does not come up.
  static std::unique_ptr<DevBackend> start(Options options);
  static std::unique_ptr<DevBackend> start() { return start(Options{}); }
  ~DevBackend();
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  // Fields of the ready line.
  const json::Value& ready() const { return ready_; }
  std::string ready_string(std::string_view key) const;
  std::string backend_control_url() const { return ready_string("backend_control_url"); }
  std::string api_base() const { return ready_string("api_base"); }
  std::string gateway_url() const { return ready_string("gateway_url"); }
  std::string events_url() const { return ready_string("events_url"); }
  std::string ca_file() const { return ready_string("ca_file"); }
  std::uint16_t port() const;

  // A control API call with an optional JSON body; throws on transport errors.
  ControlAnswer control(std::string_view method, std::string_view path,
                        std::string_view json_body = {}) const;
  // The same, parsed; throws unless the status is 2xx and the body is JSON.
  json::Value control_json(std::string_view method, std::string_view path,
                           std::string_view json_body = {}) const;

  // Journal entries (HTTP requests and WebSocket messages) after `since`,
  // filtered as the control API allows (for example "&path=/v1/x").
  json::Value requests(std::uint64_t since = 0, std::string_view filter = {}) const;
  // The number of journal entries so far (the `next` of the journal).
  std::uint64_t journal_next() const;

  pid_t pid() const { return pid_; }

 private:
  DevBackend() = default;
  pid_t pid_ = -1;
  json::Value ready_;
  std::string control_host_;
  std::uint16_t control_port_ = 0;
  std::string control_token_;
};

// The repository's root (where tools/dev-backend lives).
std::string source_dir();

}  // namespace pelm_base::test_support
