#include "pelm-service/src/platform/launch_argument.hpp"

namespace pelm_service::platform {

std::optional<std::string> launch_argument(const std::vector<std::string>& args,
                                           std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == name) {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[i + 1];
    }
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      return a.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace pelm_service::platform
