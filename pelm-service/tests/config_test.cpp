#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pelm-base/src/paths/paths.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/tests/scoped_process_state.hpp"

namespace config = pelm_service::config;
namespace paths = pelm_base::paths;
namespace stdfs = std::filesystem;
using config::ConfigError;
using config::ServiceConfig;
using pelm_service::scoped_state::ScopedEnv;
using pelm_service::scoped_state::ScopedUmask;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "pelm-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    paths::set_test_root({});
  }
  void TearDown() override {
    paths::set_test_root({});
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  stdfs::path write_file(std::string_view name, std::string_view text) {
    const stdfs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::expected<ServiceConfig, ConfigError> load_text(std::string_view text) {
    return ServiceConfig::load(write_file("c.json", text));
  }
  std::string load_error(std::string_view text) {
    auto c = load_text(text);
    return c ? "ok" : c.error().to_string();
  }

  stdfs::path dir_;
};

std::string expected_file_text(const ServiceConfig& c) {
  return "{\n"
         "  \"backend_control_url\": \"" +
         c.backend_control_url +
         "\",\n"
         "  \"allow_insecure_ws\": " +
         (c.allow_insecure_ws ? "true" : "false") +
         ",\n"
         "  \"local_endpoint\": \"" +
         c.local_endpoint +
         "\",\n"
         "  \"session_poll_interval_ms\": 30000,\n"
         "  \"agent_bootstrap_timeout_ms\": 10000,\n"
         "  \"backend_connect_timeout_ms\": 15000,\n"
         "  \"max_control_lease_ms\": 60000\n"
         "}\n";
}

TEST_F(ConfigTest, Defaults) {
  const ServiceConfig d = ServiceConfig::defaults();
  EXPECT_EQ(d.backend_control_url,
            "wss://" + std::string(config::default_backend_host()) + "/v1/ws");
  EXPECT_FALSE(d.allow_insecure_ws);
  EXPECT_EQ(d.local_endpoint, "/var/run/zedeviv/agent-v1.sock");
  EXPECT_EQ(d.session_poll_interval_ms, 30000u);
  EXPECT_EQ(d.agent_bootstrap_timeout_ms, 10000u);
  EXPECT_EQ(d.backend_connect_timeout_ms, 15000u);
  EXPECT_EQ(d.max_control_lease_ms, 60000u);
  EXPECT_TRUE(d.validate());

  EXPECT_EQ(ServiceConfig::user_default("/home/u/Z/pelm-service.json").local_endpoint,
            "/home/u/Z/agent-v1.sock");
  EXPECT_EQ(ServiceConfig::user_default("pelm-service.json").local_endpoint,
            "/var/run/zedeviv/agent-v1.sock");
  EXPECT_EQ(ServiceConfig::user_default("/x/\xff/c.json").local_endpoint,
            "/x/\xEF\xBF\xBD/agent-v1.sock");
}

TEST_F(ConfigTest, ValidationRulesInOrder) {
  struct Case {
    std::function<void(ServiceConfig&)> change;
    const char* message;  // nullptr: passes
  };
  const char* scheme = "backend_control_url must use wss:// (ws:// requires allow_insecure_ws)";
  const char* query = "backend_control_url must not contain credentials, fragment or query";
  const char* ending = "backend_control_url must end with /v1/ws";
  auto url = [](const char* u) { return [u](ServiceConfig& c) { c.backend_control_url = u; }; };
  const Case cases[] = {
      {url("wss://h.example/v1/ws"), nullptr},
      {url("h.example/v1/ws"), "backend_control_url has no URL scheme"},
      {url("WSS://h.example/v1/ws"), scheme},
      {url("Wss://h.example/v1/ws"), scheme},
      {url("https://h.example/v1/ws"), scheme},
      {url("://h.example/v1/ws"), scheme},
      {url("ws://h.example/v1/ws"), scheme},
      {[](ServiceConfig& c) {
         c.backend_control_url = "ws://h.example/v1/ws";
         c.allow_insecure_ws = true;
       },
       nullptr},
      {url("wss://user:pw@h.example/v1/ws"), query},
      {url("wss://user@h.example"), query},  // rule 3 comes before rule 4
      {url("wss://h.example/v1/ws?x=1"), query},
      {url("wss://h.example/v1/ws#f"), query},
      {url("wss://h.example"), ending},
      {url("wss://h.example/v2/ws"), ending},
      {url("wss://h.example/v1/ws/"), ending},
      {[](ServiceConfig& c) {
         c.backend_control_url = "nope";
         c.local_endpoint = "";
       },
       "backend_control_url has no URL scheme"},
      {[](ServiceConfig& c) { c.local_endpoint = ""; }, "local_endpoint is empty"},
      {[](ServiceConfig& c) { c.local_endpoint = "   \t"; }, "local_endpoint is empty"},
      {[](ServiceConfig& c) { c.local_endpoint = "\xE3\x80\x80\xC2\xA0"; },
       "local_endpoint is empty"},
      {[](ServiceConfig& c) { c.local_endpoint = " /tmp/s "; }, nullptr},
      {[](ServiceConfig& c) { c.session_poll_interval_ms = 4999; },
       "session_poll_interval_ms must be at least 5000"},
      {[](ServiceConfig& c) { c.session_poll_interval_ms = 5000; }, nullptr},
      {[](ServiceConfig& c) { c.session_poll_interval_ms = UINT64_MAX; }, nullptr},
      {[](ServiceConfig& c) {
         c.session_poll_interval_ms = 0;
         c.agent_bootstrap_timeout_ms = 0;
       },
       "session_poll_interval_ms must be at least 5000"},
      {[](ServiceConfig& c) { c.agent_bootstrap_timeout_ms = 999; },
       "agent_bootstrap_timeout_ms must be in 1000..=60000"},
      {[](ServiceConfig& c) { c.agent_bootstrap_timeout_ms = 1000; }, nullptr},
      {[](ServiceConfig& c) { c.agent_bootstrap_timeout_ms = 60000; }, nullptr},
      {[](ServiceConfig& c) { c.agent_bootstrap_timeout_ms = 60001; },
       "agent_bootstrap_timeout_ms must be in 1000..=60000"},
      {[](ServiceConfig& c) { c.backend_connect_timeout_ms = 999; },
       "backend_connect_timeout_ms must be in 1000..=30000"},
      {[](ServiceConfig& c) { c.backend_connect_timeout_ms = 1000; }, nullptr},
      {[](ServiceConfig& c) { c.backend_connect_timeout_ms = 30000; }, nullptr},
      {[](ServiceConfig& c) { c.backend_connect_timeout_ms = 30001; },
       "backend_connect_timeout_ms must be in 1000..=30000"},
      {[](ServiceConfig& c) { c.max_control_lease_ms = 4999; },
       "max_control_lease_ms must be in 5000..=300000"},
      {[](ServiceConfig& c) { c.max_control_lease_ms = 5000; }, nullptr},
      {[](ServiceConfig& c) { c.max_control_lease_ms = 300000; }, nullptr},
      {[](ServiceConfig& c) { c.max_control_lease_ms = 300001; },
       "max_control_lease_ms must be in 5000..=300000"},
  };
  int i = 0;
  for (const Case& c : cases) {
    ServiceConfig cfg = ServiceConfig::defaults();
    c.change(cfg);
    auto r = cfg.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << "case " << i << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << "case " << i;
      EXPECT_EQ(r.error().kind(), ConfigError::Kind::Invalid);
      EXPECT_EQ(r.error().message(), c.message) << "case " << i;
      EXPECT_EQ(r.error().to_string(), std::string("invalid service configuration: ") + c.message);
    }
    ++i;
  }
}

