// The agent's log: every line goes to standard output and to a size-capped
// file of the process's own under the user's log folder.
//
//   <base>/ZedeVIV/logs/agent-<pid>/main.log, rotated to main_<n>.log
//
// <base> is XDG_STATE_HOME when set and not empty, else HOME/Library/Logs
// when HOME is set and not empty; a base that is not absolute writes no file.
// The file is opened on the first line, rotated when a line would carry it
// past 102400 bytes, and the folder (main.log plus the rotated files) is
// pruned, oldest first, to 716800 bytes. Logging never fails its caller:
// file-system errors are swallowed and the line still reaches standard
// output.
//
// A line reads
//   [14.12.26 06-05-04.123 connection.cpp:275 INFO] next service connect attempt delay_s=2
// (local time; the source file's base name and line when the event has them).
//
// The files and folders are private to the user (0600 and 0700) and
// main.log is never opened through a symbolic link: the login-window agent
// runs as root in a folder that another account may be able to name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_agent::logging {

inline constexpr std::uint64_t kRotateBytes = 102400;
inline constexpr std::uint64_t kFolderCapBytes = 716800;
// INFO and above of the agent and of every library of this project that runs
// in its process (permissions, input, encoder, audio capture, the WebRTC
// bridge, the accessibility library in the UIQL worker); other libraries
// stay off.
inline constexpr std::string_view kDefaultFilter =
    "pelm_agent=info,pelm_accessibility=info,pelm_base=info,pelm_core=info,pelm_media=info,"
    "pelm_platform=info,pelm_rmm=info,pelm_service=info,pelm_webrtc=info,native=info,"
    "linux_host=info,quarl_macos=info";
// The filter directives variable shared with the service's console logging.
inline constexpr std::string_view kFilterVariable = "PELM_LOG";

// "<base>/ZedeVIV/logs/agent-<pid>/main.log" for the given environment
// values (nullptr: unset), or none when no absolute base is found.
std::optional<std::filesystem::path> main_log_path(const char* xdg_state_home, const char* home,
                                                   long pid);
// The same from this process's environment and id.
std::optional<std::filesystem::path> main_log_path_from_environment();

// One rotated file beside main.log.
struct RotatedLogFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint32_t index = 0;
};

// "main_<index>.log" beside main.log.
std::filesystem::path rotated_path(const std::filesystem::path& main_log, std::uint32_t index);
// The rotated files of main.log's folder (regular files only, links not
// followed), by index ascending; empty when the folder cannot be read.
std::vector<RotatedLogFile> list_rotated(const std::filesystem::path& main_log);
// Deletes rotated files, lowest index first, until main.log and the rest
// hold at most kFolderCapBytes (main.log itself is never deleted).
void prune(const std::filesystem::path& main_log);

// The process's log file. Its fields belong to whoever holds `mu`.
struct LogFile {
  // Finds main.log's path the first time a line is written; none means no
  // file for this line (the next one tries again).
  using Locate = std::function<std::optional<std::filesystem::path>()>;
  explicit LogFile(Locate locate = main_log_path_from_environment, bool to_stdout = true);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  std::mutex mu;
  Locate locate;
  bool to_stdout;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint32_t next_index = 1;
  int fd = -1;
  bool tried = false;
};

// Closes main.log, renames it to the first free rotated name from
// next_index on, and prunes. The caller holds the file's mutex.
void rotate(LogFile& file);

// The sink of one formatted event.
class AgentLogWriter {
 public:
  explicit AgentLogWriter(std::shared_ptr<LogFile> file) : file_(std::move(file)) {}
  // Writes the bytes to standard output and to the file; always reports
  // the whole count as written.
  std::size_t write(std::string_view bytes);

 private:
  std::shared_ptr<LogFile> file_;
};

// Appends "[dd.mm.yy HH-MM-SS.mmm " in local time; a time before 1970 is
// written as the epoch.
void append_local_time(std::string& out, std::chrono::system_clock::time_point time);
// Appends one event line, line feed included.
void format_event(std::string& out, const pelm_base::log::Event& event,
                  std::chrono::system_clock::time_point time);

// A subscriber of the log facade: the filter, then the line layout, then the
// writer.
class AgentSubscriber final : public pelm_base::log::Subscriber {
 public:
  AgentSubscriber(pelm_base::log::Filter filter, std::shared_ptr<LogFile> file)
      : filter_(std::move(filter)), file_(std::move(file)) {}
  bool enabled(std::string_view target, pelm_base::log::Level level) const noexcept override;
  void record(const pelm_base::log::Event& event) noexcept override;

 private:
  pelm_base::log::Filter filter_;
  std::shared_ptr<LogFile> file_;
};

// The filter from PELM_LOG when set and it parses, else kDefaultFilter.
pelm_base::log::Filter filter_from_environment();

// Installs the agent's subscriber and the bridge for plain-text records;
// without `to_stdout` the lines go to the file alone (a worker whose
// standard output is a protocol of its own). Errors: the facade's text when
// another subscriber is installed already.
std::expected<void, std::string> install(bool to_stdout = true);

}  // namespace pelm_agent::logging
