#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "linux-host/facilities/logind/session_list.hpp"
#include "linux-host/facilities/proc_sys/fact_source.hpp"
#include "linux-host/stores/admin_authorizations/admin_authority.hpp"
#include "pelm-base/tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace hs = linux_host::sessions;
using linux_host::admin::ExternalForm;
using linux_host::admin::TokenStoreAuthority;

namespace {

// A fresh directory of the test's own, removed with everything in it.
struct TempDir : pelm_base::test_support::TempDir {
  TempDir() : pelm_base::test_support::TempDir("linux-host") {}
};

TEST(SessionListJson, ValueTypes) {
  const auto list = hs::parse_session_list(
      R"([{"b":true,"i":-3,"u":18446744073709551615,"d":2.5,"s":"x","n":null,"a":[1],"o":{}},)"
      R"( 7, [] ])");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  ASSERT_TRUE((*list)[0].has_value());
  const hs::SessionRow& row = *(*list)[0];
  EXPECT_EQ(row.at("b"), hs::RowValue(true));
  EXPECT_EQ(row.at("i"), hs::RowValue(std::int64_t{-3}));
  EXPECT_TRUE(std::holds_alternative<double>(row.at("u")));
  EXPECT_EQ(row.at("d"), hs::RowValue(2.5));
  EXPECT_EQ(row.at("s"), hs::RowValue(std::string("x")));
  for (const char* key : {"n", "a", "o"}) {
    EXPECT_TRUE(std::holds_alternative<hs::OtherValue>(row.at(key)));
  }
  EXPECT_FALSE((*list)[1].has_value());
  EXPECT_FALSE((*list)[2].has_value());
  EXPECT_FALSE(hs::parse_session_list("{}").has_value());
  EXPECT_FALSE(hs::parse_session_list("[1,").has_value());
}

TEST(SessionListFile, OnlyATrustedRegularFileCounts) {
  TempDir dir;
  const fs::path file = dir.path() / "list.json";
  hs::FileSessionList list(file);
  EXPECT_FALSE(list.copy_session_list().has_value());  // no file
  std::ofstream(file) << "[]";
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(list.copy_session_list().has_value());
  ::chmod(file.c_str(), 0620);
  EXPECT_FALSE(list.copy_session_list().has_value());
  ::chmod(file.c_str(), 0644);

  const fs::path link = dir.path() / "link.json";
  fs::create_symlink(file, link);
  EXPECT_FALSE(hs::FileSessionList(link).copy_session_list().has_value());
  if (::geteuid() == 0) {
    ::chown(file.c_str(), 65534, 65534);
    EXPECT_FALSE(list.copy_session_list().has_value());
  }
}

TEST(ConsoleStat, ReportsOwnerAndChangeTime) {
  TempDir dir;
  const fs::path console = dir.path() / "console";
  std::ofstream(console) << "";
  struct stat st {};
  ASSERT_EQ(::stat(console.c_str(), &st), 0);
  const auto status = hs::StatConsole(console).examine();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->owner_uid, st.st_uid);
  EXPECT_EQ(status->change_seconds, st.st_ctim.tv_sec);
  EXPECT_EQ(status->change_nanoseconds, st.st_ctim.tv_nsec);
  EXPECT_FALSE(hs::StatConsole(dir.path() / "missing").examine().has_value());
}

TEST(PasswdAccounts, KnownAndUnknownUids) {
  hs::PasswdAccounts accounts;
  EXPECT_EQ(accounts.account_name(0), "root");
  EXPECT_FALSE(accounts.account_name(4000000000u).has_value());
}