TEST_F(ConfigTest, DerivedUrls) {
  struct Case {
    const char* url;
    const char* channel;
    const char* api;
    const char* gateway;
  };
  const Case cases[] = {
      {"wss://h.example/v1/ws", "wss://h.example/v1/ws/channel", "https://h.example/v1",
       "wss://h.example"},
      {"ws://h.example:8080/v1/ws", "ws://h.example:8080/v1/ws/channel", "http://h.example:8080/v1",
       "ws://h.example:8080"},
      {"WSS://h.example/v1/ws", "WSS://h.example/v1/ws/channel", "http://h.example/v1",
       "WSS://h.example"},
      {"wss://h.example/v1", "backend_control_url must end with /v1/ws",
       "backend_control_url must end with /v1/ws", "wss://h.example"},
      {"h.example/ws", "h.example/ws/channel", "backend_control_url has no URL scheme",
       "backend_control_url has no URL scheme"},
      {"wss://h.example", "backend_control_url must end with /v1/ws",
       "backend_control_url must end with /v1/ws", "backend URL has no path"},
  };
  auto text = [](const std::expected<std::string, std::string>& r) { return r ? *r : r.error(); };
  for (const Case& c : cases) {
    ServiceConfig cfg = ServiceConfig::defaults();
    cfg.backend_control_url = c.url;
    EXPECT_EQ(text(cfg.channel_url()), c.channel) << c.url;
    EXPECT_EQ(text(cfg.api_base_url()), c.api) << c.url;
    EXPECT_EQ(text(cfg.gateway_url()), c.gateway) << c.url;
  }
}

