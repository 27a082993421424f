#include "linux-host/facilities/proc_sys/proc_fields.hpp"

#include <charconv>
#include <limits>

namespace linux_host::proc_fields {

namespace {

// A decimal number that fills `text`, within T.
template <class T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string> arguments_of(std::string_view cmdline) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string_view::npos) end = cmdline.size();
    args.emplace_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::optional<std::uint64_t> start_time_of(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields 3 to 22, each after one space; the line may end after it.
  for (int field = 3; field <= 22; ++field) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t end = rest.find_first_of(" \n");
    const std::string_view value = rest.substr(0, end);
    if (field == 22) return whole_number<std::uint64_t>(value);
    if (value.empty()) return std::nullopt;
    rest.remove_prefix(value.size());
  }
  return std::nullopt;
}

std::optional<std::uint32_t> effective_uid_of(std::string_view status) {
  // "Uid:\t<real>\t<effective>\t<saved>\t<file system>", on a line of its own.
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    std::optional<std::uint32_t> ids[2];
    for (auto& id : ids) {
      const std::size_t from = line.find_first_not_of(" \t");
      if (from == std::string_view::npos) return std::nullopt;
      line.remove_prefix(from);
      const std::size_t to = line.find_first_of(" \t");
      id = whole_number<std::uint32_t>(line.substr(0, to));
      if (!id) return std::nullopt;
      line.remove_prefix(to == std::string_view::npos ? line.size() : to);
    }
    return ids[1];
  }
  return std::nullopt;
}

}  // namespace linux_host::proc_fields
