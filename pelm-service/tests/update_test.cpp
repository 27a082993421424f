// The self-updater: versions and names, the intent, the start-up outcome,
// putting a package in place, and downloads from the development backend.
#include "pelm-service/src/update/updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/net/tls.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-service/src/cli/update_command.hpp"
#include "pelm-service/tests/install_test_util.hpp"

namespace pelm_service::update {
namespace {

namespace async = pelm_base::async;
namespace paths = pelm_base::paths;
namespace process = pelm_base::process;
using namespace install_testing;
using namespace std::chrono_literals;

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0xf]);
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A disk image (as the hdiutil stand-in makes them) holding `volume`.
fs::path make_image(const fs::path& volume, const fs::path& image) {
  process::Command cmd(paths::tool(paths::kHdiutil).string());
  cmd.args({"create", "-srcfolder", volume.string(), "-ov", image.string()});
  auto out = process::run(cmd);
  if (!out || !out->status.success()) throw std::runtime_error("hdiutil create failed");
  return image;
}

TEST(UpdateVersion, NewerByThreeNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.352", "0.1.351", true},
      {"0.2.0", "0.1.999", true},
      {"0.1.351", "0.1.351", false},
      {"0.1.350", "0.1.351", false},
      {"1.0", "0.1.351", false},
      {"0.1.400.1", "0.1.351", false},
      {" 0.1.400\n", "0.1.351", true},
      {"+0.+1.+400", "0.1.351", true},
      {"0.1.-400", "0.1.351", false},
      {"0.1.+", "0.1.351", false},
      {"0..400", "0.1.351", false},
      {"18446744073709551615.0.0", "0.1.351", true},
      {"18446744073709551616.0.0", "0.1.351", false},
      {"1.0.0", "x", false},
      {"1.0.0", "0.1.351 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(is_newer(c.a, c.b), c.newer);
  }
}

TEST(UpdateVersion, PackageFileNames) {
  struct Case {
    const char* url;
    const char* name;
  };
  const Case cases[] = {
      {"https://cdn.example/u/ZedeVIV-2.0.0.dmg?sig=abc/def", "ZedeVIV-2.0.0.dmg"},
      {"https://cdn.example/u/zedeviv_2-0.dmg", "zedeviv_2-0.dmg"},
      {"https://cdn.example/u/download", "ZedeVIV-2.0.0.dmg"},
      {"https://cdn.example/u/Zede%20VIV.dmg", "ZedeVIV-2.0.0.dmg"},
      {"https://cdn.example/u/ZedeVIV.DMG", "ZedeVIV-2.0.0.dmg"},
      {"https://cdn.example/u/", "ZedeVIV-2.0.0.dmg"},
      {"https://cdn.example/u/../x.dmg/", "ZedeVIV-2.0.0.dmg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(package_file_name(c.url, "2.0.0"), c.name);
  }
}

TEST(UpdateVersion, DigestsCompareTrimmedWithoutCase) {
  const std::string d = sha256_hex("package");
  EXPECT_TRUE(digest_matches(d, d));
  EXPECT_TRUE(digest_matches(upper(d) + "\n", d));
  EXPECT_TRUE(digest_matches("  " + d + " ", d));
  EXPECT_FALSE(digest_matches(d.substr(1), d));
  EXPECT_FALSE(digest_matches(sha256_hex("other"), d));
}

TEST(UpdateCommandNames, VersionFromThePackageName) {
  struct Case {
    const char* from;
    std::optional<const char*> version;
  };
  const Case cases[] = {
      {"ZedeVIV-0.1.352-arm64.dmg", "0.1.352"},
      {"/tmp/x/ZedeVIV-0.1.352-arm64.dmg", "0.1.352"},
      {"C:\\pkgs\\ZedeVIV-1.2.3-x.dmg", "1.2.3"},
      {"https://h/ZedeVIV-1.2.3-arm64.dmg", "1.2.3"},
      {"ZedeVIV-1..3-x.dmg", "1..3"},         // the parts themselves are not looked at
      {"ZedeVIV-0.1.352.dmg", std::nullopt},  // four parts
      {"zedeviv-0.1.352-arm64.dmg", std::nullopt},
      {"ZedeVIV-0.1-arm64.dmg", std::nullopt},
      {"package.dmg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto v = cli::version_from_package_name(c.from);
    if (c.version) {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, *c.version);
    } else {
      EXPECT_FALSE(v.has_value()) << *v;
    }
  }
}

TEST(UpdateRetry, PausesDoubleUpToAnHour) {
  const std::vector<long> expected{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
  for (unsigned i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Updater::retry_pause(i + 1).count(), expected[i]) << i + 1;
  }
}

TEST(UpdateIntentFile, WrittenPrettyAndReadStrictly) {
  auto text = write_intent({.from = "0.1.351", .to = "0.1.352", .started_at = 1700000000});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n  \"from\": \"0.1.351\",\n  \"to\": \"0.1.352\",\n  \"started_at\": 1700000000\n}");
  EXPECT_EQ(read_intent(*text).value(),
            (UpdateIntent{.from = "0.1.351", .to = "0.1.352", .started_at = 1700000000}));
  EXPECT_EQ(read_intent(R"(["a","b",3])").value(),
            (UpdateIntent{.from = "a", .to = "b", .started_at = 3}));
  EXPECT_TRUE(read_intent(R"({"from":"a","to":"b","started_at":3,"extra":1})").has_value());
  EXPECT_EQ(read_intent(R"(["a","b"])").error().to_string(),
            "invalid length 2, expected struct UpdateIntent with 3 elements");
  for (const char* bad :
       {R"({"from":"a","to":"b"})", R"({"from":"a","from":"a","to":"b","started_at":1})",
        R"({"from":"a","to":"b","started_at":-1})", "not json", ""}) {
    EXPECT_FALSE(read_intent(bad).has_value()) << bad;
  }
}

