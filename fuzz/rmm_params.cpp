// The RMM worker's readers of a task's parameters, on any JSON value, as the
// worker reads the task frame's "params": events.list/events.watch,
// action.kill_process, shell.exec (and the invocation made from it),
// pmon.watch and term; and the pmon.watch stream's view frames from the
// operator, on any text. The RFC 3339 reader of the event times takes the
// input as text. An invocation keeps its bounds, and its only refusal is
// of the request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-rmm/src/pmon/pmon.hpp"
#include "pelm-rmm/src/shell/shell.hpp"
#include "pelm-rmm/src/streams/streams.hpp"
#include "pelm-rmm/src/tasks/tasks.hpp"

namespace {

namespace json = pelm_base::json;
namespace tasks = pelm_rmm::tasks;
namespace shell = pelm_rmm::shell;
namespace streams = pelm_rmm::streams;

void read_params(const json::Value& params) {
  if (auto p = tasks::EventsListParams::read(params)) {
    if (p->since && p->until) (void)(*p->since <= *p->until);
  }
  (void)tasks::KillProcessParams::read(params);
  if (auto p = shell::read_exec_params(params)) {
    if (auto inv = shell::invocation(*p)) {
      PELM_FUZZ_CHECK(!inv->program.empty());
      PELM_FUZZ_CHECK(inv->timeout.count() >= 1 &&
                      static_cast<std::uint64_t>(inv->timeout.count()) <= shell::kMaxTimeout);
    } else {
      PELM_FUZZ_CHECK(inv.error().kind() == shell::ShellError::Kind::InvalidRequest);
    }
  }
  if (auto p = streams::PmonWatchParams::read(params)) (void)p;
  if (auto p = streams::TermParams::read(params)) (void)p;
  (void)pelm_rmm::pmon::PmonView::deserialize(params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = json::parse(text)) read_params(*value);
  (void)streams::view_frame(text);
  if (auto t = tasks::parse_rfc3339(text)) PELM_FUZZ_CHECK(text.size() >= 20);
  return 0;
}