TEST_F(ConfigTest, PollIntervalSaturates) {
  ServiceConfig cfg = ServiceConfig::defaults();
  EXPECT_EQ(cfg.session_poll_interval(), std::chrono::milliseconds(30000));
  cfg.session_poll_interval_ms = UINT64_MAX;
  EXPECT_EQ(cfg.session_poll_interval(), config::kMaxSessionPollInterval);
  // A deadline that far ahead is still representable on the steady clock.
  const auto deadline = std::chrono::steady_clock::now() + cfg.session_poll_interval();
  EXPECT_GT(deadline, std::chrono::steady_clock::now());
}

TEST_F(ConfigTest, ReadingTheFile) {
  const ServiceConfig d = ServiceConfig::defaults();
  EXPECT_EQ(*load_text("{}"), d);
  EXPECT_EQ(*load_text(" \r\n\t{}\n\n"), d);

  auto extra = load_text(R"({"future":{"nested":[1,{"x":null}]},"allow_insecure_ws":true})");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->allow_insecure_ws);

  auto v2 = load_text(R"({"backend_control_url":"wss://h.example/v2/ws"})");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->backend_control_url, "wss://h.example/v1/ws");
  EXPECT_TRUE(v2->validate());
  EXPECT_EQ(slurp(dir_ / "c.json"), R"({"backend_control_url":"wss://h.example/v2/ws"})");

  auto big = load_text(R"({"session_poll_interval_ms":18446744073709551615})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->session_poll_interval_ms, UINT64_MAX);

  auto arr = load_text(R"(["ws://h.example/v1/ws", true, "/tmp/s"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->backend_control_url, "ws://h.example/v1/ws");
  EXPECT_TRUE(arr->allow_insecure_ws);
  EXPECT_EQ(arr->local_endpoint, "/tmp/s");
  EXPECT_EQ(arr->session_poll_interval_ms, 30000u);
  EXPECT_EQ(arr->max_control_lease_ms, 60000u);
  auto all7 = load_text(R"(["wss://h.example/v1/ws",false,"/s",5000,1000,1000,5000])");
  ASSERT_TRUE(all7);
  EXPECT_EQ(all7->max_control_lease_ms, 5000u);
}

TEST_F(ConfigTest, ReadingRefusals) {
  const std::string j = "invalid service configuration JSON: ";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"session_poll_interval_ms":30000.5})",
       j + "invalid type: floating point `30000.5`, expected u64 in `session_poll_interval_ms`"},
      {R"({"session_poll_interval_ms":-1})",
       j + "invalid value: integer `-1`, expected u64 in `session_poll_interval_ms`"},
      {R"({"session_poll_interval_ms":3e4})",
       j + "invalid type: floating point `30000.0`, expected u64 in `session_poll_interval_ms`"},
      {R"({"session_poll_interval_ms":"30000"})",
       j + "invalid type: string \"30000\", expected u64 in `session_poll_interval_ms`"},
      {R"({"allow_insecure_ws":true,"allow_insecure_ws":false})",
       j + "duplicate field `allow_insecure_ws`"},
      {R"({"allow_insecure_ws":"yes"})",
       j + "invalid type: string \"yes\", expected a boolean in `allow_insecure_ws`"},
      {R"({"backend_control_url":null})",
       j + "invalid type: null, expected a string in `backend_control_url`"},
      {R"(["wss://h/v1/ws",false,"/s",5000,1000,1000,5000,1])",
       j + "invalid length 8, expected fewer elements in array"},
      {R"("wss://h/v1/ws")",
       j + "invalid type: string \"wss://h/v1/ws\", expected struct ServiceConfig"},
      {"{} {}", j + "trailing characters at line 1 column 4"},
      {"{\"local_endpoint\":\"\xff\"}", j + "invalid UTF-8 in string at line 1 column 20"},
      {"", j + "EOF while parsing a value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = load_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Json) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
  }

  auto missing = ServiceConfig::load(dir_ / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::Read);
  EXPECT_EQ(missing.error().to_string(),
            "cannot read service configuration: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().debug(), "Read(No such file or directory (os error 2))");
  EXPECT_EQ(ConfigError::invalid("local_endpoint is empty").debug(),
            "Invalid(\"local_endpoint is empty\")");
  EXPECT_EQ(ConfigError::write(pelm_base::error::OsError::from_errno(EEXIST)).to_string(),
            "cannot write service configuration: File exists (os error 17)");
}

TEST_F(ConfigTest, CreatesTheUserFileWithUserDefaults) {
  ScopedEnv home("HOME", (dir_ / "home").c_str());
  ScopedUmask um(022);
  const auto path = ServiceConfig::user_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir_ / "home/Library/Application Support/ZedeVIV/pelm-service.json");
  EXPECT_EQ(ServiceConfig::default_path(false), *path);

  auto created = config::load_or_create(*path, false, true);
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string socket =
      (dir_ / "home/Library/Application Support/ZedeVIV/agent-v1.sock").string();
  EXPECT_EQ(created->local_endpoint, socket);
  EXPECT_FALSE(created->allow_insecure_ws);
  EXPECT_EQ(slurp(*path), expected_file_text(*created));
  EXPECT_EQ(mode_of(*path), 0644u);  // 0666 narrowed by the umask in user mode
  EXPECT_EQ(*ServiceConfig::load(*path), *created);
  EXPECT_TRUE(created->validate());
  EXPECT_EQ(ServiceConfig::device_path(*path),
            dir_ / "home/Library/Application Support/ZedeVIV/device.bin");

  // A second call reads what is there.
  auto again = config::load_or_create(*path, false, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);
}

TEST_F(ConfigTest, CreatesTheMachineFileWithFixedModes) {
  paths::set_test_root(dir_);
  ScopedUmask um(0);
  const stdfs::path path = ServiceConfig::install_path();
  EXPECT_EQ(path, dir_ / "Library/Application Support/ZedeVIV/pelm-service.json");
  EXPECT_EQ(ServiceConfig::default_path(true), path);

  auto created = config::load_or_create(path, true, false);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_TRUE(created->allow_insecure_ws);
  EXPECT_EQ(created->local_endpoint, (dir_ / "var/run/zedeviv/agent-v1.sock").string());
  EXPECT_EQ(slurp(path), expected_file_text(*created));
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(mode_of(dir_ / "Library"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "Library/Application Support"), 0755u);
  EXPECT_EQ(mode_of(path.parent_path()), 0755u);
  if (::geteuid() == 0) {
    EXPECT_TRUE(ServiceConfig::load_protected(path));
  }
}

TEST_F(ConfigTest, WrittenFormEscapesText) {
  ServiceConfig c = ServiceConfig::defaults();
  c.local_endpoint = "/tmp/a \"b\"\\c\n\xC3\xA9";
  auto text = config::to_file_text(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("  \"local_endpoint\": \"/tmp/a \\\"b\\\"\\\\c\\n\xC3\xA9\",\n"),
            std::string::npos);
  const auto p = write_file("escaped.json", *text);
  EXPECT_EQ(*ServiceConfig::load(p), c);

  c.local_endpoint = "\xff";
  auto bad = config::to_file_text(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ConfigError::Kind::Json);
}

TEST_F(ConfigTest, ExistingFilesAreNeverChanged) {
  const auto path = write_file("pelm-service.json", "{\"allow_insecure_ws\":false}");
  auto refused = config::load_or_create(path, true, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid service configuration: --allow-insecure-ws was requested but " +
                path.string() +
                " already exists with allow_insecure_ws=false; edit that file explicitly");
  EXPECT_EQ(slurp(path), "{\"allow_insecure_ws\":false}");

  const auto insecure = write_file("insecure.json", "{\"allow_insecure_ws\":true}");
  EXPECT_TRUE(config::load_or_create(insecure, true, true));

  const auto broken = write_file("broken.json", "{\"allow_insecure_ws\":tru");
  auto bad = config::load_or_create(broken, false, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ConfigError::Kind::Json);
  EXPECT_EQ(slurp(broken), "{\"allow_insecure_ws\":tru");

  // A dangling link at the path is not written through.
  const auto link = dir_ / "link.json";
  ASSERT_EQ(::symlink((dir_ / "elsewhere.json").c_str(), link.c_str()), 0);
  auto through = config::load_or_create(link, false, true);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().to_string(),
            "cannot write service configuration: File exists (os error 17)");
  EXPECT_FALSE(stdfs::exists(dir_ / "elsewhere.json"));
}

