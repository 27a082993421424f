#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "linux-host/facilities/proc_sys/system_files.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm/src/swi/sort.hpp"
#include "pelm-rmm/src/swi/swi.hpp"
#include "pelm-rmm/src/util/uid_hash.hpp"

// Application bundles and launchd job files, read with libplist.
namespace pelm_rmm::swi {

namespace fs = std::filesystem;
namespace text = pelm_base::text;
namespace system_files = linux_host::system_files;
using system_files::birth_time;
using system_files::exists_following;
using system_files::list_names;

namespace {

// Property lists in user-writable folders can be anything: read only
// regular files, never block on a FIFO or device, and refuse huge ones.
constexpr std::size_t kMaxPlistBytes = 8u << 20;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// A property list (XML or binary) whose root is a dictionary.
Plist read_dictionary(const fs::path& path) {
  auto bytes = system_files::read_regular(path, kMaxPlistBytes, true);
  if (!bytes || bytes->empty()) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
  Plist owned(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return nullptr;
  return owned;
}

// The text of a string node; nothing for another node or none.
std::optional<std::string> string_of(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t len = 0;
  const char* p = plist_get_string_ptr(node, &len);
  if (p == nullptr) return std::string();
  // Property lists do not guarantee UTF-8 (the readers pass bytes through),
  // and one text that is not would leave the whole report unwritable.
  return text::to_utf8_lossy(std::string_view(p, static_cast<std::size_t>(len)));
}

std::optional<std::string> string_key(plist_t dict, const char* key) {
  return string_of(plist_dict_get_item(dict, key));
}

// A flag key that is not a boolean counts as absent.
std::optional<bool> bool_key(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  std::uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

// The file name up to its last dot; a name whose only dot is its first
// character is taken whole.
std::string_view stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<std::string> valid_text(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::optional<std::string> architecture_of(const fs::path& bundle, plist_t info) {
  const fs::path macos = bundle / "Contents" / "MacOS";
  fs::path exe;
  if (auto name = string_key(info, "CFBundleExecutable")) {
    exe = macos / *name;
  } else {
    for (const auto& entry : list_names(macos)) {
      struct stat st {};
      if (::stat((macos / entry).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        exe = macos / entry;
        break;
      }
    }
    if (exe.empty()) return std::nullopt;
  }
  auto head = system_files::read_regular(exe, 8, false);
  if (!head || head->size() < 8) return std::nullopt;
  return macos::classify_executable(*head);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return valid_text(v);
}

}  // namespace

namespace macos {

std::optional<std::string> classify_executable(std::string_view b) {
  if (b.size() < 8) return std::nullopt;
  const auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i]));
  };
  const std::uint32_t magic = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  std::uint32_t cpu = 0;
  switch (magic) {
    case 0xCAFEBABEu:
    case 0xCAFEBABFu:
      return "universal";
    case 0xCEFAEDFEu:
    case 0xFEEDFACEu:
      return "x86";
    case 0xCFFAEDFEu:
      cpu = u(4) | (u(5) << 8) | (u(6) << 16);
      break;
    case 0xFEEDFACFu:
      cpu = (u(5) << 16) | (u(6) << 8) | u(7);
      break;
    default:
      return std::nullopt;
  }
  if (cpu == 12) return "arm64";
  if (cpu == 7) return "x86_64";
  return "unknown";
}

namespace applications {

std::vector<Folder<ApplicationScope>> standard_folders() {
  namespace paths = pelm_base::paths;
  std::vector<Folder<ApplicationScope>> out{
      {paths::system(paths::kApplicationsDir), ApplicationScope::System},
      {paths::system(paths::kUtilitiesDir), ApplicationScope::System},
      {paths::system(paths::kSystemApplicationsDir), ApplicationScope::System}};
  if (const char* home = std::getenv("HOME")) {
    out.push_back({fs::path(home) / "Applications", ApplicationScope::User});
  }
  return out;
}

std::vector<Application> collect(const std::vector<Folder<ApplicationScope>>& folders) {
  std::vector<Application> apps;
  for (const auto& folder : folders) {
    for (const auto& entry : list_names(folder.path)) {
      if (!text::is_valid_utf8(entry) || !entry.ends_with(".app")) continue;
      const fs::path bundle = folder.path / entry;
      Plist info = read_dictionary(bundle / "Contents" / "Info.plist");
      if (!info) continue;
      plist_t dict = info.get();
      Application app;
      app.name = string_key(dict, "CFBundleName");
      if (!app.name) app.name = string_key(dict, "CFBundleDisplayName");
      if (!app.name) app.name = valid_text(stem_of(entry));
      app.version = string_key(dict, "CFBundleShortVersionString");
      if (!app.version) app.version = string_key(dict, "CFBundleVersion");
      app.bundle_id = string_key(dict, "CFBundleIdentifier");
      app.install_location = text::to_utf8_lossy(bundle.string());
      app.install_date = birth_time(bundle);
      app.source = exists_following(bundle / "Contents" / "_MASReceipt" / "receipt") ? "App Store"
                                                                                     : "Manual";
      app.architecture = architecture_of(bundle, dict);
      app.scope = folder.scope;
      if (folder.scope == ApplicationScope::User) app.username = env_text("USER");
      app.uid =
          util::uid_hash("macos-app:" + (app.bundle_id ? *app.bundle_id : *app.install_location));
      apps.push_back(std::move(app));
    }
  }
  stable_sort_and_dedupe(apps);
  return apps;
}

}  // namespace applications

namespace services {

std::vector<Folder<ServiceScope>> standard_folders() {
  namespace paths = pelm_base::paths;
  std::vector<Folder<ServiceScope>> out{
      {paths::system(paths::kSystemLaunchDaemonsDir), ServiceScope::System},
      {paths::system(paths::kLaunchDaemonsDir), ServiceScope::System},
      {paths::system(paths::kSystemLaunchAgentsDir), ServiceScope::User},
      {paths::system(paths::kLibraryLaunchAgentsDir), ServiceScope::User}};
  if (const char* home = std::getenv("HOME")) {
    out.push_back({fs::path(home) / "Library" / "LaunchAgents", ServiceScope::User});
  }
  return out;
}

std::vector<Service> collect(const std::vector<Folder<ServiceScope>>& folders) {
  std::vector<Service> out;
  for (const auto& folder : folders) {
    for (const auto& entry : list_names(folder.path)) {
      const auto dot = entry.rfind('.');
      if (dot == std::string::npos || dot == 0 || entry.substr(dot + 1) != "plist") continue;
      Plist job = read_dictionary(folder.path / entry);
      if (!job) continue;
      plist_t dict = job.get();
      auto label = string_key(dict, "Label");
      if (!label) continue;
      Service s;
      s.uid = util::uid_hash("macos-svc:" + *label);
      s.name = std::move(*label);
      s.display_name = valid_text(std::string_view(entry).substr(0, dot));
      s.path = string_key(dict, "Program");
      if (!s.path) {
        plist_t args = plist_dict_get_item(dict, "ProgramArguments");
        if (args != nullptr && plist_get_node_type(args) == PLIST_ARRAY &&
            plist_array_get_size(args) > 0) {
          s.path = string_of(plist_array_get_item(args, 0));
        }
      }
      s.user = string_key(dict, "UserName");
      if (bool_key(dict, "Disabled").value_or(false)) {
        s.start_type = StartType::Disabled;
      } else if (bool_key(dict, "RunAtLoad").value_or(false)) {
        plist_t keep = plist_dict_get_item(dict, "KeepAlive");
        const bool keep_alive = keep != nullptr && (plist_get_node_type(keep) == PLIST_DICT ||
                                                    bool_key(dict, "KeepAlive").value_or(false));
        s.start_type = keep_alive ? StartType::Auto : StartType::Manual;
      } else {
        s.start_type = StartType::OnDemand;
      }
      s.state = ServiceState::Unknown;
      s.scope = folder.scope;
      out.push_back(std::move(s));
    }
  }
  stable_sort_and_dedupe(out);
  return out;
}

}  // namespace services

}  // namespace macos

}  // namespace pelm_rmm::swi
