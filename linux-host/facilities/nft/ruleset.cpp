#include "linux-host/facilities/nft/ruleset.hpp"

#include <map>
#include <optional>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/value.hpp"

namespace linux_host::nft {

namespace {

namespace json = pelm_base::json;

const json::Value* member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  return o ? o->find(key) : nullptr;
}

std::string text_of(const json::Value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(v->as_string());
  if (const auto* u = v->if_u64()) return std::to_string(*u);
  if (const auto* i = v->if_i64()) return std::to_string(*i);
  return {};
}

// One side of a match as nft writes it: "tcp dport", "ip saddr",
// "iifname", "ct state", 22, "10.0.0.0/8", "{ 80, 443 }", "1000-2000".
std::string operand(const json::Value& v) {
  if (v.is_string() || v.if_u64() || v.if_i64()) return text_of(&v);
  if (const json::Array* list = v.if_array()) {
    std::string out;
    for (const auto& item : *list) out += (out.empty() ? "" : ",") + operand(item);
    return out;
  }
  if (const json::Value* p = member(v, "payload")) {
    return text_of(member(*p, "protocol")) + " " + text_of(member(*p, "field"));
  }
  if (const json::Value* m = member(v, "meta")) return text_of(member(*m, "key"));
  if (const json::Value* c = member(v, "ct")) return "ct " + text_of(member(*c, "key"));
  if (const json::Value* p = member(v, "prefix")) {
    return operand(member(*p, "addr") ? *member(*p, "addr") : json::Value()) + "/" +
           text_of(member(*p, "len"));
  }
  if (const json::Value* r = member(v, "range"); r && r->if_array() && r->if_array()->size() == 2) {
    return operand((*r->if_array())[0]) + "-" + operand((*r->if_array())[1]);
  }
  if (const json::Value* set = member(v, "set")) {
    if (set->is_string()) return "@" + std::string(set->as_string());
    std::string out;
    if (const json::Array* items = set->if_array()) {
      for (const auto& item : *items) out += (out.empty() ? "" : ", ") + operand(item);
    } else {
      out = operand(*set);
    }
    return "{ " + out + " }";
  }
  return "?";
}

struct Chain {
  std::string family, table, name;
  bool input_hook = false;
  bool drops = false;  // its policy drops
};

std::string chain_key(std::string_view family, std::string_view table, std::string_view name) {
  return std::string(family) + " " + std::string(table) + " " + std::string(name);
}

}  // namespace

std::expected<InboundRules, std::string> inbound_rules(std::string_view ruleset) {
  auto parsed = json::parse(ruleset);
  if (!parsed) return std::unexpected("nft ruleset: " + parsed.error().to_string());
  const json::Value* items = member(*parsed, "nftables");
  if (items == nullptr || items->if_array() == nullptr) {
    return std::unexpected(std::string("nft ruleset: no \"nftables\" list"));
  }
  std::map<std::string, Chain> chains;
  struct Rule {
    std::string chain;
    std::string matches;
    std::optional<std::string> verdict;  // accept, drop, reject, jump:X, goto:X
  };
  std::vector<Rule> rules;
  for (const auto& item : *items->if_array()) {
    if (const json::Value* c = member(item, "chain")) {
      Chain ch{text_of(member(*c, "family")), text_of(member(*c, "table")),
               text_of(member(*c, "name"))};
      ch.input_hook = text_of(member(*c, "hook")) == "input";
      ch.drops = text_of(member(*c, "policy")) == "drop";
      chains[chain_key(ch.family, ch.table, ch.name)] = std::move(ch);
      continue;
    }
    const json::Value* r = member(item, "rule");
    if (r == nullptr) continue;
    Rule rule;
    rule.chain = chain_key(text_of(member(*r, "family")), text_of(member(*r, "table")),
                           text_of(member(*r, "chain")));
    const json::Value* expr = member(*r, "expr");
    if (expr == nullptr || expr->if_array() == nullptr) continue;
    for (const auto& e : *expr->if_array()) {
      if (const json::Value* m = member(e, "match")) {
        const json::Value* left = member(*m, "left");
        const json::Value* right = member(*m, "right");
        const std::string op = text_of(member(*m, "op"));
        std::string part = left ? operand(*left) : std::string("?");
        if (!op.empty() && op != "==" && op != "in") part += " " + op;
        part += " " + (right ? operand(*right) : std::string("?"));
        rule.matches += (rule.matches.empty() ? "" : " ") + part;
      } else if (member(e, "accept") != nullptr) {
        rule.verdict = "accept";
      } else if (member(e, "drop") != nullptr) {
        rule.verdict = "drop";
      } else if (member(e, "reject") != nullptr) {
        rule.verdict = "reject";
      } else if (const json::Value* j = member(e, "jump")) {
        rule.verdict = "jump:" + text_of(member(*j, "target"));
      } else if (const json::Value* g = member(e, "goto")) {
        rule.verdict = "jump:" + text_of(member(*g, "target"));
      }
    }
    rules.push_back(std::move(rule));
  }
  // The chains that see inbound traffic: the input hooks and the chains
  // they jump to, however deep.
  std::map<std::string, bool> inbound;
  for (const auto& [key, ch] : chains) {
    if (ch.input_hook) inbound[key] = true;
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& rule : rules) {
      if (!inbound.contains(rule.chain) || !rule.verdict || !rule.verdict->starts_with("jump:"))
        continue;
      const Chain& from = chains[rule.chain];
      const std::string target = chain_key(from.family, from.table, rule.verdict->substr(5));
      if (chains.contains(target) && !inbound.contains(target)) {
        inbound[target] = true;
        grew = true;
      }
    }
  }
  InboundRules out;
  for (const auto& [key, ch] : chains) {
    if (ch.input_hook && ch.drops) out.input_drops = true;
  }
  for (const auto& rule : rules) {
    if (!inbound.contains(rule.chain) || !rule.verdict) continue;
    const std::string entry = rule.chain + ": " + (rule.matches.empty() ? "all" : rule.matches);
    if (*rule.verdict == "accept") {
      out.accepted.push_back(entry);
    } else if (*rule.verdict == "drop" || *rule.verdict == "reject") {
      out.refused.push_back(entry);
    }
  }
  return out;
}

}  // namespace linux_host::nft