TEST_F(ConfigTest, UnreadableFileIsAReadErrorAndIsNotReplaced) {
  const auto path = write_file("pelm-service.json", "{}");
  ::chmod(path.c_str(), 0);
  auto probe = [&] {
    auto r = config::load_or_create(path, false, true);
    if (r || r.error().kind() != ConfigError::Kind::Read) return 1;
    if (r.error().to_string() !=
        "cannot read service configuration: Permission denied (os error 13)") {
      return 2;
    }
    return 0;
  };
  int status = 0;
  if (::geteuid() == 0) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      ::_exit(probe());
    }
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 101;
  } else {
    status = probe();
  }
  EXPECT_EQ(status, 0);
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(slurp(path), "{}");
}

TEST_F(ConfigTest, UserAndDevicePaths) {
  {
    ScopedEnv home("HOME", "/Users/someone");
    EXPECT_EQ(*ServiceConfig::user_path(),
              "/Users/someone/Library/Application Support/ZedeVIV/pelm-service.json");
  }
  {
    ScopedEnv home("HOME", "relative/home");
    EXPECT_FALSE(ServiceConfig::user_path());
    EXPECT_EQ(ServiceConfig::default_path(false), ServiceConfig::install_path());
  }
  {
    // An empty HOME falls back to the user database.
    ScopedEnv home("HOME", "");
    const auto p = ServiceConfig::user_path();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->string().ends_with("/Library/Application Support/ZedeVIV/pelm-service.json"));
  }
  EXPECT_EQ(ServiceConfig::install_path(),
            "/Library/Application Support/ZedeVIV/pelm-service.json");
  EXPECT_EQ(ServiceConfig::device_path("/a/b/pelm-service.json"), "/a/b/device.bin");
  EXPECT_EQ(ServiceConfig::device_path("pelm-service.json"), "./device.bin");
}