class UpdaterTest : public ::testing::Test {
 protected:
  TestDir dir;
  fs::path root = dir / "root";
  TestRoot test_root;
  fs::path config = root / "Library/Application Support/ZedeVIV/pelm-service.json";
  fs::path running = root / "Library/ZedeVIV/ZedeVIV.app";
  std::shared_ptr<LogCapture> log = LogCapture::install();
  std::shared_ptr<Updater> updater;
  std::vector<std::chrono::seconds> pauses;
  std::mutex pauses_mu;

  void SetUp() override {
    fs::create_directories(config.parent_path());
    test_root.use(root);
    make_bundle(running, "0.1.351");
    updater = make_updater();
  }

  std::shared_ptr<Updater> make_updater(std::chrono::milliseconds idle = 60s) {
    Updater::Options options;
    options.idle_timeout = idle;
    const fs::path target = running;
    options.running_target = [target] { return UpdateResult<fs::path>(target); };
    options.pause = [this](std::chrono::seconds p) -> Task<void> {
      {
        std::lock_guard lock(pauses_mu);
        pauses.push_back(p);
      }
      co_await async::sleep(1ms);
    };
    auto u = Updater::create(config, 2s, std::move(options));
    if (!u) throw std::runtime_error(u.error().to_string());
    return *u;
  }

  fs::path updates() const { return updater->updates_dir(); }

  // A package whose volume holds `bundle_name` of version `version`.
  fs::path package(const std::string& version, const std::string& bundle_name = "ZedeVIV.app") {
    const fs::path volume = dir / ("volume-" + version);
    fs::remove_all(volume);
    make_bundle(volume / bundle_name, version);
    return make_image(volume, dir / ("ZedeVIV-" + version + ".dmg"));
  }

  size_t pause_count() {
    std::lock_guard lock(pauses_mu);
    return pauses.size();
  }

  UpdateState state() {
    auto task = [](std::shared_ptr<Updater> u) -> Task<UpdateState> {
      auto g = co_await u->state().lock();
      co_return *g;
    };
    return block_on(task(updater));
  }

