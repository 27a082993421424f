#include "linux-host/test_doubles/launchctl_faults.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/json/write.hpp"

namespace linux_host::launchctl {

#ifdef PELM_TEST_HOOKS

namespace json = pelm_base::json;

namespace {

constexpr std::size_t kMaxFixtureBytes = 1 << 20;

std::expected<std::optional<json::Value>, std::string> load(const launchd::StateDir& state) {
  if (!state.exists()) return std::optional<json::Value>();
  const auto path = state.faults_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<json::Value>();
    return std::unexpected(path.string() + ": cannot be read");
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return std::unexpected(path.string() + ": must be a regular file owned by root");
  }
  auto text = pelm_base::fs::read_file(path, kMaxFixtureBytes, false);
  if (!text) return std::unexpected(path.string() + ": " + text.error().to_string());
  auto value = json::parse(*text);
  if (!value) return std::unexpected(path.string() + ": " + value.error().to_string());
  if (!value->is_object()) return std::unexpected(path.string() + ": not an object");
  return std::optional<json::Value>(std::move(*value));
}

std::optional<long long> integer(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto u = v->if_u64()) return static_cast<long long>(*u);
  if (auto i = v->if_i64()) return static_cast<long long>(*i);
  return std::nullopt;
}

std::optional<std::string> text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

std::expected<std::optional<FaultRule>, std::string> take_fault(
    const launchd::StateDir& state, std::string_view command,
    std::span<const std::string> targets) {
  auto loaded = load(state);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::optional<FaultRule>();
  json::Value& root = **loaded;
  json::Value* rules = root.if_object()->find("rules");
  if (rules == nullptr) return std::optional<FaultRule>();
  if (!rules->is_array()) return std::unexpected("faults.json: rules is not an array");
  for (json::Value& rule_value : *rules->if_array()) {
    if (!rule_value.is_object()) return std::unexpected("faults.json: a rule is not an object");
    json::Object& rule = *rule_value.if_object();
    auto cmd = text(rule.find("command"));
    if (!cmd) return std::unexpected("faults.json: a rule has no command");
    if (*cmd != "*" && *cmd != command) continue;
    auto target = text(rule.find("target"));
    if (target) {
      bool hit = false;
      for (const std::string& t : targets) hit = hit || t == *target;
      if (!hit) continue;
    }
    auto times = integer(rule.find("times"));
    if (times && *times <= 0) continue;
    FaultRule out;
    out.command = *cmd;
    out.target = target;
    out.times = times;
    out.delay_ms = integer(rule.find("delay_ms")).value_or(0);
    if (auto code = integer(rule.find("exit"))) out.exit_code = static_cast<int>(*code);
    out.out = text(rule.find("stdout")).value_or("");
    out.err = text(rule.find("stderr")).value_or("");
    if (auto pid = integer(rule.find("pid"))) out.pid = static_cast<pid_t>(*pid);
    out.stays_loaded_for_prints = integer(rule.find("stays_loaded_for_prints"));
    if (times) {
      *rule.find("times") = json::Value(*times - 1);
      auto written = json::write(root);
      if (!written) return std::unexpected("faults.json: " + written.error().to_string());
      pelm_base::fs::AtomicWriteOptions options;
      options.mode = 0644;
      options.owner = 0;
      options.group = 0;
      if (auto ok = pelm_base::fs::write_atomic(state.faults_path(), *written, options); !ok) {
        return std::unexpected("faults.json: " + ok.error().to_string());
      }
    }
    return std::optional<FaultRule>(std::move(out));
  }
  return std::optional<FaultRule>();
}

std::expected<bool, std::string> domain_gone(const launchd::StateDir& state,
                                             const launchd::Domain& domain) {
  auto loaded = load(state);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return false;
  const json::Value* gone = (*loaded)->if_object()->find("gone_domains");
  if (gone == nullptr) return false;
  if (!gone->is_array()) return std::unexpected("faults.json: gone_domains is not an array");
  for (const json::Value& d : *gone->if_array()) {
    if (d.is_string() && d.as_string() == domain.text()) return true;
  }
  return false;
}

namespace {

class FixtureFaults final : public FaultSource {
 public:
  std::expected<std::optional<FaultRule>, std::string> take_fault(
      const launchd::StateDir& state, std::string_view command,
      std::span<const std::string> targets) override {
    return launchctl::take_fault(state, command, targets);
  }
  std::expected<bool, std::string> domain_gone(const launchd::StateDir& state,
                                               const launchd::Domain& domain) override {
    return launchctl::domain_gone(state, domain);
  }
};

// Linked into launchctl, the reader installs itself before main.
[[maybe_unused]] const bool g_installed = [] {
  static FixtureFaults faults;
  install_fault_source(&faults);
  return true;
}();

}  // namespace

#endif

}  // namespace linux_host::launchctl
