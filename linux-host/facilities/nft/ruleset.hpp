// What the firewall report reads of nftables' ruleset in its JSON form
// (`nft -j list ruleset`, which the hardware host runs): the chains that see
// inbound traffic (the input hooks and the chains they jump or go to, however
// deep), the rules in them that accept, and those that drop or reject.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"

namespace linux_host::nft {

struct InboundRules {
  bool input_drops = false;  // an input hook's chain whose policy drops
  // "<family> <table> <chain>: <matches>" ("all" for a rule without), in
  // the ruleset's order.
  std::vector<std::string> accepted;
  std::vector<std::string> refused;  // dropped or rejected
};

// Nothing, with "nft ruleset: <why>", for a text that is no ruleset.
std::expected<InboundRules, std::string> inbound_rules(std::string_view ruleset);

}  // namespace linux_host::nft
