// The snapshot worker over an in-memory tree, run as its own process by the
// worker tests. The first argument picks the tree:
//   files        the fixture application "Files" with 2 windows of 3 items
//   empty        no applications
//   apps-fail    listing the applications fails
//   no-provider  the provider cannot be created
#include <memory>
#include <string_view>

#include "libraries/quarl/quarl-core/tests/support/fixture_tree.hpp"
#include "libraries/quarl/quarl-core/tests/support/memory_provider.hpp"
#include "pelm-accessibility/src/snapshot/snapshot.hpp"

namespace {

namespace error = quarl_core::error;
using quarl_core::test_support::MemoryProvider;

class FailingApps : public MemoryProvider {
 public:
  quarl_core::provider::Result<quarl_core::provider::Records> list_apps() override {
    return std::unexpected(error::Error(error::Platform{-25204, "AXUIElementCopyAttributeValue"}));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view tree = argc > 1 ? argv[1] : "files";
  pelm_accessibility::ProviderFactory factory =
      [tree]() -> std::expected<pelm_accessibility::SharedProvider, error::Error> {
    if (tree == "no-provider") return pelm_accessibility::create_provider();
    if (tree == "apps-fail") return std::make_shared<FailingApps>();
    auto provider = std::make_shared<MemoryProvider>();
    if (tree == "files") quarl_core::test_support::build_fixture_tree(*provider, 2, 3);
    return provider;
  };
  return pelm_accessibility::worker(factory);
}
