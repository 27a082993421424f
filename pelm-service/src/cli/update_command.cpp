#include "pelm-service/src/cli/update_command.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-service/src/cli/launchd_service.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/install/macos/tools.hpp"
#include "pelm-service/src/update/updater.hpp"
#include "pelm-service/src/update/version.hpp"

namespace pelm_service::cli {

namespace async = pelm_base::async;
namespace paths = pelm_base::paths;
using pelm_base::error::OsError;

namespace {

using Task = async::Task<CommandResult>;

CommandResult fail(std::string text) { return std::unexpected(CommandError(std::move(text))); }

// The SHA-256 of a whole file in lower-case hex, or the read error.
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::last().to_string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return std::unexpected(std::string("SHA-256 is not available"));
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const OsError e = OsError::last();
      ::close(fd);
      return std::unexpected(e.to_string());
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0xf]);
  }
  return out;
}

void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::optional<std::string> version_from_package_name(std::string_view from) {
  const std::size_t sep = from.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? from : from.substr(sep + 1);
  constexpr std::string_view kPrefix = "ZedeVIV-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view candidate = name.substr(kPrefix.size());
  candidate = candidate.substr(0, candidate.find('-'));
  std::size_t dots = 0;
  for (char c : candidate) dots += c == '.' ? 1 : 0;
  if (dots != 2) return std::nullopt;
  return std::string(candidate);
}

Task update_command(std::filesystem::path config_path, command::Update args) {
  auto load = [config_path] { return config::ServiceConfig::load_for_process(config_path); };
  auto loaded = co_await async::run_blocking(load);
  if (!loaded) co_return fail("background task failed");
  if (!*loaded) co_return fail(loaded->error().to_string());
  const config::ServiceConfig config = std::move(**loaded);
  if (auto valid = config.validate(); !valid) co_return fail(valid.error().to_string());

  auto updater = update::Updater::create(
      config_path, std::chrono::milliseconds(config.backend_connect_timeout_ms));
  if (!updater) co_return fail(updater.error().to_string());

  std::optional<std::string> version = args.version;
  if (!version) version = version_from_package_name(args.from);
  if (!version) co_return fail("pass --version; the file name does not carry one");

  std::filesystem::path package;
  if (args.from.starts_with("http://") || args.from.starts_with("https://")) {
    if (!args.sha256) co_return fail("pass --sha256 for a package URL");
    update::UpdateOffer offer{.version = *version, .url = args.from, .sha256 = *args.sha256};
    auto downloaded = co_await (*updater)->download(std::move(offer));
    if (!downloaded) co_return fail(downloaded.error().to_string());
    package = std::move(*downloaded);
  } else {
    if (args.from.empty()) co_return fail("cannot make an empty path absolute");
    package = args.from;
    if (package.is_relative()) {
      std::error_code ec;
      const std::filesystem::path cwd = std::filesystem::current_path(ec);
      if (ec) co_return fail(OsError::from_error_code(ec).to_string());
      package = cwd / package;
    }
    if (args.sha256) {
      auto hash = [package] { return file_sha256(package); };
      auto digest = co_await async::run_blocking(hash);
      if (!digest) co_return fail("background task failed");
      if (!*digest) co_return fail(digest->error());
      if (!update::digest_matches(*args.sha256, **digest)) {
        co_return fail("checksum mismatch: expected " + *args.sha256 + ", got " + **digest);
      }
    }
  }

  auto applied = co_await (*updater)->apply(package, *version);
  if (!applied) co_return fail(applied.error().to_string());
  print_line("put " + package.string() + " (" + *version + ") in place; restarting the service");

  std::vector<std::string> kickstart{"kickstart", "-k", std::string(kServiceTarget)};
  auto restarted =
      co_await install::macos::run_platform_tool(paths::kLaunchctl, std::move(kickstart));
  if (!restarted) co_return fail(restarted.error().to_string());
  co_return CommandResult{};
}

}  // namespace pelm_service::cli
