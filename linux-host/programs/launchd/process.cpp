#include "linux-host/programs/launchd/process.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace linux_host::launchd {

namespace {

template <class T>
bool parse_field(std::string_view text, T& out) {
  const auto* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, out);
  return r.ec == std::errc() && r.ptr == end && !text.empty();
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcStat st;
  std::string_view pid_text = text.substr(0, open);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
  if (!parse_field(pid_text, st.pid)) return std::nullopt;
  // Fields from 3 on, separated by single spaces.
  std::string_view rest = text.substr(close + 1);
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) break;
    const auto sp = rest.find_first_of(" \n");
    const std::string_view value = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
    ++field;
    switch (field) {
      case 3:
        if (value.size() != 1) return std::nullopt;
        st.state = value.front();
        break;
      case 4:
        if (!parse_field(value, st.ppid)) return std::nullopt;
        break;
      case 5:
        if (!parse_field(value, st.pgrp)) return std::nullopt;
        break;
      case 22:
        if (!parse_field(value, st.start)) return std::nullopt;
        return st;
      default:
        break;
    }
  }
  return std::nullopt;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  return parse_proc_stat(buf.str());
}

std::optional<ProcessRef> process_ref(pid_t pid) {
  const auto st = read_proc_stat(pid);
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return ProcessRef{pid, st->start};
}

bool is_alive(const ProcessRef& ref) {
  if (ref.pid <= 0) return false;
  const auto st = read_proc_stat(ref.pid);
  if (!st || st->state == 'Z' || st->state == 'X') return false;
  return ref.start == 0 || st->start == ref.start;
}

}  // namespace linux_host::launchd
