// Software inventory over fixture trees: application bundles (Info.plist in
// XML and binary form, App Store receipts, executable headers) and launchd
// job files, their sorting, de-duplication and JSON.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "pelm-base/src/paths/paths.hpp"
#include "pelm-rmm-proto/tests/support/worker_link.hpp"
#include "pelm-rmm/src/pmon/pmon.hpp"
#include "pelm-rmm/src/swi/swi.hpp"
#include "pelm-rmm/src/util/uid_hash.hpp"

namespace {

namespace fs = std::filesystem;
namespace swi = pelm_rmm::swi;
namespace paths = pelm_base::paths;
using rmm_test::text_of;

// A property list value for the fixtures: a text, a flag, a list of texts,
// or a nested (empty) dictionary.
struct PVal {
  enum class K { S, B, A, D, U } k;
  std::string s;
  bool b = false;
  std::vector<std::string> a;
  static PVal str(std::string v) { return {K::S, std::move(v)}; }
  static PVal flag(bool v) { return {K::B, {}, v}; }
  static PVal list(std::vector<std::string> v) { return {K::A, {}, false, std::move(v)}; }
  static PVal dict() { return {K::D}; }
  static PVal number() { return {K::U}; }
};

void write_plist(const fs::path& path, const std::map<std::string, PVal>& keys, bool binary,
                 bool root_array = false) {
  fs::create_directories(path.parent_path());
  plist_t root = root_array ? plist_new_array() : plist_new_dict();
  for (const auto& [k, v] : keys) {
    plist_t node = nullptr;
    switch (v.k) {
      case PVal::K::S:
        node = plist_new_string(v.s.c_str());
        break;
      case PVal::K::B:
        node = plist_new_bool(v.b ? 1 : 0);
        break;
      case PVal::K::A:
        node = plist_new_array();
        for (const auto& s : v.a) plist_array_append_item(node, plist_new_string(s.c_str()));
        break;
      case PVal::K::D:
        node = plist_new_dict();
        break;
      case PVal::K::U:
        node = plist_new_uint(7);
        break;
    }
    if (root_array) {
      plist_array_append_item(root, node);
    } else {
      plist_dict_set_item(root, k.c_str(), node);
    }
  }
  char* out = nullptr;
  std::uint32_t len = 0;
  if (binary) {
    plist_to_bin(root, &out, &len);
  } else {
    plist_to_xml(root, &out, &len);
  }
  std::ofstream(path, std::ios::binary).write(out, len);
  free(out);
  plist_free(root);
}

void write_bytes(const fs::path& path, std::string bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string macho(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("swi-test-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    paths::set_test_root(root);
    home = root / "home";
    if (const char* h = std::getenv("HOME")) saved_home = h;
    if (const char* u = std::getenv("USER")) saved_user = u;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", "alice", 1);
  }
  void TearDown() override {
    paths::set_test_root({});
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    if (saved_user) {
      ::setenv("USER", saved_user->c_str(), 1);
    } else {
      ::unsetenv("USER");
    }
    fs::remove_all(root);
  }
  fs::path sys(std::string_view literal) { return paths::system(literal); }

  fs::path root, home;
  std::optional<std::string> saved_home, saved_user;
};

TEST(ExecutableHeader, Classification) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {macho({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2}), "universal"},
      {macho({0xCA, 0xFE, 0xBA, 0xBF, 0, 0, 0, 2}), "universal"},
      {macho({0xCE, 0xFA, 0xED, 0xFE, 7, 0, 0, 0}), "x86"},
      {macho({0xFE, 0xED, 0xFA, 0xCE, 0, 0, 0, 7}), "x86"},
      // 64-bit little-endian: CPU type in bytes 4..6, the 64-bit flag in 7.
      {macho({0xCF, 0xFA, 0xED, 0xFE, 12, 0, 0, 1}), "arm64"},
      {macho({0xCF, 0xFA, 0xED, 0xFE, 7, 0, 0, 1}), "x86_64"},
      {macho({0xCF, 0xFA, 0xED, 0xFE, 18, 0, 0, 1}), "unknown"},
      // 64-bit big-endian: byte 4 ignored, CPU type in bytes 5..7.
      {macho({0xFE, 0xED, 0xFA, 0xCF, 1, 0, 0, 12}), "arm64"},
      {macho({0xFE, 0xED, 0xFA, 0xCF, 1, 0, 0, 7}), "x86_64"},
      {std::string("#!/bin/sh\n"), std::nullopt},
      {macho({0xCF, 0xFA, 0xED, 0xFE, 12, 0, 0}), std::nullopt},  // too short
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(want.value_or("none"));
    EXPECT_EQ(swi::macos::classify_executable(bytes), want);
  }
}