class TokenStore : public ::testing::Test {
 public:
  TempDir root;
  fs::path store = root.path() / "admin-authorizations";
  std::int64_t now = 1'700'000'000;
  TokenStoreAuthority authority{store, [this] { return now; }};
  ExternalForm form{};

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the store must be root-owned";
    fs::create_directory(store);
    ::chmod(store.c_str(), 0700);
    for (std::size_t i = 0; i < form.size(); ++i) form[i] = static_cast<std::uint8_t>(i * 9);
  }

  fs::path token_path() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (const auto b : form) {
      name.push_back(kHex[b >> 4]);
      name.push_back(kHex[b & 15]);
    }
    return store / name;
  }

  void mint(const std::string& content, mode_t mode = 0600) {
    std::ofstream(token_path()) << content;
    ::chmod(token_path().c_str(), mode);
  }
};

TEST_F(TokenStore, ValidTokenUntilItExpires) {
  EXPECT_FALSE(authority.holds_admin_right(form));
  mint("1700000060\n");
  EXPECT_TRUE(authority.holds_admin_right(form));
  now = 1700000059;
  EXPECT_TRUE(authority.holds_admin_right(form));
  now = 1700000060;
  EXPECT_FALSE(authority.holds_admin_right(form));
  ExternalForm other = form;
  other[0] ^= 1;
  now = 0;
  EXPECT_FALSE(authority.holds_admin_right(other));
}

TEST_F(TokenStore, FailsClosedOnAnythingUnusual) {
  struct Case {
    const char* name;
    std::function<void(TokenStore&)> arrange;
  };
  const Case cases[] = {
      {"mode 0644", [](TokenStore& t) { t.mint("1800000000", 0644); }},
      {"mode 0400", [](TokenStore& t) { t.mint("1800000000", 0400); }},
      {"not root's",
       [](TokenStore& t) {
         t.mint("1800000000");
         ::chown(t.token_path().c_str(), 65534, 65534);
       }},
      {"garbage", [](TokenStore& t) { t.mint("soon"); }},
      {"empty", [](TokenStore& t) { t.mint(""); }},
      {"a link",
       [](TokenStore& t) {
         const fs::path real = t.root.path() / "real";
         std::ofstream(real) << "1800000000";
         ::chmod(real.c_str(), 0600);
         fs::create_symlink(real, t.token_path());
       }},
      {"a directory", [](TokenStore& t) { fs::create_directory(t.token_path()); }},
      {"store writable by group",
       [](TokenStore& t) {
         t.mint("1800000000");
         ::chmod(t.store.c_str(), 0770);
       }},
      {"store listable by others",
       [](TokenStore& t) {
         t.mint("1800000000");
         ::chmod(t.store.c_str(), 0755);
       }},
      {"store not root's",
       [](TokenStore& t) {
         t.mint("1800000000");
         ::chown(t.store.c_str(), 65534, 65534);
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(store);
    fs::create_directory(store);
    ::chmod(store.c_str(), 0700);
    c.arrange(*this);
    EXPECT_FALSE(authority.holds_admin_right(form)) << c.name;
  }
}

TEST(EnvFile, ValuesQuotedAndPlain) {
  const std::string text =
      "# comment\nPRETTY_HOSTNAME=\"Alice \\\"A\\\" Mac\"\nCHASSIS=laptop\nICON_NAME='computer'\n"
      "CHASSIS=desktop\n";
  EXPECT_EQ(linux_host::facts::env_file_value(text, "PRETTY_HOSTNAME"), "Alice \"A\" Mac");
  EXPECT_EQ(linux_host::facts::env_file_value(text, "CHASSIS"), "desktop");
  EXPECT_EQ(linux_host::facts::env_file_value(text, "ICON_NAME"), "computer");
  EXPECT_FALSE(linux_host::facts::env_file_value(text, "PRETTY").has_value());
}

TEST(LinuxFactSource, LinkAddressesOfThisMachine) {
  linux_host::facts::LinuxFactSource source;
  const auto links = source.link_addresses();
  ASSERT_TRUE(links.has_value());
  for (const auto& link : *links) {
    if (link.interface_name == "lo") {
      EXPECT_FALSE(link.ethernet);
    }
  }
}

}  // namespace
