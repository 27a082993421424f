#include "linux-host/programs/launchd/record.hpp"

#include <charconv>
#include <type_traits>

namespace linux_host::launchd {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_escaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, value);
  if (r.ec != std::errc() || r.ptr != end || text.empty()) return std::nullopt;
  return value;
}

void put(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back('=');
  out.append(percent_encode(value));
  out.push_back('\n');
}

void put_number(std::string& out, std::string_view key, std::uint64_t value) {
  put(out, key, std::to_string(value));
}

}  // namespace

std::string percent_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || c == '%') {
      append_escaped(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string record_file_name(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto c = static_cast<unsigned char>(label[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      append_escaped(out, c);
    }
  }
  out.append(".job");
  return out;
}

std::string encode_record(const JobRecord& r) {
  std::string out;
  put(out, "label", r.label);
  put(out, "domain", r.domain);
  put(out, "plist", r.plist_path);
  put(out, "program", r.program);
  for (const std::string& a : r.arguments) put(out, "argument", a);
  put_number(out, "uid", r.uid);
  put(out, "keep_alive", r.keep_alive ? "1" : "0");
  put_number(out, "exit_timeout_ms", r.exit_timeout_ms);
  put_number(out, "supervisor_pid", static_cast<std::uint64_t>(r.supervisor.pid));
  put_number(out, "supervisor_start", r.supervisor.start);
  put_number(out, "pid", static_cast<std::uint64_t>(r.job.pid));
  put_number(out, "pid_start", r.job.start);
  put_number(out, "runs", r.runs);
  if (r.last_exit_status) put(out, "last_exit_status", std::to_string(*r.last_exit_status));
  put(out, "state", r.state);
  return out;
}

std::expected<JobRecord, std::string> decode_record(std::string_view text) {
  JobRecord r;
  bool have_label = false;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected("line " + std::to_string(line_no) + " has no '='");
    }
    const std::string_view key = line.substr(0, eq);
    auto value = percent_decode(line.substr(eq + 1));
    if (!value) return std::unexpected("line " + std::to_string(line_no) + " is badly encoded");
    auto number = [&](auto& field) -> bool {
      using T = std::remove_reference_t<decltype(field)>;
      auto n = parse_number<T>(*value);
      if (!n) return false;
      field = *n;
      return true;
    };
    bool ok = true;
    if (key == "label") {
      r.label = std::move(*value);
      have_label = true;
    } else if (key == "domain") {
      r.domain = std::move(*value);
    } else if (key == "plist") {
      r.plist_path = std::move(*value);
    } else if (key == "program") {
      r.program = std::move(*value);
    } else if (key == "argument") {
      r.arguments.push_back(std::move(*value));
    } else if (key == "uid") {
      ok = number(r.uid);
    } else if (key == "keep_alive") {
      r.keep_alive = *value == "1";
    } else if (key == "exit_timeout_ms") {
      ok = number(r.exit_timeout_ms);
    } else if (key == "supervisor_pid") {
      // A process id is never negative; one that were would name a process
      // group (or every process) to a later kill.
      ok = number(r.supervisor.pid) && r.supervisor.pid >= 0;
    } else if (key == "supervisor_start") {
      ok = number(r.supervisor.start);
    } else if (key == "pid") {
      ok = number(r.job.pid) && r.job.pid >= 0;
    } else if (key == "pid_start") {
      ok = number(r.job.start);
    } else if (key == "runs") {
      ok = number(r.runs);
    } else if (key == "last_exit_status") {
      int status = 0;
      ok = number(status);
      r.last_exit_status = status;
    } else if (key == "state") {
      r.state = std::move(*value);
    }
    if (!ok) return std::unexpected("line " + std::to_string(line_no) + " has a bad number");
  }
  if (!have_label) return std::unexpected("no label");
  return r;
}

}  // namespace linux_host::launchd