TEST_F(Inventory, ApplicationsFromTheFourFolders) {
  const fs::path apps = sys(paths::kApplicationsDir);
  // Names from CFBundleName, then CFBundleDisplayName, then the file stem.
  write_plist(apps / "Zed.app/Contents/Info.plist",
              {{"CFBundleName", PVal::str("Zed")},
               {"CFBundleIdentifier", PVal::str("dev.zed")},
               {"CFBundleShortVersionString", PVal::str("1.2")},
               {"CFBundleVersion", PVal::str("120")},
               {"CFBundleExecutable", PVal::str("zed")}},
              false);
  write_bytes(apps / "Zed.app/Contents/MacOS/zed", macho({0xCF, 0xFA, 0xED, 0xFE, 12, 0, 0, 1}));
  write_bytes(apps / "Zed.app/Contents/_MASReceipt/receipt", "r");
  write_plist(apps / "apple.app/Contents/Info.plist",
              {{"CFBundleDisplayName", PVal::str("apple")}, {"CFBundleVersion", PVal::str("9")}},
              true);
  // No CFBundleExecutable: the first regular file of Contents/MacOS.
  fs::create_directories(apps / "apple.app/Contents/MacOS/sub");
  write_bytes(apps / "apple.app/Contents/MacOS/run", "#!/bin/sh\n");
  write_plist(apps / "Foo.app/Contents/Info.plist",
              {{"CFBundleName", PVal::number()}, {"CFBundleIdentifier", PVal::str("com.foo")}},
              false);
  // Skipped: no Info.plist, a root that is not a dictionary, not ".app".
  fs::create_directories(apps / "Empty.app/Contents");
  write_plist(apps / "List.app/Contents/Info.plist", {{"x", PVal::str("y")}}, false, true);
  write_plist(apps / "Other.APP/Contents/Info.plist", {{"CFBundleName", PVal::str("Other")}},
              false);
  // Not searched: a bundle inside a sub-folder that is not a standard folder.
  write_plist(apps / "Games/Deep.app/Contents/Info.plist", {{"CFBundleName", PVal::str("Deep")}},
              false);
  // The same identifier in the home folder: reported once, from /Applications.
  write_plist(home / "Applications/Zed.app/Contents/Info.plist",
              {{"CFBundleName", PVal::str("Zed")}, {"CFBundleIdentifier", PVal::str("dev.zed")}},
              false);
  // A user bundle without a name sorts first; it carries the user name.
  write_plist(home / "Applications/.app/Contents/Info.plist", {{"CFBundleName", PVal::number()}},
              false);
  write_plist(sys(paths::kUtilitiesDir) / "Terminal.app/Contents/Info.plist",
              {{"CFBundleName", PVal::str("Terminal")}}, false);

  auto report = swi::ApplicationsReport::collect_blocking();
  ASSERT_TRUE(report);
  std::vector<std::string> names;
  for (const auto& a : report->applications) names.push_back(a.name.value_or("<none>"));
  EXPECT_EQ(names, (std::vector<std::string>{".app", "Foo", "Terminal", "Zed", "apple"}));

  const auto& zed = report->applications[3];
  EXPECT_EQ(zed.install_location, (apps / "Zed.app").string());
  EXPECT_EQ(zed.scope, swi::ApplicationScope::System);
  EXPECT_EQ(zed.source, "App Store");
  EXPECT_EQ(zed.architecture, "arm64");
  EXPECT_EQ(zed.version, "1.2");
  EXPECT_EQ(zed.uid, pelm_rmm::util::uid_hash("macos-app:dev.zed"));
  EXPECT_FALSE(zed.username);

  const auto& apple = report->applications[4];
  EXPECT_EQ(apple.source, "Manual");
  EXPECT_FALSE(apple.architecture);  // a shell script
  EXPECT_EQ(apple.version, "9");
  EXPECT_EQ(apple.uid, pelm_rmm::util::uid_hash("macos-app:" + (apps / "apple.app").string()));

  const auto& nameless = report->applications[0];
  EXPECT_EQ(nameless.scope, swi::ApplicationScope::User);
  EXPECT_EQ(nameless.username, "alice");

  // The JSON: members in ascending order, absent ones left out.
  const std::string text = text_of(swi::write_applications(*report));
  const std::string zed_json =
      R"({"architecture":"arm64","bundle_id":"dev.zed",)" +
      (zed.install_date
           ? R"("install_date":")" + pelm_rmm::pmon::timestamp_text(*zed.install_date) + R"(",)"
           : std::string()) +
      R"("install_location":")" + (apps / "Zed.app").string() +
      R"(","name":"Zed","scope":"system","source":"App Store","uid":")" + zed.uid +
      R"(","version":"1.2"})";
  EXPECT_NE(text.find(zed_json), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with(R"({"applications":[{)")) << text;
}

