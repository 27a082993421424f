// Shared pieces of the tests of the runtime's windows: a harness with one
// OS session that is the permission target, reads of the window supervisor,
// and the frames a fake window received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pelm-service/tests/runtime_harness.hpp"

namespace pelm_service::runtime_testing {

// A runtime with one console session of user 501 in its catalog.
struct WindowFixture {
  explicit WindowFixture(RuntimeHarness::Options options = {})
      : log(LogCapture::install()), h(std::move(options)) {
    h.host->set_sessions({RuntimeHarness::session("macos:cgs:257", "p1")});
    if (!h.reconcile()) throw std::runtime_error("no session");
    entry = *h.entry("macos:cgs:257");
    generation = entry.view.os_session_generation;
  }

  runtime::WindowSupervisor supervisor() {
    auto read = [](std::shared_ptr<runtime::ServiceRuntime> rt) -> Task<runtime::WindowSupervisor> {
      auto w = co_await rt->windows->lock();
      runtime::WindowSupervisor copy = *w;
      co_return copy;
    };
    return h.block_on(read(h.rt));
  }
  void maintain(bool show_permissions = false) {
    h.block_on(h.rt->maintain_window(h.sessions_tx, show_permissions));
  }
  // Waits until no window launch is under way.
  bool settled(std::chrono::milliseconds limit = 5000ms) {
    return RuntimeHarness::wait_until([&] { return !supervisor().launching.has_value(); }, limit);
  }
  state::AgentHandle handle_of(const FakeAgent& agent) {
    auto handle = h.block_on(h.rt->agent_handle(agent.key));
    if (!handle) throw std::runtime_error("no such agent");
    return *handle;
  }
  std::optional<state::AgentPermissionStatus> permission_status(const std::string& gen) {
    auto read = [](std::shared_ptr<runtime::ServiceRuntime> rt,
                   std::string gen) -> Task<std::optional<state::AgentPermissionStatus>> {
      auto c = co_await rt->sessions->lock();
      co_return c->permission_status(gen);
    };
    return h.block_on(read(h.rt, gen));
  }
  // The launcher windows the fake host launched and that said hello.
  std::vector<FakeAgent> launched_windows() {
    std::vector<FakeAgent> out;
    for (auto& a : h.host->launched_agents()) {
      if (a.key.role == "launcher") out.push_back(a);
    }
    return out;
  }

  std::shared_ptr<LogCapture> log;
  RuntimeHarness h;
  state::SessionEntry entry;
  std::string generation;
};

// Every frame that arrives within `limit` of the previous one.
inline std::vector<std::string> drain_frames(const FakeAgent& agent,
                                             std::chrono::milliseconds limit = 300ms) {
  std::vector<std::string> out;
  while (auto f = agent.next_frame(limit)) out.push_back(std::move(*f));
  return out;
}

// The frames of one type among `frames`.
inline std::vector<std::string> of_type(const std::vector<std::string>& frames,
                                        std::string_view type) {
  std::vector<std::string> out;
  const std::string marker = "\"type\":\"" + std::string(type) + "\"";
  for (const auto& f : frames) {
    if (f.find(marker) != std::string::npos) out.push_back(f);
  }
  return out;
}

}  // namespace pelm_service::runtime_testing
