// Shared pieces of the report tests: a fake machine under a temporary
// directory (files written by path), a host over it whose non-file sources
// (interfaces, mount sizes, displays, audio, the clock, a hand-built
// registry or kernel-variable table) a test can replace, and the compact
// JSON text of a record.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "linux-host/facilities/proc_sys/host.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-rmm/src/util/uid_hash.hpp"

namespace reports_test {

namespace hw = linux_host::hardware;
namespace fs = std::filesystem;

class FakeRoot {
 public:
  FakeRoot() {
    char tmpl[] = "/tmp/pelm-reports-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~FakeRoot() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  // Writes `text` at `relative`, making the folders above it.
  void write(const std::string& relative, std::string_view text) const {
    const fs::path p = dir_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void mkdir(const std::string& relative) const { fs::create_directories(dir_ / relative); }
  void symlink(const std::string& target, const std::string& relative) const {
    fs::create_directories((dir_ / relative).parent_path());
    fs::create_directory_symlink(target, dir_ / relative);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

class TestHost : public hw::LinuxHost {
 public:
  explicit TestHost(const fs::path& root) : hw::LinuxHost(root) {}

  hw::Registry registry() const override {
    return make_registry ? make_registry() : hw::LinuxHost::registry();
  }
  hw::SysctlTable sysctl() const override {
    return sysctl_table ? *sysctl_table : hw::LinuxHost::sysctl();
  }
  hw::DisplayList displays() const override {
    return display_list ? *display_list : hw::LinuxHost::displays();
  }
  hw::AudioFacts audio() const override {
    return audio_facts ? *audio_facts : hw::LinuxHost::audio();
  }
  std::optional<std::vector<hw::MountRecord>> mounts() const override {
    return mount_records ? *mount_records : hw::LinuxHost::mounts();
  }
  std::expected<std::vector<hw::InterfaceEntry>, int> interfaces() const override {
    if (interfaces_errno) return std::unexpected(*interfaces_errno);
    return interface_entries;
  }
  std::optional<std::vector<hw::PrintDestination>> print_destinations() const override {
    return destinations ? *destinations : hw::LinuxHost::print_destinations();
  }
  std::int64_t now_seconds() const override { return now; }

  std::function<hw::Registry()> make_registry;
  std::optional<hw::SysctlTable> sysctl_table;
  std::optional<hw::DisplayList> display_list;
  std::optional<hw::AudioFacts> audio_facts;
  std::optional<std::optional<std::vector<hw::MountRecord>>> mount_records;
  std::optional<int> interfaces_errno;
  std::vector<hw::InterfaceEntry> interface_entries;
  std::optional<std::optional<std::vector<hw::PrintDestination>>> destinations;
  std::int64_t now = 1740816942 + 3600;  // one hour after 2025-03-01T08:15:42Z
};

template <class Record>
std::string text_of(const Record& r) {
  auto v = r.to_json();
  EXPECT_TRUE(v.has_value());
  if (!v) return {};
  return pelm_base::json::write(*v).value_or("");
}

inline std::string uid(std::string_view text) { return pelm_rmm::util::uid_hash(text); }

}  // namespace reports_test