TEST_F(Inventory, ApplicationsWithEqualUidsApartAfterSortingAllStay) {
  const fs::path apps = sys(paths::kApplicationsDir);
  write_plist(apps / "A.app/Contents/Info.plist",
              {{"CFBundleName", PVal::str("A")}, {"CFBundleIdentifier", PVal::str("same")}}, false);
  write_plist(apps / "B.app/Contents/Info.plist",
              {{"CFBundleName", PVal::str("B")}, {"CFBundleIdentifier", PVal::str("other")}},
              false);
  write_plist(home / "Applications/C.app/Contents/Info.plist",
              {{"CFBundleName", PVal::str("C")}, {"CFBundleIdentifier", PVal::str("same")}}, false);
  auto report = swi::ApplicationsReport::collect_blocking();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->applications.size(), 3u);
  EXPECT_EQ(report->applications[2].name, "C");
  EXPECT_EQ(report->applications[2].uid, report->applications[0].uid);
}

TEST_F(Inventory, NoFoldersGiveEmptyLists) {
  ::unsetenv("HOME");
  auto apps = swi::ApplicationsReport::collect_blocking();
  auto services = swi::ServicesReport::collect_blocking();
  ASSERT_TRUE(apps);
  ASSERT_TRUE(services);
  EXPECT_EQ(text_of(swi::write_applications(*apps)), R"({"applications":[]})");
  EXPECT_EQ(text_of(swi::write_services(*services)), R"({"services":[]})");
}

TEST_F(Inventory, ServicesStartTypesScopesAndDuplicates) {
  const fs::path daemons = sys(paths::kLaunchDaemonsDir);
  const fs::path agents = sys(paths::kLibraryLaunchAgentsDir);
  write_plist(agents / "com.example.agent.plist",
              {{"Label", PVal::str("com.example.agent")},
               {"RunAtLoad", PVal::flag(true)},
               {"KeepAlive", PVal::flag(true)},
               {"ProgramArguments", PVal::list({"/usr/bin/agent", "--x"})}},
              false);
  write_plist(daemons / "com.example.off.plist",
              {{"Label", PVal::str("com.example.off")},
               {"Disabled", PVal::flag(true)},
               {"RunAtLoad", PVal::flag(true)},
               {"KeepAlive", PVal::flag(true)},
               {"Program", PVal::str("/usr/sbin/off")},
               {"UserName", PVal::str("nobody")}},
              true);
  write_plist(daemons / "com.example.idle.plist", {{"Label", PVal::str("com.example.idle")}},
              false);
  write_plist(daemons / "com.example.manual.plist",
              {{"Label", PVal::str("com.example.manual")},
               {"RunAtLoad", PVal::flag(true)},
               {"KeepAlive", PVal::flag(false)}},
              false);
  write_plist(daemons / "com.example.dict.plist",
              {{"Label", PVal::str("com.example.dict")},
               {"RunAtLoad", PVal::flag(true)},
               {"KeepAlive", PVal::dict()},
               {"Disabled", PVal::str("yes")}},  // not a boolean: counts as false
              false);
  // The same label as a daemon and as an agent: the daemon's copy stays.
  write_plist(daemons / "dup.plist", {{"Label", PVal::str("com.example.dup")}}, false);
  write_plist(agents / "dup-agent.plist", {{"Label", PVal::str("com.example.dup")}}, false);
  // Not read: a capitalised extension, a file named only ".plist", a label
  // that is not a text, a file that is not a property list, a FIFO.
  write_plist(daemons / "upper.PLIST", {{"Label", PVal::str("upper")}}, false);
  write_plist(daemons / ".plist", {{"Label", PVal::str("dot")}}, false);
  write_plist(daemons / "nolabel.plist", {{"Label", PVal::number()}}, false);
  write_bytes(daemons / "garbage.plist", "not a plist");
  ASSERT_EQ(::mkfifo((daemons / "fifo.plist").c_str(), 0644), 0);
  // A user agent from the home folder.
  write_plist(home / "Library/LaunchAgents/me.plist",
              {{"Label", PVal::str("a.me")}, {"ProgramArguments", PVal::list({})}}, false);

  auto report = swi::ServicesReport::collect_blocking();
  ASSERT_TRUE(report);
  std::vector<std::string> got;
  for (const auto& s : report->services) {
    got.push_back(s.name + " " + std::string(swi::to_string(*s.start_type)) + " " +
                  std::string(swi::to_string(s.scope)) + " " + s.path.value_or("-") + " " +
                  s.display_name.value_or("-"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "a.me on_demand user - me",
                     "com.example.agent auto user /usr/bin/agent com.example.agent",
                     "com.example.dict auto system - com.example.dict",
                     "com.example.dup on_demand system - dup",
                     "com.example.idle on_demand system - com.example.idle",
                     "com.example.manual manual system - com.example.manual",
                     "com.example.off disabled system /usr/sbin/off com.example.off",
                 }));
  const std::string text = text_of(swi::write_services(*report));
  EXPECT_NE(
      text.find(R"({"display_name":"com.example.off","name":"com.example.off",)"
                R"("path":"/usr/sbin/off","scope":"system","start_type":"disabled",)"
                R"("state":"unknown","uid":")" +
                pelm_rmm::util::uid_hash("macos-svc:com.example.off") + R"(","user":"nobody"})"),
      std::string::npos)
      << text;
}

