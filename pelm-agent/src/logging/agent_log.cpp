#include "pelm-agent/src/logging/agent_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "pelm-base/src/text/utf8.hpp"

namespace pelm_agent::logging {

namespace fs = std::filesystem;
namespace log = pelm_base::log;

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

std::optional<std::uint64_t> file_length(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// mkdir -p with private folders; errors are left to the open that follows.
void create_folders(const fs::path& folder) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) return;
  }
}

int open_main_log(const fs::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// "main_" + digits + ".log", the digits' value fitting 32 bits.
std::optional<std::uint32_t> rotated_index(std::string_view name) {
  constexpr std::string_view prefix = "main_";
  constexpr std::string_view suffix = ".log";
  if (!pelm_base::text::is_valid_utf8(name)) return std::nullopt;
  if (name.size() <= prefix.size() + suffix.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void append_padded(std::string& out, long value, int width) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  const int n = static_cast<int>(r.ptr - buf);
  for (int i = n; i < width; ++i) out.push_back('0');
  out.append(buf, static_cast<std::size_t>(n));
}

void write_stdout(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

// Opens main.log for the first time (or again after a failed open).
void open_first(LogFile& file) {
  file.tried = true;
  if (file.path.empty()) {
    auto located = file.locate ? file.locate() : std::nullopt;
    if (!located) return;
    file.path = std::move(*located);
  }
  create_folders(file.path.parent_path());
  file.size = file_length(file.path).value_or(0);
  const auto rotated = list_rotated(file.path);
  file.next_index = 1;
  if (!rotated.empty() && rotated.back().index != std::numeric_limits<std::uint32_t>::max()) {
    file.next_index = rotated.back().index + 1;
  }
  if (file.size >= kRotateBytes) {
    rotate(file);
  } else {
    prune(file.path);
  }
  file.fd = open_main_log(file.path);
  if (file.fd < 0) file.size = 0;
}

void write_file(LogFile& file, std::string_view bytes) {
  if (file.fd < 0) {
    open_first(file);
    if (file.fd < 0) return;
  }
  if (file.size > 0 && file.size + bytes.size() > kRotateBytes) {
    rotate(file);
    file.fd = open_main_log(file.path);
    if (file.fd < 0) {
      file.size = 0;
      return;
    }
  }
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(file.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  file.size += bytes.size();
}

}  // namespace

std::optional<fs::path> main_log_path(const char* xdg_state_home, const char* home, long pid) {
  fs::path base;
  if (xdg_state_home != nullptr && *xdg_state_home != '\0') {
    base = xdg_state_home;
  } else if (home != nullptr && *home != '\0') {
    base = fs::path(home) / "Library" / "Logs";
  } else {
    return std::nullopt;
  }
  if (base.native().empty() || base.native().front() != '/') return std::nullopt;
  return base / "ZedeVIV" / "logs" / ("agent-" + std::to_string(pid)) / "main.log";
}

std::optional<fs::path> main_log_path_from_environment() {
  return main_log_path(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"),
                       static_cast<long>(::getpid()));
}

fs::path rotated_path(const fs::path& main_log, std::uint32_t index) {
  return main_log.parent_path() / ("main_" + std::to_string(index) + ".log");
}

std::vector<RotatedLogFile> list_rotated(const fs::path& main_log) {
  std::vector<RotatedLogFile> out;
  if (!main_log.has_parent_path()) return out;
  const fs::path folder = main_log.parent_path();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  const int dfd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    const auto index = rotated_index(name);
    if (!index) continue;
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(
        RotatedLogFile{folder / std::string(name), static_cast<std::uint64_t>(st.st_size), *index});
  }
  ::closedir(dir);
  std::stable_sort(out.begin(), out.end(), [](const RotatedLogFile& a, const RotatedLogFile& b) {
    return a.index < b.index;
  });
  return out;
}

void prune(const fs::path& main_log) {
  const auto rotated = list_rotated(main_log);
  std::uint64_t total = file_length(main_log).value_or(0);
  for (const auto& f : rotated) total += f.size;
  for (const auto& f : rotated) {
    if (total <= kFolderCapBytes) break;
    if (::unlink(f.path.c_str()) == 0) total = total > f.size ? total - f.size : 0;
  }
}

LogFile::LogFile(Locate l, bool stdout_too) : locate(std::move(l)), to_stdout(stdout_too) {}

LogFile::~LogFile() { close_fd(fd); }

void rotate(LogFile& file) {
  close_fd(file.fd);
  const auto length = file_length(file.path);
  if (!length || *length == 0) {
    file.size = 0;
    prune(file.path);
    return;
  }
  std::uint32_t index = file.next_index;
  for (;;) {
    struct stat st {};
    if (::stat(rotated_path(file.path, index).c_str(), &st) != 0) break;
    if (index == std::numeric_limits<std::uint32_t>::max()) {
      index = 1;
    } else {
      ++index;
    }
    if (index == file.next_index) break;  // every name is taken: the rename below fails
  }
  file.next_index = index == std::numeric_limits<std::uint32_t>::max() ? 1 : index + 1;
  if (::rename(file.path.c_str(), rotated_path(file.path, index).c_str()) == 0) {
    file.size = 0;
  } else {
    file.size = *length;
  }
  prune(file.path);
}

std::size_t AgentLogWriter::write(std::string_view bytes) {
  if (file_->to_stdout) write_stdout(bytes);
  std::lock_guard lock(file_->mu);
  write_file(*file_, bytes);
  return bytes.size();
}

void append_local_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since = duration_cast<milliseconds>(time.time_since_epoch());
  if (since.count() < 0) since = milliseconds(0);
  const std::time_t seconds = static_cast<std::time_t>(since.count() / 1000);
  const long millis = static_cast<long>(since.count() % 1000);
  std::tm tm{};
  if (::localtime_r(&seconds, &tm) == nullptr) tm = std::tm{};
  out.push_back('[');
  append_padded(out, tm.tm_mday, 2);
  out.push_back('.');
  append_padded(out, tm.tm_mon + 1, 2);
  out.push_back('.');
  append_padded(out, (tm.tm_year + 1900) % 100, 2);
  out.push_back(' ');
  append_padded(out, tm.tm_hour, 2);
  out.push_back('-');
  append_padded(out, tm.tm_min, 2);
  out.push_back('-');
  append_padded(out, tm.tm_sec, 2);
  out.push_back('.');
  append_padded(out, millis, 3);
  out.push_back(' ');
}

void format_event(std::string& out, const log::Event& event,
                  std::chrono::system_clock::time_point time) {
  append_local_time(out, time);
  if (!event.file.empty() && event.line != 0) {
    std::string_view file = event.file;
    const auto cut = file.find_last_of("/\\");
    if (cut != std::string_view::npos) file.remove_prefix(cut + 1);
    out.append(file);
    out.push_back(':');
    append_padded(out, static_cast<long>(event.line), 1);
    out.push_back(' ');
  }
  out.append(log::level_name(event.level));
  out.append("] ");
  log::append_fields(out, event.message, event.fields);
  out.push_back('\n');
}

bool AgentSubscriber::enabled(std::string_view target, log::Level level) const noexcept {
  return filter_.enabled(target, level);
}

void AgentSubscriber::record(const log::Event& event) noexcept {
  try {
    std::string line;
    line.reserve(128);
    format_event(line, event, std::chrono::system_clock::now());
    AgentLogWriter(file_).write(line);
  } catch (...) {
    // Out of memory while formatting: the event is lost, the caller goes on.
  }
}

log::Filter filter_from_environment() {
  const std::string variable(kFilterVariable);
  if (const char* directives = std::getenv(variable.c_str());
      directives != nullptr && *directives != '\0') {
    if (auto parsed = log::Filter::parse(directives)) return std::move(*parsed);
  }
  return *log::Filter::parse(kDefaultFilter);
}

std::expected<void, std::string> install(bool to_stdout) {
  auto file = std::make_shared<LogFile>(main_log_path_from_environment, to_stdout);
  auto subscriber = std::make_shared<AgentSubscriber>(filter_from_environment(), std::move(file));
  if (auto r = log::install(std::move(subscriber)); !r) return r;
  return log::install_bridge();
}

}  // namespace pelm_agent::logging
