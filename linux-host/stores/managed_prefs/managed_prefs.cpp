#include "linux-host/stores/managed_prefs/managed_prefs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/json/parse.hpp"

namespace linux_host::prefs {

namespace {

constexpr std::size_t kMaxBytes = 1024 * 1024;

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Root-owned and closed to writes by group and others, judged without
// following a link.
std::optional<std::string> protection_problem(const std::filesystem::path& path, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "cannot be examined";
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return directory ? "is not a directory" : "is not a regular file";
  }
  if (st.st_uid != 0) return "is owned by uid " + std::to_string(st.st_uid) + ", not root";
  if ((st.st_mode & 022) != 0) {
    return "has mode " + octal(st.st_mode) + ", writable by group or others";
  }
  return std::nullopt;
}

}  // namespace

std::expected<ForcedValues, std::string> ForcedValues::load(const std::filesystem::path& file) {
  ForcedValues out;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return std::unexpected("managed preferences " + file.string() + " cannot be examined");
  }
  if (auto p = protection_problem(file, false)) {
    return std::unexpected("managed preferences " + file.string() + " " + *p);
  }
  const std::filesystem::path dir = file.parent_path();
  if (auto p = protection_problem(dir, true)) {
    return std::unexpected("managed preferences directory " + dir.string() + " " + *p);
  }
  auto bytes = pelm_base::fs::read_file_secret(file, kMaxBytes, /*follow_links=*/false);
  if (!bytes) {
    return std::unexpected("managed preferences " + file.string() +
                           " cannot be read: " + bytes.error().to_string());
  }
  auto tree = pelm_base::json::parse(bytes->expose_text());
  if (!tree) {
    return std::unexpected("managed preferences " + file.string() +
                           " are not valid JSON: " + tree.error().to_string());
  }
  auto* object = tree->if_object();
  if (object == nullptr) {
    return std::unexpected("managed preferences " + file.string() + " are not a JSON object");
  }
  // A repeated key would leave it open which value is forced.
  for (const auto& member : *object) {
    if (object->count(member.key) > 1) {
      return std::unexpected("managed preferences " + file.string() + " repeat the key \"" +
                             std::string(member.key) + "\"");
    }
  }
  out.values_ = std::move(*object);
  return out;
}

bool ForcedValues::is_forced(std::string_view key) const { return values_.find(key) != nullptr; }

std::optional<pelm_base::json::Value> ForcedValues::value(std::string_view key) const {
  const pelm_base::json::Value* v = values_.find(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

}  // namespace linux_host::prefs