// Property lists carry whatever bytes their strings hold: a job file or an
// Info.plist with a text that is not UTF-8 is still listed, its text read as
// lossy UTF-8, and the report can still be written.
TEST_F(Inventory, TextsThatAreNotUtf8AreListedLossily) {
  const auto xml = [](std::string_view body) {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)") +
           std::string(body) + "</dict></plist>";
  };
  write_bytes(sys(paths::kLaunchDaemonsDir) / "bad.plist",
              xml("<key>Label</key><string>com.e\xf8"
                  "ample</string>"
                  "<key>ProgramArguments</key><array><string>/usr/bin/\xff</string></array>"
                  "<key>UserName</key><string>r\xc3</string>"));
  write_bytes(sys(paths::kApplicationsDir) / "Bad.app/Contents/Info.plist",
              xml("<key>CFBundleName</key><string>B\xe9t\xe9</string>"
                  "<key>CFBundleIdentifier</key><string>com.example.b\x80</string>"
                  "<key>CFBundleShortVersionString</key><string>1.\xc0</string>"));

  auto services = swi::ServicesReport::collect_blocking();
  ASSERT_TRUE(services);
  ASSERT_EQ(services->services.size(), 1u);
  const swi::Service& s = services->services[0];
  EXPECT_EQ(s.name,
            "com.e\xef\xbf\xbd"
            "ample");
  EXPECT_EQ(s.path, "/usr/bin/\xef\xbf\xbd");
  EXPECT_EQ(s.user, "r\xef\xbf\xbd");
  EXPECT_NE(text_of(swi::write_services(*services))
                .find("com.e\xef\xbf\xbd"
                      "ample"),
            std::string::npos);

  auto apps = swi::ApplicationsReport::collect_blocking();
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->applications.size(), 1u);
  const swi::Application& a = apps->applications[0];
  EXPECT_EQ(a.name, "B\xef\xbf\xbdt\xef\xbf\xbd");
  EXPECT_EQ(a.bundle_id, "com.example.b\xef\xbf\xbd");
  EXPECT_EQ(a.version, "1.\xef\xbf\xbd");
  EXPECT_NE(text_of(swi::write_applications(*apps)).find("com.example.b\xef\xbf\xbd"),
            std::string::npos);
}

