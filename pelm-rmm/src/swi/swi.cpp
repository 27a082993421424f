#include "pelm-rmm/src/swi/swi.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm/src/pmon/pmon.hpp"
#include "pelm-rmm/src/util/uid_hash.hpp"

namespace pelm_rmm::swi {

namespace fs = std::filesystem;
namespace text = pelm_base::text;

namespace {

// Property lists in user-writable folders can be anything: read only
// regular files, never block on a FIFO or device, and refuse huge ones.
constexpr std::size_t kMaxPlistBytes = 8u << 20;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Opens a regular file without following it into a FIFO or device.
int open_regular(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> read_prefix(const fs::path& path, std::size_t max_bytes,
                                       bool refuse_larger) {
  const int fd = open_regular(path);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  bool ok = true;
  while (out.size() < max_bytes + (refuse_larger ? 1 : 0)) {
    const std::size_t want = std::min(sizeof buf, max_bytes + (refuse_larger ? 1 : 0) - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || (refuse_larger && out.size() > max_bytes)) return std::nullopt;
  return out;
}

// A property list (XML or binary) whose root is a dictionary.
Plist read_dictionary(const fs::path& path) {
  auto bytes = read_prefix(path, kMaxPlistBytes, true);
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

// Entries of a folder in listing order; an unlistable folder gives none.
std::vector<std::string> list_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<UtcTime> birth_time(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx) != 0) return std::nullopt;
  if ((sx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  if (sx.stx_btime.tv_sec < 0 || sx.stx_btime.tv_nsec >= 1000000000u) return std::nullopt;
  return UtcTime(std::chrono::seconds(sx.stx_btime.tv_sec)) +
         std::chrono::nanoseconds(sx.stx_btime.tv_nsec);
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
  auto head = read_prefix(exe, 8, false);
  if (!head || head->size() < 8) return std::nullopt;
  return macos::classify_executable(*head);
}

template <class T>
void stable_sort_and_dedupe(std::vector<T>& items) {
  // Absent names first, then byte order; equal names keep the finding order.
  // (An absent optional name orders before any value.)
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.name < b.name; });
  auto last = std::unique(items.begin(), items.end(),
                          [](const T& a, const T& b) { return a.uid == b.uid; });
  items.erase(last, items.end());
}

void put(json::Object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o.push_back(key, json::Value(*v));
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return valid_text(v);
}

}  // namespace

std::string_view to_string(ApplicationScope scope) {
  return scope == ApplicationScope::System ? "system" : "user";
}
std::string_view to_string(ServiceScope scope) {
  return scope == ServiceScope::System ? "system" : "user";
}
std::string_view to_string(ServiceState state) {
  switch (state) {
    case ServiceState::Running:
      return "running";
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::StartPending:
      return "start_pending";
    case ServiceState::StopPending:
      return "stop_pending";
    case ServiceState::Unknown:
      break;
  }
  return "unknown";
}
std::string_view to_string(StartType type) {
  switch (type) {
    case StartType::Auto:
      return "auto";
    case StartType::AutoDelayed:
      return "auto_delayed";
    case StartType::Manual:
      return "manual";
    case StartType::Disabled:
      return "disabled";
    case StartType::OnDemand:
      break;
  }
  return "on_demand";
}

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

namespace desktop {

namespace {

// Reads a small text file (a desktop entry, a unit file, a package list),
// never following it into a FIFO or device.
std::optional<std::string> read_small(const fs::path& path, std::size_t max = 4u << 20) {
  return read_prefix(path, max, true);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) { return text::trim_ascii_whitespace(s); }

// The keys of one group of an ini-style file (a desktop entry's
// [Desktop Entry], a unit's [Service]); localized keys (Name[de]) are left
// out, the first of a repeated key wins.
std::map<std::string, std::string, std::less<>> group(std::string_view text,
                                                      std::string_view name) {
  std::map<std::string, std::string, std::less<>> out;
  bool in = false;
  for (std::string_view line : lines_of(text)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      in = line == "[" + std::string(name) + "]";
      continue;
    }
    if (!in) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.find('[') != std::string_view::npos) continue;
    out.emplace(std::string(key), std::string(trim(line.substr(eq + 1))));
  }
  return out;
}

std::optional<std::string> key_of(const std::map<std::string, std::string, std::less<>>& g,
                                  std::string_view key) {
  auto it = g.find(key);
  if (it == g.end() || it->second.empty() || !text::is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

struct Account {
  std::string name;
  std::string home;
};

// The accounts of the password file that have a home folder.
std::vector<Account> accounts() {
  std::vector<Account> out;
  const auto passwd = read_small(pelm_base::paths::system("/etc/passwd"));
  if (!passwd) return out;
  for (std::string_view line : lines_of(*passwd)) {
    std::vector<std::string_view> f;
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = line.find(':', start);
      f.push_back(line.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (f.size() < 7 || f[5].empty() || f[5][0] != '/' || f[5] == "/") continue;
    if (!text::is_valid_utf8(f[0]) || !text::is_valid_utf8(f[5])) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Account& a) { return a.home == f[5]; }))
      continue;
    out.push_back(Account{std::string(f[0]), std::string(f[5])});
  }
  return out;
}

struct Package {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> architecture;
  std::optional<UtcTime> installed;  // the time of its file list
};

// The installed packages of the dpkg database and the owner of each file
// that `wanted` picks from their file lists.
struct PackageIndex {
  std::map<std::string, Package> packages;    // by name and by name:arch
  std::map<std::string, std::string> owners;  // file path to package key
  const Package* owner_of(const std::string& path) const {
    auto o = owners.find(path);
    if (o == owners.end()) return nullptr;
    auto p = packages.find(o->second);
    return p == packages.end() ? nullptr : &p->second;
  }
};

std::optional<UtcTime> modified_time(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return UtcTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
         std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

template <class Wanted>
PackageIndex read_packages(Wanted wanted) {
  namespace paths = pelm_base::paths;
  PackageIndex index;
  const auto status = read_small(paths::system("/var/lib/dpkg/status"), 256u << 20);
  if (!status) return index;
  Package current;
  bool installed = false;
  const auto finish = [&] {
    if (installed && !current.name.empty()) {
      index.packages[current.name] = current;
      if (current.architecture)
        index.packages[current.name + ":" + *current.architecture] = current;
    }
    current = Package{};
    installed = false;
  };
  for (std::string_view line : lines_of(*status)) {
    if (trim(line).empty()) {
      finish();
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') continue;  // a continuation line
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string value(trim(line.substr(colon + 1)));
    if (!text::is_valid_utf8(value)) continue;
    if (key == "Package") current.name = value;
    if (key == "Version") current.version = value;
    if (key == "Architecture") current.architecture = value;
    if (key == "Status") installed = value.ends_with(" installed");
  }
  finish();
  const fs::path info = paths::system("/var/lib/dpkg/info");
  for (const auto& entry : list_names(info)) {
    if (!entry.ends_with(".list")) continue;
    const std::string key = entry.substr(0, entry.size() - 5);
    auto pkg = index.packages.find(key);
    if (pkg == index.packages.end()) continue;
    const auto list = read_small(info / entry, 64u << 20);
    if (!list) continue;
    pkg->second.installed = modified_time(info / entry);
    if (auto base = index.packages.find(pkg->second.name); base != index.packages.end()) {
      base->second.installed = pkg->second.installed;
    }
    for (std::string_view line : lines_of(*list)) {
      if (wanted(line)) index.owners.emplace(std::string(line), key);
    }
  }
  return index;
}

std::optional<std::string> machine_architecture(const std::optional<std::string>& dpkg) {
  if (!dpkg) return std::nullopt;
  if (*dpkg == "amd64") return "x86_64";
  if (*dpkg == "arm64") return "arm64";
  if (*dpkg == "i386") return "x86";
  if (*dpkg == "all") return "universal";
  return *dpkg;
}

// The program of an Exec or ExecStart line: its first word, without the
// prefixes a unit may put before it.
std::optional<std::string> program_of(std::string_view line, bool unit) {
  line = trim(line);
  if (unit) {
    while (!line.empty() && std::string_view("-@:+!").find(line[0]) != std::string_view::npos) {
      line.remove_prefix(1);
    }
  }
  if (!line.empty() && line[0] == '"') {
    const std::size_t end = line.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    line = line.substr(1, end - 1);
  } else {
    line = line.substr(0, line.find_first_of(" \t"));
  }
  if (line.empty() || !text::is_valid_utf8(line)) return std::nullopt;
  return std::string(line);
}

// An application's program as an absolute path: as written, or found in the
// usual program folders.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (program[0] == '/') return program;
    return std::nullopt;
  }
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/games", "/usr/sbin"}) {
    const std::string path = std::string(dir) + "/" + program;
    if (exists_following(pelm_base::paths::system(path))) return path;
  }
  return std::nullopt;
}

}  // namespace

