#include "pelm-accessibility/src/snapshot/snapshot.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <utility>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_accessibility {

namespace json = pelm_base::json;
using quarl_core::element::ElementData;

namespace {

constexpr std::string_view kNodeLimit = "node_limit";
constexpr std::string_view kByteLimit = "byte_limit";
constexpr std::string_view kTimeLimit = "time_limit";
constexpr std::size_t kStatusErrorChars = 256;
constexpr std::size_t kStatusCostFactor = 6;

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

// Reads up to `limit` bytes (to the end of input when it is shorter).
std::expected<std::string, std::string> read_input(int fd, std::size_t limit) {
  std::string data(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, data.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pelm_base::error::os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pelm_base::error::os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string TreeSnapshot::to_json() const {
  std::string out;
  out += "{\"platform\":";
  (void)json::append_string(platform, out);
  out += ",\"roots\":[";
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) out += ',';
    (void)json::append_string(roots[i], out);
  }
  out += "],\"nodes\":[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ',';
    nodes[i].append_json(out);
  }
  out += "],\"truncated\":";
  out += truncated ? "true" : "false";
  out += ",\"limit_reason\":";
  if (limit_reason) {
    (void)json::append_string(*limit_reason, out);
  } else {
    out += "null";
  }
  out += ",\"elapsed_ms\":";
  out += std::to_string(elapsed_ms);
  out += '}';
  return out;
}

std::expected<TreeSnapshot, std::string> collect(const SharedProvider& provider,
                                                 const SnapshotOptions& options) {
  return collect(provider, options, steady_now);
}

std::expected<TreeSnapshot, std::string> collect(const SharedProvider& provider,
                                                 const SnapshotOptions& options,
                                                 const WalkClock& clock) {
  const auto start = clock();
  const std::uint64_t depth_limit = options.depth_limit();
  const std::uint64_t node_limit = options.node_limit();

  std::vector<ElementData> root_elements;
  if (options.pid) {
    auto app = provider->app_by_pid(*options.pid);
    if (!app) return std::unexpected(app.error().to_string());
    root_elements.push_back(std::move(*app));
  } else {
    auto apps = provider->list_apps();
    if (!apps) return std::unexpected(apps.error().to_string());
    root_elements = std::move(*apps);
  }

  TreeSnapshot out;
  std::deque<std::pair<std::size_t, ElementData>> queue;
  bool depth_flag = false;
  std::size_t bytes = kWalkByteStart;
  std::string scratch;
  scratch.reserve(128);
  const auto measure = [&scratch](const Node& node) {
    scratch.clear();
    node.append_json(scratch);
    return scratch.size();
  };
  const auto full = [&] { return out.nodes.size() >= node_limit; };

  for (auto& element : root_elements) {
    if (full()) {
      out.limit_reason = std::string(kNodeLimit);
      break;
    }
    Node node = Node::from_element(element, out.nodes.size(), std::nullopt, 0);
    const std::size_t length = measure(node);
    if (bytes + length + kNodeOverhead > kWalkByteBudget) {
      out.limit_reason = std::string(kByteLimit);
      break;
    }
    out.roots.push_back(node.id);
    queue.emplace_back(out.nodes.size(), std::move(element));
    out.nodes.push_back(std::move(node));
    bytes += length + kNodeOverhead;
  }
  root_elements.clear();

  while (!queue.empty()) {
    auto [parent, element] = std::move(queue.front());
    queue.pop_front();
    const auto elapsed = clock() - start;
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > kWalkSeconds) {
      out.limit_reason = std::string(kTimeLimit);
      break;
    }
    if (bytes >= kWalkByteBudget) {
      out.limit_reason = std::string(kByteLimit);
      break;
    }
    if (full()) {
      out.limit_reason = std::string(kNodeLimit);
      break;
    }
    if (out.nodes[parent].depth >= depth_limit) {
      out.nodes[parent].children_status = "depth_limit";
      depth_flag = true;
      continue;
    }
    if (out.nodes[parent].value_redacted) {
      out.nodes[parent].children_status = "redacted";
      continue;
    }
    auto children = provider->get_children(&element);
    if (!children) {
      const std::string text = children.error().to_string();
      std::string status = "unavailable: ";
      status += pelm_base::text::utf8_first_chars(text, kStatusErrorChars);
      bytes += kStatusCostFactor * status.size();
      out.nodes[parent].children_status = std::move(status);
      continue;
    }
    out.nodes[parent].children_status = "loaded";
    const std::string parent_id = out.nodes[parent].id;
    const std::uint64_t child_depth = out.nodes[parent].depth + 1;
    for (auto& child : *children) {
      if (full() || bytes >= kWalkByteBudget) {
        out.nodes[parent].children_status = "partial";
        out.limit_reason = std::string(full() ? kNodeLimit : kByteLimit);
        break;
      }
      Node node = Node::from_element(child, out.nodes.size(), parent_id, child_depth);
      const std::size_t length = measure(node);
      if (bytes + length + kNodeOverhead > kWalkByteBudget) {
        out.nodes[parent].children_status = "partial";
        out.limit_reason = std::string(kByteLimit);
        break;
      }
      queue.emplace_back(out.nodes.size(), std::move(child));
      out.nodes.push_back(std::move(node));
      bytes += length + kNodeOverhead;
    }
  }

  out.truncated = out.limit_reason.has_value() || depth_flag;
  const auto elapsed = clock() - start;
  out.elapsed_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return out;
}

std::expected<SharedProvider, quarl_core::error::Error> create_provider() {
  auto provider = quarl_macos::ax::MacOSProvider::create();
  if (!provider) return std::unexpected(std::move(provider.error()));
  return SharedProvider(std::move(*provider));
}

std::expected<TreeSnapshot, std::string> snapshot(const SnapshotOptions& options) {
  return snapshot(options, create_provider);
}

std::expected<TreeSnapshot, std::string> snapshot(const SnapshotOptions& options,
                                                  const ProviderFactory& factory) {
  auto provider = factory();
  if (!provider) return std::unexpected(provider.error().to_string());
  auto result = collect(*provider, options);
  provider->reset();
  return result;
}

int worker() { return worker(create_provider); }

int worker(const ProviderFactory& factory, int in_fd, int out_fd, int err_fd) {
  // A reader that went away must show up as a failed write, not end the
  // process silently.
  ::signal(SIGPIPE, SIG_IGN);
  auto run = [&]() -> std::expected<void, std::string> {
    auto input = read_input(in_fd, kOptionsLimit + 1);
    if (!input) return std::unexpected(input.error());
    if (input->size() > kOptionsLimit) {
      return std::unexpected(std::string("snapshot options too large"));
    }
    if (!pelm_base::text::is_valid_utf8(*input)) {
      return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    auto options = read_snapshot_options(*input);
    if (!options) return std::unexpected(options.error());
    auto tree = snapshot(*options, factory);
    if (!tree) return std::unexpected(tree.error());
    const std::string text = tree->to_json();
    if (text.size() > kOutputLimit) {
      return std::unexpected(std::string("snapshot exceeds byte limit"));
    }
    return write_all(out_fd, text);
  };
  auto result = run();
  if (result) return 0;
  (void)write_all(err_fd, result.error() + "\n");
  return 1;
}

}  // namespace pelm_accessibility