  // Waits (generously) until the state has the phase.
  bool wait_for_phase(UpdateState::Phase phase) {
    for (int i = 0; i < 3000; ++i) {
      if (state().phase == phase) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(UpdaterTest, ApplyPutsTheNewBundleInPlaceAndWritesTheIntent) {
  const fs::path pkg = package("0.1.352");
  ASSERT_TRUE(block_on(updater->apply(pkg, "0.1.352")).has_value());
  EXPECT_EQ(bundle_version(running), "0.1.352");
  EXPECT_EQ(bundle_version(previous_of(running)), "0.1.351");
  EXPECT_EQ(previous_of(running), running.parent_path() / "ZedeVIV.app.old");
  for (const auto& e : fs::directory_iterator(running.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".new."), std::string::npos) << e.path();
  }
  EXPECT_FALSE(fs::exists(updates() / "mount"));
  auto intent = read_intent(read_text(updates() / "intent.json"));
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->from, "0.1.351");
  EXPECT_EQ(intent->to, "0.1.352");
  EXPECT_GT(intent->started_at, 1600000000u);
  EXPECT_TRUE(log->has("update put in place of the running file"));

  // The next start removes the kept copy.
  ASSERT_TRUE(block_on(updater->remove_previous()).has_value());
  EXPECT_FALSE(fs::exists(previous_of(running)));
  EXPECT_TRUE(block_on(updater->remove_previous()).has_value());
}

TEST_F(UpdaterTest, BadPackagesLeaveTheRunningBundleAndNoIntent) {
  const std::string whole = read_text(package("0.1.352"));
  write_text(dir / "truncated.dmg", whole.substr(0, whole.size() / 2));
  const fs::path no_bundle = package("0.1.353", "Other.app");
  const fs::path volume = dir / "volume-noexe";
  make_bundle(volume / "ZedeVIV.app", "0.1.354");
  fs::remove(volume / "ZedeVIV.app/Contents/MacOS/zedeviv");
  const fs::path no_exe = make_image(volume, dir / "noexe.dmg");

  struct Case {
    fs::path pkg;
    std::string error_start;
  };
  const Case cases[] = {
      {dir / "truncated.dmg", "hdiutil failed: hdiutil: attach failed - "},
      {dir / "missing.dmg", "hdiutil failed: hdiutil: attach failed - "},
      {no_bundle, no_bundle.string() + " does not hold the ZedeVIV bundle"},
      {no_exe, no_exe.string() + " does not hold the ZedeVIV bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkg);
    auto r = block_on(updater->apply(c.pkg, "0.1.352"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string().rfind(c.error_start, 0), 0u) << r.error().to_string();
    EXPECT_EQ(bundle_version(running), "0.1.351");
    EXPECT_FALSE(fs::exists(previous_of(running)));
    EXPECT_FALSE(fs::exists(updates() / "intent.json"));
    EXPECT_FALSE(fs::exists(updates() / "mount"));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(running.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);  // no staging copy
  }
}

TEST_F(UpdaterTest, AnUpdateIsRefusedWhileAnotherIsBeingPutInPlace) {
  const fs::path pkg = package("0.1.352");
  fs::create_directories(updates());
  const int held = ::open(updates().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto refused = block_on(updater->apply(pkg, "0.1.352"));
  ::close(held);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "another update is being put in place");
  EXPECT_EQ(bundle_version(running), "0.1.351");
  ASSERT_TRUE(block_on(updater->apply(pkg, "0.1.352")).has_value());
  EXPECT_EQ(bundle_version(running), "0.1.352");
}

TEST_F(UpdaterTest, AnIntentThatCannotBeWrittenStopsTheUpdateBeforeTheSwap) {
  fs::create_directories(updates() / "intent.json/blocked");
  auto r = block_on(updater->apply(package("0.1.352"), "0.1.352"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(bundle_version(running), "0.1.351");
  EXPECT_FALSE(fs::exists(previous_of(running)));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(running.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(UpdaterTest, StartupOutcomeReportsAndRemovesTheIntent) {
  struct Case {
    std::string to;
    bool applied;
  };
  for (const Case& c : {Case{"0.1.351", true}, Case{"0.2.0", false}}) {
    SCOPED_TRACE(c.to);
    write_text(updates() / "intent.json",
               *write_intent({.from = "0.1.350", .to = c.to, .started_at = 7}));
    auto outcome = block_on(updater->startup_outcome());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->intent.from, "0.1.350");
    EXPECT_EQ(outcome->intent.to, c.to);
    EXPECT_EQ(outcome->applied, c.applied);
    EXPECT_FALSE(fs::exists(updates() / "intent.json"));
    EXPECT_TRUE(state().previous_pending);
  }
  // Nothing to report: no message.
  const auto before = log->lines().size();
  EXPECT_FALSE(block_on(updater->startup_outcome()).has_value());
  EXPECT_EQ(log->lines().size(), before);
}

TEST_F(UpdaterTest, MalformedIntentIsReportedOnceAndRemoved) {
  for (const char* bad : {"not json", R"({"from":"a","to":"b"})"}) {
    SCOPED_TRACE(bad);
    write_text(updates() / "intent.json", bad);
    write_text(updates() / "ZedeVIV-0.1.352.dmg", "pkg");
    EXPECT_FALSE(block_on(updater->startup_outcome()).has_value());
    EXPECT_TRUE(log->has("ignoring malformed update intent"));
    EXPECT_FALSE(fs::exists(updates() / "intent.json"));
    EXPECT_TRUE(fs::exists(updates() / "ZedeVIV-0.1.352.dmg"));
  }
}

TEST_F(UpdaterTest, LeftoverPackagesAreSwept) {
  for (const char* name : {"a.dmg", "b.partial", "keep.json", "mount.txt"}) {
    write_text(updates() / name, "x");
  }
  block_on(updater->remove_leftover_packages());
  EXPECT_FALSE(fs::exists(updates() / "a.dmg"));
  EXPECT_FALSE(fs::exists(updates() / "b.partial"));
  EXPECT_TRUE(fs::exists(updates() / "keep.json"));
  EXPECT_TRUE(fs::exists(updates() / "mount.txt"));
}

TEST_F(UpdaterTest, FailedDownloadsAreRetriedWithGrowingPauses) {
  const UpdateOffer offer{.version = "0.1.352",
                          .url = "http://127.0.0.1:1/ZedeVIV-0.1.352.dmg",
                          .sha256 = sha256_hex("x")};
  auto handle = async::spawn(test_runtime().executor(), updater->download_until_ready(offer));
  for (int i = 0; i < 3000 && pause_count() < 8; ++i) std::this_thread::sleep_for(10ms);
  handle.abort();
  (void)handle.blocking_join();
  std::lock_guard lock(pauses_mu);
  ASSERT_GE(pauses.size(), 8u);
  const std::vector<long> expected{60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (unsigned i = 0; i < expected.size(); ++i) EXPECT_EQ(pauses[i].count(), expected[i]) << i;
  EXPECT_TRUE(log->has("update download failed"));
  EXPECT_TRUE(log->has("retry_secs=3600"));
}

TEST_F(UpdaterTest, OffersThatAreNotNewerAreIgnored) {
  block_on(updater->offer({.version = "0.1.351", .url = "http://127.0.0.1:1/x.dmg", .sha256 = ""}));
  EXPECT_EQ(state().phase, UpdateState::Phase::idle);
  EXPECT_TRUE(
      log->has("ignoring update offer that is not newer offered=\"0.1.351\" running=\"0.1.351\""));

  // While a package is being put in place, no offer is taken.
  auto applying = [](std::shared_ptr<Updater> u) -> Task<void> {
    auto g = co_await u->state().lock();
    g->phase = UpdateState::Phase::applying;
    g->version = "0.1.352";
  };
  block_on(applying(updater));
  block_on(updater->offer({.version = "0.2.0", .url = "http://127.0.0.1:1/x.dmg", .sha256 = ""}));
  EXPECT_TRUE(log->has("update already applying offered=\"0.2.0\" applying=\"0.1.352\""));
  EXPECT_EQ(state().version, "0.1.352");
}

// Downloads over HTTPS from the development backend.
class UpdateDownload : public UpdaterTest {
 protected:
  std::unique_ptr<pelm_base::test_support::DevBackend> dev;
  std::string base;

  void SetUp() override {
    dev = pelm_base::test_support::DevBackend::start();
    pelm_base::net::test::set_extra_ca_files({dev->ca_file()});
    UpdaterTest::SetUp();
    base = dev->api_base().substr(0, dev->api_base().size() - 3) + "/files/";
  }
  void TearDown() override { pelm_base::net::test::set_extra_ca_files({}); }

  std::string serve(const std::string& name, const std::string& bytes) {
    auto a = dev->control("PUT", "/_control/files/" + name, bytes);
    EXPECT_EQ(a.status, 200u) << a.body;
    return base + name;
  }
};

TEST_F(UpdateDownload, DownloadsAndVerifiesAPackage) {
  const std::string bytes = read_text(package("0.1.352"));
  const std::string url = serve("ZedeVIV-0.1.352.dmg", bytes);
  auto got = block_on(updater->download(
      {.version = "0.1.352", .url = url + "?token=1", .sha256 = upper(sha256_hex(bytes)) + "\n"}));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, updates() / "ZedeVIV-0.1.352.dmg");
  EXPECT_EQ(read_text(*got), bytes);
  EXPECT_FALSE(fs::exists(updates() / "ZedeVIV-0.1.352.partial"));
  EXPECT_TRUE(log->has("update downloaded and verified"));
  auto journal = dev->requests(0, "&path=/files/ZedeVIV-0.1.352.dmg");
  ASSERT_NE(journal.if_array(), nullptr);
  ASSERT_EQ(journal.if_array()->size(), 1u);
  EXPECT_NE(pelm_base::json::write(journal).value().find("pelm-service/0.1.351"),
            std::string::npos);

  // And then put in place.
  ASSERT_TRUE(block_on(updater->apply(*got, "0.1.352")).has_value());
  EXPECT_EQ(bundle_version(running), "0.1.352");
}

TEST_F(UpdateDownload, AWrongDigestOrAnErrorStatusKeepsNothing) {
  const std::string url = serve("ZedeVIV-0.1.352.dmg", "package bytes");
  const std::string wrong = sha256_hex("other bytes");
  auto got = block_on(updater->download({.version = "0.1.352", .url = url, .sha256 = wrong}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "checksum mismatch for " + url + ": expected " + wrong +
                                         ", got " + sha256_hex("package bytes"));

  got = block_on(
      updater->download({.version = "0.1.352", .url = base + "none.dmg", .sha256 = wrong}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "HTTP status client error (404 Not Found)");

  dev->control("POST", "/_control/script",
               R"({"path_prefix":"/files/","status":503,"json":{"status":"busy"}})");
  got = block_on(updater->download({.version = "0.1.352", .url = url, .sha256 = wrong}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "HTTP status server error (503 Service Unavailable)");
  EXPECT_TRUE(fs::is_empty(updates()));
}

// A link slower than a chunk per idle limit is no stall while bytes arrive:
// here one byte every 60 ms with a 400 ms limit.
TEST_F(UpdateDownload, ASlowDownloadThatKeepsSendingIsNotAStall) {
  updater = make_updater(400ms);
  const std::string bytes = "a package that arrives slowly";
  const std::string url = serve("ZedeVIV-0.1.352.dmg", bytes);
  dev->control("POST", "/_control/script",
               R"({"path":"/files/ZedeVIV-0.1.352.dmg","status":200,"body":")" + bytes +
                   R"(","dribble_ms":60})");
  auto got =
      block_on(updater->download({.version = "0.1.352", .url = url, .sha256 = sha256_hex(bytes)}));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(read_text(*got), bytes);
}

TEST_F(UpdateDownload, AStalledDownloadTimesOutAndIsRetried) {
  updater = make_updater(500ms);
  const std::string bytes = read_text(package("0.1.352"));
  const std::string url = serve("ZedeVIV-0.1.352.dmg", bytes);
  dev->control(
      "POST", "/_control/script",
      R"({"path":"/files/ZedeVIV-0.1.352.dmg","status":200,"headers":{"Content-Length":"100000"},"body":"x","stall_after_headers":true,"times":1})");
  block_on(updater->offer({.version = "0.1.352", .url = url, .sha256 = sha256_hex(bytes)}));
  ASSERT_TRUE(wait_for_phase(UpdateState::Phase::ready));
  EXPECT_TRUE(log->has("error=the download stalled: no data for 500 ms"));
  EXPECT_EQ(pause_count(), 1u);
  const UpdateState s = state();
  EXPECT_EQ(s.version, "0.1.352");
  EXPECT_EQ(s.package, updates() / "ZedeVIV-0.1.352.dmg");
  EXPECT_TRUE(log->has("update ready; waiting for idle"));

  // The same version again is held; a newer one takes over.
  block_on(updater->offer({.version = "0.1.352", .url = url, .sha256 = ""}));
  EXPECT_TRUE(log->has("update offer already held offered=\"0.1.352\" held=\"0.1.352\""));
  const std::string newer = read_text(package("0.1.353"));
  const std::string url2 = serve("ZedeVIV-0.1.353.dmg", newer);
  block_on(updater->offer({.version = "0.1.353", .url = url2, .sha256 = sha256_hex(newer)}));
  EXPECT_TRUE(log->has("update offered; downloading version=\"0.1.353\""));
  for (int i = 0; i < 3000 && state().version != "0.1.353"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(wait_for_phase(UpdateState::Phase::ready));
  EXPECT_EQ(state().package, updates() / "ZedeVIV-0.1.353.dmg");
}

}  // namespace
}  // namespace pelm_service::update