std::vector<macos::Folder<ApplicationScope>> application_folders() {
  namespace paths = pelm_base::paths;
  std::vector<macos::Folder<ApplicationScope>> out{
      {paths::system("/usr/local/share/applications"), ApplicationScope::System},
      {paths::system("/usr/share/applications"), ApplicationScope::System}};
  for (const auto& a : accounts()) {
    out.push_back({paths::system(a.home + "/.local/share/applications"), ApplicationScope::User});
  }
  return out;
}

std::vector<Application> collect_applications() {
  namespace paths = pelm_base::paths;
  const std::string test_root = paths::test_root().string();
  const auto logical = [&](const fs::path& p) {
    // The path as the machine names it (without a test root).
    std::string path = p.string();
    if (!test_root.empty() && path.rfind(test_root, 0) == 0) path.erase(0, test_root.size());
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    return path;
  };
  const PackageIndex index =
      read_packages([](std::string_view line) { return line.ends_with(".desktop"); });
  std::map<std::string, std::string> owner_names;
  for (const auto& a : accounts()) owner_names[a.home] = a.name;
  std::vector<Application> apps;
  for (const auto& folder : application_folders()) {
    std::optional<std::string> username;
    if (folder.scope == ApplicationScope::User) {
      const std::string home = logical(folder.path.parent_path().parent_path().parent_path());
      if (auto it = owner_names.find(home); it != owner_names.end()) username = it->second;
    }
    auto names = list_names(folder.path);
    std::sort(names.begin(), names.end());
    for (const auto& entry : names) {
      if (!text::is_valid_utf8(entry) || !entry.ends_with(".desktop")) continue;
      const fs::path file = folder.path / entry;
      const auto content = read_small(file, 1u << 20);
      if (!content) continue;
      const auto g = group(*content, "Desktop Entry");
      if (key_of(g, "Type") != std::optional<std::string>("Application")) continue;
      if (key_of(g, "Hidden") == std::optional<std::string>("true") ||
          key_of(g, "NoDisplay") == std::optional<std::string>("true")) {
        continue;
      }
      Application app;
      app.name = key_of(g, "Name");
      if (!app.name) app.name = std::string(stem_of(entry));
      app.bundle_id = std::string(stem_of(entry));  // the desktop file id
      const std::string entry_path = logical(file);
      std::optional<std::string> program;
      if (auto exec = key_of(g, "TryExec")) program = program_of(*exec, false);
      if (!program) {
        if (auto exec = key_of(g, "Exec")) program = program_of(*exec, false);
      }
      const std::optional<std::string> resolved =
          program ? resolve_program(*program) : std::nullopt;
      app.install_location = resolved ? *resolved : entry_path;
      if (const Package* pkg = index.owner_of(entry_path)) {
        app.version = pkg->version;
        app.architecture = machine_architecture(pkg->architecture);
        app.install_date = pkg->installed;
        app.source = "dpkg";
      } else {
        app.install_date = birth_time(file);
        app.source = "Manual";
      }
      app.scope = folder.scope;
      app.username = username;
      app.uid = util::uid_hash("macos-app:" + *app.bundle_id);
      apps.push_back(std::move(app));
    }
  }
  return apps;
}