// The protected load judges every directory from "/" down and reads the file
// through the descriptor it judged; `owner` stands for root, so that the
// test needs no other account.
TEST_F(ConfigTest, ProtectedLoadChecksTheWholePathAndReadsWhatItChecked) {
  const stdfs::path top = dir_ / "top";
  const stdfs::path cdir = top / "ZedeVIV";
  stdfs::create_directories(cdir);
  ::chmod(top.c_str(), 0755);
  ::chmod(cdir.c_str(), 0755);
  const auto path = cdir / "pelm-service.json";
  std::ofstream(path) << R"({"session_poll_interval_ms":7000})";
  ::chmod(path.c_str(), 0644);
  const uid_t me = ::geteuid();

  auto loaded = ServiceConfig::load_protected(path, me);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->session_poll_interval_ms, 7000u);

  auto other = ServiceConfig::load_protected(path, me + 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(),
            "invalid service configuration: unsafe configuration file " + path.string() +
                ": is owned by uid " + std::to_string(me) + ", not uid " + std::to_string(me + 1));

  const stdfs::path link_dir = dir_ / "link";
  stdfs::create_directory_symlink(top, link_dir);
  // A link that a ".." after it leaves again: lexically the path names the
  // file above, but the kernel goes up from the link's target, to a file
  // that somebody else put there.
  const stdfs::path up_link = dir_ / "up";
  stdfs::create_directories(dir_ / "elsewhere" / "deep");
  stdfs::create_directories(dir_ / "elsewhere" / "top" / "ZedeVIV");
  std::ofstream(dir_ / "elsewhere" / "top" / "ZedeVIV" / "pelm-service.json") << "{}";
  stdfs::create_directory_symlink(dir_ / "elsewhere" / "deep", up_link);
  const auto file_link = cdir / "link.json";
  stdfs::create_symlink(path, file_link);

  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
    stdfs::path load;
    std::string refusal;  // empty: loads
  };
  const std::string writable = ": has mode 0777, writable by group or others";
  std::vector<Case> cases{
      {"the file writable by its group", [&] { ::chmod(path.c_str(), 0664); },
       [&] { ::chmod(path.c_str(), 0644); }, path,
       "unsafe configuration file " + path.string() +
           ": has mode 0664, writable by group or others"},
      {"its directory writable by others", [&] { ::chmod(cdir.c_str(), 0777); },
       [&] { ::chmod(cdir.c_str(), 0755); }, path,
       "unsafe configuration directory " + cdir.string() + writable},
      {"a directory above writable by others", [&] { ::chmod(top.c_str(), 0777); },
       [&] { ::chmod(top.c_str(), 0755); }, path,
       "unsafe configuration directory " + top.string() + writable},
      {"its own directory sticky and writable by others", [&] { ::chmod(cdir.c_str(), 01777); },
       [&] { ::chmod(cdir.c_str(), 0755); }, path,
       "unsafe configuration directory " + cdir.string() +
           ": has mode 1777, writable by group or others"},
      {"a directory on the way that is a symbolic link", [] {}, [] {},
       link_dir / "ZedeVIV" / "pelm-service.json",
       "unsafe configuration directory " + link_dir.string() + ": is a symbolic link"},
      {"a symbolic link that a .. leaves again", [] {}, [] {},
       up_link / ".." / "top" / "ZedeVIV" / "pelm-service.json",
       "unsafe configuration directory " + up_link.string() + ": is a symbolic link"},
      {"the file a symbolic link", [] {}, [] {}, file_link,
       "unsafe configuration file " + file_link.string() + ": is a symbolic link"},
      {"a lexically longer path to the same file", [] {}, [] {},
       cdir / "." / ".." / "ZedeVIV" / "pelm-service.json", ""},
  };
  if (me == 0) {
    // Root's sticky directories above the file's own, as /tmp, pass: nobody
    // but an entry's owner can move what lies in them.
    cases.push_back({"a sticky directory of root's above", [&] { ::chmod(top.c_str(), 01777); },
                     [&] { ::chmod(top.c_str(), 0755); }, path, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto r = ServiceConfig::load_protected(c.load, me);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ConfigError::Kind::Invalid);
      EXPECT_EQ(r.error().message(), c.refusal);
    }
    c.mend();
  }

  // What is not there, or cannot be read as a file, is said as a read by
  // name says it, also below a directory others can write.
  auto missing = ServiceConfig::load_protected(cdir / "none.json", me);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "cannot read service configuration: No such file or directory (os error 2)");
  ::chmod(cdir.c_str(), 0777);
  auto missing_below_open = ServiceConfig::load_protected(cdir / "none.json", me);
  ::chmod(cdir.c_str(), 0755);
  ASSERT_FALSE(missing_below_open);
  EXPECT_EQ(missing_below_open.error().kind(), ConfigError::Kind::Read);
  auto directory = ServiceConfig::load_protected(cdir, me);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().to_string(),
            "cannot read service configuration: Is a directory (os error 21)");
  auto no_directory = ServiceConfig::load_protected(dir_ / "none" / "pelm-service.json", me);
  ASSERT_FALSE(no_directory);
  EXPECT_EQ(no_directory.error().kind(), ConfigError::Kind::Read);
}

// In machine mode nothing is written under a path that fails the check.
TEST_F(ConfigTest, MachineCreationChecksThePathBeforeWriting) {
  if (::geteuid() != 0) GTEST_SKIP() << "the machine path must be root's";
  const stdfs::path open_dir = dir_ / "open";
  stdfs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  const auto path = open_dir / "ZedeVIV" / "pelm-service.json";
  auto refused = config::load_or_create(path, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsafe configuration directory " + open_dir.string() +
                                           ": has mode 0777, writable by group or others");
  EXPECT_FALSE(stdfs::exists(open_dir / "ZedeVIV"));
  EXPECT_FALSE(stdfs::exists(path));
}

}  // namespace