TEST_F(Inventory, DesktopEntriesWithTheirPackages) {
  write_bytes(sys("/etc/passwd"),
              "root:x:0:0:root:/root:/bin/bash\n"
              "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
              "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
  const fs::path share = sys("/usr/share/applications");
  write_bytes(share / "org.gnome.Terminal.desktop",
              "[Desktop Entry]\nName=Terminal\nName[de]=Terminal DE\nType=Application\n"
              "Exec=gnome-terminal --window\n[Desktop Action new]\nName=New\n");
  write_bytes(sys("/usr/bin/gnome-terminal"), "#!/bin/sh\n");
  write_bytes(share / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=H\nHidden=true\n");
  write_bytes(share / "helper.desktop",
              "[Desktop Entry]\nType=Application\nName=Helper\nNoDisplay=true\n");
  write_bytes(share / "link.desktop", "[Desktop Entry]\nType=Link\nName=Web\nURL=x\n");
  write_bytes(share / "notes.txt", "not an entry");
  write_bytes(sys("/usr/local/share/applications/tool.desktop"),
              "[Desktop Entry]\nType=Application\nName=Local Tool\nExec=\"/opt/tool/run\" %U\n");
  write_bytes(sys("/home/alice/.local/share/applications/mine.desktop"),
              "[Desktop Entry]\nType=Application\nExec=missing-program\n");
  write_bytes(sys("/var/lib/dpkg/status"),
              "Package: gnome-terminal\nStatus: install ok installed\nArchitecture: amd64\n"
              "Version: 3.46.8-1\nDescription: terminal\n more text\n\n"
              "Package: removed\nStatus: deinstall ok config-files\nVersion: 1\n\n");
  write_bytes(
      sys("/var/lib/dpkg/info/gnome-terminal.list"),
      "/usr\n/usr/bin/gnome-terminal\n/usr/share/applications/org.gnome.Terminal.desktop\n");
  write_bytes(sys("/var/lib/dpkg/info/removed.list"), "/usr/share/applications/hidden.desktop\n");

  auto report = swi::ApplicationsReport::collect_blocking();
  ASSERT_TRUE(report);
  const std::string text = text_of(swi::write_applications(*report));
  ASSERT_EQ(report->applications.size(), 3u) << text;
  // By name: "Local Tool", "Terminal", then "mine" (named after its file).
  const auto& tool = report->applications[0];
  EXPECT_EQ(tool.name, std::optional<std::string>("Local Tool"));
  EXPECT_EQ(tool.install_location, std::optional<std::string>("/opt/tool/run"));
  EXPECT_EQ(tool.source, std::optional<std::string>("Manual"));
  EXPECT_FALSE(tool.version);
  const auto& term = report->applications[1];
  EXPECT_EQ(term.name, std::optional<std::string>("Terminal"));
  EXPECT_EQ(term.bundle_id, std::optional<std::string>("org.gnome.Terminal"));
  EXPECT_EQ(term.version, std::optional<std::string>("3.46.8-1"));
  EXPECT_EQ(term.architecture, std::optional<std::string>("x86_64"));
  EXPECT_EQ(term.install_location, std::optional<std::string>("/usr/bin/gnome-terminal"));
  EXPECT_EQ(term.source, std::optional<std::string>("dpkg"));
  EXPECT_TRUE(term.install_date);
  EXPECT_EQ(term.scope, swi::ApplicationScope::System);
  EXPECT_EQ(term.uid, pelm_rmm::util::uid_hash("macos-app:org.gnome.Terminal"));
  const auto& mine = report->applications[2];
  EXPECT_EQ(mine.name, std::optional<std::string>("mine"));
  EXPECT_EQ(mine.scope, swi::ApplicationScope::User);
  EXPECT_EQ(mine.username, std::optional<std::string>("alice"));
  EXPECT_EQ(mine.install_location,
            std::optional<std::string>("/home/alice/.local/share/applications/mine.desktop"));
  // The record keeps its members and their order.
  EXPECT_NE(
      text.find(R"({"architecture":"x86_64","bundle_id":"org.gnome.Terminal","install_date":")"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(","install_location":"/usr/bin/gnome-terminal","name":"Terminal",)"
                      R"("scope":"system","source":"dpkg","uid":")"),
            std::string::npos)
      << text;
}