std::vector<macos::Folder<ServiceScope>> service_folders() {
  namespace paths = pelm_base::paths;
  // In systemd's order of precedence: a unit in /etc hides one of the same
  // name in /lib.
  std::vector<macos::Folder<ServiceScope>> out{
      {paths::system("/etc/systemd/system"), ServiceScope::System},
      {paths::system("/run/systemd/system"), ServiceScope::System},
      {paths::system("/usr/local/lib/systemd/system"), ServiceScope::System},
      {paths::system("/lib/systemd/system"), ServiceScope::System},
      {paths::system("/usr/lib/systemd/system"), ServiceScope::System}};
  for (const auto& a : accounts()) {
    out.push_back({paths::system(a.home + "/.config/systemd/user"), ServiceScope::User});
  }
  out.push_back({paths::system("/etc/systemd/user"), ServiceScope::User});
  out.push_back({paths::system("/usr/lib/systemd/user"), ServiceScope::User});
  return out;
}

std::vector<Service> collect_services() {
  const auto folders = service_folders();
  // Enabled units: links in the .wants and .requires folders of the
  // configuration folders. Masked units: links to /dev/null.
  std::map<std::string, bool> enabled;
  std::map<std::string, bool> masked;
  for (const auto& folder : folders) {
    for (const auto& entry : list_names(folder.path)) {
      const fs::path p = folder.path / entry;
      std::error_code ec;
      if (entry.ends_with(".wants") || entry.ends_with(".requires")) {
        for (const auto& link : list_names(p)) enabled[link] = true;
        continue;
      }
      if (fs::is_symlink(p, ec) && fs::read_symlink(p, ec) == "/dev/null") masked[entry] = true;
    }
  }
  std::vector<Service> out;
  std::map<std::string, bool> seen;
  for (const auto& folder : folders) {
    auto names = list_names(folder.path);
    std::sort(names.begin(), names.end());
    for (const auto& entry : names) {
      if (!text::is_valid_utf8(entry) || !entry.ends_with(".service")) continue;
      if (entry.find('@') != std::string::npos) continue;  // a template, no service itself
      const fs::path file = folder.path / entry;
      std::error_code ec;
      // Aliases and links to units elsewhere are listed where they are.
      if (fs::is_symlink(file, ec)) continue;
      if (seen.contains(entry)) continue;
      const auto content = read_small(file, 1u << 20);
      if (!content) continue;
      seen[entry] = true;
      Service s;
      s.name = entry;
      s.uid = util::uid_hash("macos-svc:" + entry);
      const auto unit = group(*content, "Unit");
      const auto service = group(*content, "Service");
      s.display_name = key_of(unit, "Description");
      if (auto exec = key_of(service, "ExecStart")) s.path = program_of(*exec, true);
      s.user = key_of(service, "User");
      const bool installable = content->find("[Install]") != std::string::npos;
      if (masked.contains(entry)) {
        s.start_type = StartType::Disabled;
      } else if (enabled.contains(entry)) {
        s.start_type = StartType::Auto;
      } else if (installable) {
        s.start_type = StartType::Manual;
      } else {
        s.start_type = StartType::OnDemand;  // started by another unit or on activation
      }
      s.state = ServiceState::Unknown;
      s.scope = folder.scope;
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace desktop

namespace types::applications {
std::expected<ApplicationsReport, error::ReportError> ApplicationsReport::collect_blocking() {
  auto apps = macos::applications::collect(macos::applications::standard_folders());
  auto entries = desktop::collect_applications();
  apps.insert(apps.end(), std::make_move_iterator(entries.begin()),
              std::make_move_iterator(entries.end()));
  stable_sort_and_dedupe(apps);
  return ApplicationsReport{std::move(apps)};
}
}  // namespace types::applications

namespace types::services {
std::expected<ServicesReport, error::ReportError> ServicesReport::collect_blocking() {
  auto services = macos::services::collect(macos::services::standard_folders());
  auto units = desktop::collect_services();
  services.insert(services.end(), std::make_move_iterator(units.begin()),
                  std::make_move_iterator(units.end()));
  stable_sort_and_dedupe(services);
  return ServicesReport{std::move(services)};
}
}  // namespace types::services

json::Value write_applications(const ApplicationsReport& report) {
  json::Array items;
  items.reserve(report.applications.size());
  for (const auto& a : report.applications) {
    json::Object o;
    put(o, "architecture", a.architecture);
    put(o, "bundle_id", a.bundle_id);
    if (a.install_date)
      o.push_back("install_date", json::Value(pmon::timestamp_text(*a.install_date)));
    put(o, "install_location", a.install_location);
    put(o, "name", a.name);
    put(o, "publisher", a.publisher);
    o.push_back("scope", json::Value(to_string(a.scope)));
    put(o, "source", a.source);
    o.push_back("uid", json::Value(a.uid));
    put(o, "user_sid", a.user_sid);
    put(o, "username", a.username);
    put(o, "version", a.version);
    items.emplace_back(std::move(o));
  }
  return json::Value(json::Object{{"applications", json::Value(std::move(items))}});
}

json::Value write_services(const ServicesReport& report) {
  json::Array items;
  items.reserve(report.services.size());
  for (const auto& s : report.services) {
    json::Object o;
    put(o, "description", s.description);
    put(o, "display_name", s.display_name);
    o.push_back("name", json::Value(s.name));
    put(o, "path", s.path);
    if (s.pid) o.push_back("pid", json::Value(*s.pid));
    o.push_back("scope", json::Value(to_string(s.scope)));
    if (s.start_type) o.push_back("start_type", json::Value(to_string(*s.start_type)));
    o.push_back("state", json::Value(to_string(s.state)));
    o.push_back("uid", json::Value(s.uid));
    put(o, "user", s.user);
    items.emplace_back(std::move(o));
  }
  return json::Value(json::Object{{"services", json::Value(std::move(items))}});
}

}  // namespace pelm_rmm::swi
