// Reading the machine's own files where anyone may have put something
// else: only regular files are read (never blocking on a FIFO or device),
// each to a bound; folders are listed as they come; the accounts of the
// password file. Paths go through pelm_base::paths::system where the caller
// names a system path, so that tests can lay out a tree under a test root.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linux_host::system_files {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The first `max_bytes` of a regular file (not following it into a FIFO or
// device); with `refuse_larger`, nothing for a file longer than that.
std::optional<std::string> read_regular(const std::filesystem::path& path, std::size_t max_bytes,
                                        bool refuse_larger);
// A whole small text file (a desktop entry, a unit file, a package list).
inline std::optional<std::string> read_small(const std::filesystem::path& path,
                                             std::size_t max = 4u << 20) {
  return read_regular(path, max, true);
}

// Entries of a folder in listing order; an unlistable folder gives none.
std::vector<std::string> list_names(const std::filesystem::path& folder);
// Whether the path names anything, links followed.
bool exists_following(const std::filesystem::path& p);
std::optional<Time> birth_time(const std::filesystem::path& p);
std::optional<Time> modified_time(const std::filesystem::path& p);

// The lines of a text, without their line feeds.
std::vector<std::string_view> lines_of(std::string_view text);

// A field of the kernel's mount lists (mountinfo, mounts), which escape
// blanks, tabs, newlines and backslashes as \ooo, with the escapes undone.
std::string unescape_octal(std::string_view s);

struct Account {
  std::string name;
  std::string home;
};
// The accounts of the password file that have a home folder other than
// "/", one per home folder, in the file's order.
std::vector<Account> accounts();

}  // namespace linux_host::system_files
