#include "linux-host/programs/launchctl/job_spec.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <memory>

#include "pelm-base/src/fs/fs.hpp"

namespace linux_host::launchctl {

namespace {

constexpr std::size_t kMaxJobFileBytes = 1 << 20;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// A string node's bytes; nothing for any other node.
std::optional<std::string> string_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* p = plist_get_string_ptr(node, &length);
  if (p == nullptr) return std::string();
  return std::string(p, static_cast<std::size_t>(length));
}

std::expected<std::optional<std::string>, std::string> optional_string(plist_t dict,
                                                                       const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr) return std::optional<std::string>();
  auto s = string_value(node);
  if (!s) return std::unexpected(std::string(key) + " is not a string");
  if (s->find('\0') != std::string::npos) return std::unexpected(std::string(key) + " holds a NUL");
  return std::optional<std::string>(std::move(*s));
}

std::expected<bool, std::string> optional_bool(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr) return false;
  if (plist_get_node_type(node) != PLIST_BOOLEAN) {
    return std::unexpected(std::string(key) + " is not a boolean");
  }
  uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

std::expected<std::optional<uint64_t>, std::string> optional_uint(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr) return std::optional<uint64_t>();
  if (plist_get_node_type(node) != PLIST_UINT) {
    return std::unexpected(std::string(key) + " is not an integer");
  }
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return std::optional<uint64_t>(v);
}

}  // namespace

std::expected<JobSpec, std::string> parse_job_spec(std::string_view bytes) {
  if (bytes.size() > UINT32_MAX) return std::unexpected("the job file is too large");
  plist_t root_raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root_raw);
  PlistPtr root(root_raw);
  if (root_raw == nullptr) return std::unexpected("the job file is not a property list");
  if (plist_get_node_type(root_raw) != PLIST_DICT) {
    return std::unexpected("the job file is not a dictionary");
  }
  JobSpec spec;

  auto label = optional_string(root_raw, "Label");
  if (!label) return std::unexpected(label.error());
  if (!*label || (*label)->empty()) return std::unexpected("the job file has no Label");
  spec.label = std::move(**label);

  auto program = optional_string(root_raw, "Program");
  if (!program) return std::unexpected(program.error());
  if (plist_t args = plist_dict_get_item(root_raw, "ProgramArguments"); args != nullptr) {
    if (plist_get_node_type(args) != PLIST_ARRAY) {
      return std::unexpected("ProgramArguments is not an array");
    }
    const uint32_t n = plist_array_get_size(args);
    for (uint32_t i = 0; i < n; ++i) {
      auto s = string_value(plist_array_get_item(args, i));
      if (!s) return std::unexpected("ProgramArguments holds something other than strings");
      if (s->find('\0') != std::string::npos) {
        return std::unexpected("ProgramArguments holds a NUL");
      }
      spec.arguments.push_back(std::move(*s));
    }
  }
  if (*program) {
    spec.program = **program;
    if (spec.arguments.empty()) spec.arguments.push_back(**program);
  } else if (!spec.arguments.empty()) {
    spec.program = spec.arguments.front();
  } else {
    return std::unexpected("the job file has neither Program nor ProgramArguments");
  }
  if (spec.program.empty() || spec.program.front() != '/') {
    return std::unexpected("the program " + spec.program + " is not an absolute path");
  }

  for (auto [key, field] :
       {std::pair{"UserName", &spec.user_name}, std::pair{"GroupName", &spec.group_name},
        std::pair{"WorkingDirectory", &spec.working_directory},
        std::pair{"StandardOutPath", &spec.stdout_path},
        std::pair{"StandardErrorPath", &spec.stderr_path},
        std::pair{"LimitLoadToSessionType", &spec.session_type}}) {
    auto v = optional_string(root_raw, key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }

  if (plist_t env = plist_dict_get_item(root_raw, "EnvironmentVariables"); env != nullptr) {
    if (plist_get_node_type(env) != PLIST_DICT) {
      return std::unexpected("EnvironmentVariables is not a dictionary");
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(env, &it);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(env, it, &key, &value);
      if (key == nullptr) break;
      std::string name(key);
      free(key);
      auto s = string_value(value);
      if (!s) {
        free(it);
        return std::unexpected("EnvironmentVariables." + name + " is not a string");
      }
      if (name.empty() || name.find('=') != std::string::npos ||
          name.find('\0') != std::string::npos || s->find('\0') != std::string::npos) {
        free(it);
        return std::unexpected("EnvironmentVariables holds a bad entry");
      }
      spec.environment.emplace_back(std::move(name), std::move(*s));
    }
    free(it);
  }

  auto run_at_load = optional_bool(root_raw, "RunAtLoad");
  if (!run_at_load) return std::unexpected(run_at_load.error());
  spec.run_at_load = *run_at_load;

  if (plist_t keep = plist_dict_get_item(root_raw, "KeepAlive"); keep != nullptr) {
    if (plist_get_node_type(keep) == PLIST_BOOLEAN) {
      uint8_t v = 0;
      plist_get_bool_val(keep, &v);
      spec.keep_alive = v != 0;
    } else if (plist_get_node_type(keep) == PLIST_DICT) {
      spec.keep_alive = true;
    } else {
      return std::unexpected("KeepAlive is neither a boolean nor a dictionary");
    }
  }

  auto throttle = optional_uint(root_raw, "ThrottleInterval");
  if (!throttle) return std::unexpected(throttle.error());
  if (*throttle)
    spec.throttle_interval = std::chrono::seconds(std::min<uint64_t>(**throttle, 86400));
  auto exit_timeout = optional_uint(root_raw, "ExitTimeOut");
  if (!exit_timeout) return std::unexpected(exit_timeout.error());
  if (*exit_timeout) {
    spec.exit_timeout = std::chrono::seconds(std::min<uint64_t>(**exit_timeout, 3600));
  }
  return spec;
}

std::expected<JobSpec, std::string> read_job_spec(const std::filesystem::path& path) {
  auto bytes = pelm_base::fs::read_file(path, kMaxJobFileBytes);
  if (!bytes) return std::unexpected(path.string() + ": " + bytes.error().to_string());
  auto spec = parse_job_spec(*bytes);
  if (!spec) return std::unexpected(path.string() + ": " + spec.error());
  return spec;
}

}  // namespace linux_host::launchctl