TEST_F(Inventory, SystemdUnitsAsServices) {
  write_bytes(sys("/etc/passwd"), "alice:x:1000:1000::/home/alice:/bin/sh\n");
  const fs::path lib = sys("/lib/systemd/system");
  const fs::path etc = sys("/etc/systemd/system");
  write_bytes(lib / "ssh.service",
              "[Unit]\nDescription=OpenBSD Secure Shell server\n[Service]\n"
              "ExecStartPre=/usr/sbin/sshd -t\nExecStart=/usr/sbin/sshd -D $SSHD_OPTS\n"
              "[Install]\nWantedBy=multi-user.target\n");
  write_bytes(lib / "cron.service",
              "[Unit]\nDescription=Regular background program processing daemon\n"
              "[Service]\nExecStart=-/usr/sbin/cron -f\nUser=root\n[Install]\n"
              "WantedBy=multi-user.target\n");
  write_bytes(lib / "static.service",
              "[Unit]\nDescription=Static\n[Service]\nExecStart=/bin/true\n");
  write_bytes(lib / "getty@.service", "[Service]\nExecStart=/sbin/agetty\n");
  write_bytes(lib / "masked.service", "[Service]\nExecStart=/bin/masked\n[Install]\n");
  write_bytes(lib / "timer.timer", "[Timer]\n");
  // An override in /etc hides the copy in /lib.
  write_bytes(
      etc / "cron.service",
      "[Unit]\nDescription=Local cron\n[Service]\nExecStart=/usr/local/sbin/cron\n[Install]\n");
  fs::create_directories(etc / "multi-user.target.wants");
  fs::create_symlink("/lib/systemd/system/ssh.service",
                     etc / "multi-user.target.wants/ssh.service");
  fs::create_symlink("/dev/null", etc / "masked.service");
  fs::create_symlink("/lib/systemd/system/ssh.service", etc / "sshd.service");  // an alias
  write_bytes(sys("/home/alice/.config/systemd/user/sync.service"),
              "[Unit]\nDescription=Sync\n[Service]\nExecStart=\"/home/alice/bin/sync\" -q\n");

  auto report = swi::ServicesReport::collect_blocking();
  ASSERT_TRUE(report);
  std::vector<std::string> got;
  for (const auto& s : report->services) {
    got.push_back(s.name + " " + std::string(swi::to_string(*s.start_type)) + " " +
                  std::string(swi::to_string(s.scope)) + " " + s.path.value_or("-") + " " +
                  s.display_name.value_or("-") + " " + s.user.value_or("-"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "cron.service manual system /usr/local/sbin/cron Local cron -",
                     "masked.service disabled system /bin/masked - -",
                     "ssh.service auto system /usr/sbin/sshd OpenBSD Secure Shell server -",
                     "static.service on_demand system /bin/true Static -",
                     "sync.service on_demand user /home/alice/bin/sync Sync -",
                 }));
  const std::string text = text_of(swi::write_services(*report));
  EXPECT_NE(text.find(R"({"display_name":"OpenBSD Secure Shell server","name":"ssh.service",)"
                      R"("path":"/usr/sbin/sshd","scope":"system","start_type":"auto",)"
                      R"("state":"unknown","uid":")" +
                      pelm_rmm::util::uid_hash("macos-svc:ssh.service") + "\"}"),
            std::string::npos)
      << text;
}

TEST(InventoryOnThisMachine, WellFormedAndNotEmptyWhereTheMachineHasTheThing) {
  auto apps = swi::ApplicationsReport::collect_blocking();
  auto services = swi::ServicesReport::collect_blocking();
  ASSERT_TRUE(apps);
  ASSERT_TRUE(services);
  for (const auto& a : apps->applications) {
    EXPECT_EQ(a.uid.size(), 64u);
    EXPECT_TRUE(a.name && !a.name->empty());
    EXPECT_TRUE(a.install_location && a.install_location->starts_with("/")) << *a.name;
  }
  std::error_code ec;
  if (fs::is_directory("/usr/share/applications", ec)) {
    bool any = false;
    for (const auto& e : fs::directory_iterator("/usr/share/applications", ec)) {
      any = any || e.path().extension() == ".desktop";
    }
    if (any) {
      EXPECT_FALSE(apps->applications.empty());
    }
  }
  // Every Debian system has unit files.
  if (fs::is_directory("/lib/systemd/system", ec)) {
    EXPECT_FALSE(services->services.empty());
    bool some_path = false;
    for (const auto& s : services->services) {
      EXPECT_TRUE(s.name.ends_with(".service")) << s.name;
      some_path = some_path || (s.path && s.path->starts_with("/"));
    }
    EXPECT_TRUE(some_path);
  }
}

}  // namespace
