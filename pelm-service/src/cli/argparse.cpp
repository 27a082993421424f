#include "pelm-service/src/cli/argparse.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <utility>

#include "pelm-base/src/text/utf8.hpp"

namespace pelm_service::cli::argparse {

const std::string* Matches::value_of(std::string_view long_name) const {
  for (const auto& [name, value] : values) {
    if (name == long_name) return &value;
  }
  return nullptr;
}

namespace {

// Help is laid out for a 100-column terminal and never wrapped; a section
// moves every description to its own line only when one would not fit.
constexpr std::size_t kTermWidth = 100;
constexpr int kLateOrder = 999;  // the parser's own options come after the command's
constexpr std::string_view kTab = "  ";
constexpr std::string_view kNextLineIndent = "          ";  // kTab plus eight spaces
constexpr std::size_t kShortSize = 4;                       // "-h, " or four spaces
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

enum class Action : std::uint8_t { Set, SetTrue, Help, Version, Positional };

struct Arg {
  std::string id;
  char short_name = 0;
  std::string long_name;
  std::string value_name;
  Action action = Action::Set;
  ValueKind kind = ValueKind::Flag;
  bool required = false;
  bool global = false;
  bool multiple = false;
  int order = kLateOrder;
  std::string help;

  bool positional() const { return action == Action::Positional; }
  bool takes_value() const { return action == Action::Set || action == Action::Positional; }

  // "--config <CONFIG>", "--help", "[COMMAND]...".
  std::string spec() const {
    if (positional()) {
      std::string s = required ? "<" + value_name + ">" : "[" + value_name + "]";
      if (multiple) s += "...";
      return s;
    }
    std::string s = long_name.empty() ? std::string("-") + short_name : "--" + long_name;
    if (takes_value()) s += " <" + value_name + ">";
    return s;
  }
};

struct Cmd {
  std::string name;
  std::string bin_name;
  std::string about;
  std::string version;
  bool hidden = false;
  bool subcommand_required = false;
  bool arg_required_else_help = false;
  bool help_flag = true;
  bool is_help = false;
  std::vector<Arg> args;
  std::vector<Cmd> subs;

  const Arg* find_long(std::string_view name) const {
    for (const Arg& a : args) {
      if (!a.positional() && !a.long_name.empty() && a.long_name == name) return &a;
    }
    return nullptr;
  }
  const Arg* find_short(char c) const {
    for (const Arg& a : args) {
      if (!a.positional() && a.short_name != 0 && a.short_name == c) return &a;
    }
    return nullptr;
  }
  const Arg* find_id(std::string_view id) const {
    for (const Arg& a : args) {
      if (a.id == id) return &a;
    }
    return nullptr;
  }
  const Cmd* find_sub(std::string_view name) const {
    for (const Cmd& s : subs) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }
};

Cmd help_subcommand(const std::string& parent_bin) {
  Cmd c;
  c.name = "help";
  c.bin_name = parent_bin + " help";
  c.about = std::string(kHelpAbout);
  c.help_flag = false;
  c.is_help = true;
  Arg a;
  a.id = "subcommand";
  a.value_name = "COMMAND";
  a.action = Action::Positional;
  a.multiple = true;
  a.order = 0;
  a.help = "Print help for the subcommand(s)";
  c.args.push_back(std::move(a));
  return c;
}

Cmd build(const CommandSpec& spec, std::string bin_name, const std::vector<Arg>& inherited,
          bool top) {
  Cmd c;
  c.name = spec.name;
  c.bin_name = std::move(bin_name);
  c.about = spec.about;
  c.version = spec.version;
  c.hidden = spec.hidden;
  c.subcommand_required = spec.subcommand_required;
  c.arg_required_else_help = top && spec.subcommand_required;
  int order = 0;
  std::vector<Arg> globals = inherited;
  for (const OptionSpec& o : spec.options) {
    Arg a;
    a.id = o.long_name;
    a.long_name = o.long_name;
    a.value_name = o.value_name;
    a.kind = o.kind;
    a.action = o.kind == ValueKind::Flag ? Action::SetTrue : Action::Set;
    a.required = o.required;
    a.global = o.global;
    a.order = order++;
    a.help = o.help;
    if (a.global) globals.push_back(a);
    c.args.push_back(std::move(a));
  }
  // An inherited global keeps the place it has in its own command's order.
  for (const Arg& g : inherited) {
    if (c.find_long(g.long_name) == nullptr) c.args.push_back(g);
  }
  Arg help;
  help.id = "help";
  help.short_name = 'h';
  help.long_name = "help";
  help.action = Action::Help;
  help.help = "Print help";
  c.args.push_back(std::move(help));
  if (!spec.version.empty()) {
    Arg version;
    version.id = "version";
    version.short_name = 'V';
    version.long_name = "version";
    version.action = Action::Version;
    version.help = "Print version";
    c.args.push_back(std::move(version));
  }
  for (const CommandSpec& sub : spec.subcommands) {
    c.subs.push_back(build(sub, c.bin_name + " " + sub.name, globals, false));
  }
  if (!spec.subcommands.empty()) c.subs.push_back(help_subcommand(c.bin_name));
  return c;
}

// -- similarity of names, for the "did you mean" tips ---------------------

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The Jaro similarity of two strings, 0 (nothing alike) to 1 (equal).
double jaro(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = code_points(a_text);
  const std::vector<char32_t> b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_flags(a.size()), b_flags(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_flags[j] && a[i] == b[j]) {
        a_flags[i] = b_flags[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_flags[i]) continue;
    while (!b_flags[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

// Candidates similar enough to `value`, least similar first.
std::vector<std::string> did_you_mean(std::string_view value,
                                      const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const std::string& c : candidates) {
    const double confidence = jaro(value, c);
    if (confidence > 0.7) scored.emplace_back(confidence, c);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [confidence, c] : scored) out.push_back(std::move(c));
  return out;
}

// -- usage and help texts -------------------------------------------------

std::string pad(std::size_t n) { return std::string(n, ' '); }

bool has_visible_subs(const Cmd& c) {
  return std::any_of(c.subs.begin(), c.subs.end(), [](const Cmd& s) { return !s.hidden; });
}

bool needs_options_tag(const Cmd& c) {
  for (const Arg& a : c.args) {
    if (a.positional()) continue;
    if (a.long_name == "help" || a.long_name == "version") continue;
    if (a.action == Action::Help || a.action == Action::Version) continue;
    if (a.required) continue;
    return true;
  }
  return false;
}

std::string subcommand_placeholder(const Cmd& c) {
  return c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
}

// The usage line of the help page: "zedeviv update [OPTIONS] --from <FROM>".
std::string help_usage(const Cmd& c) {
  std::string s = c.bin_name;
  if (needs_options_tag(c)) s += " [OPTIONS]";
  for (const Arg& a : c.args) {
    if (!a.positional() && a.required) s += " " + a.spec();
  }
  for (const Arg& a : c.args) {
    if (a.positional()) s += " " + a.spec();
  }
  if (has_visible_subs(c)) s += subcommand_placeholder(c);
  return s;
}

// The usage line of an error that concerns particular arguments: the
// required ones, then those used.
std::string smart_usage(const Cmd& c, const std::vector<std::string>& used) {
  std::vector<std::string> ids;
  for (const Arg& a : c.args) {
    if (!a.positional() && a.required) ids.push_back(a.id);
  }
  for (const std::string& id : used) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::string s = c.bin_name;
  for (const std::string& id : ids) {
    if (const Arg* a = c.find_id(id)) s += " " + a->spec();
  }
  if (c.subcommand_required) s += " <COMMAND>";
  return s;
}

bool next_line_needed(std::size_t longest, std::size_t help_width) {
  const std::size_t taken = longest + 2 * kTab.size();
  return kTermWidth >= taken &&
         static_cast<double>(taken) / static_cast<double>(kTermWidth) > 0.40 &&
         help_width > kTermWidth - taken;
}

std::string describe(const std::string& lead, std::size_t lead_width, std::size_t longest,
                     bool next_line, const std::string& help) {
  if (next_line) return std::string(kTab) + lead + "\n" + std::string(kNextLineIndent) + help;
  return std::string(kTab) + lead + pad(longest + kTab.size() - lead_width) + help;
}

std::string commands_section(const Cmd& c) {
  std::vector<const Cmd*> shown;
  for (const Cmd& s : c.subs) {
    if (!s.hidden) shown.push_back(&s);
  }
  std::size_t longest = 2;
  for (const Cmd* s : shown) longest = std::max(longest, pelm_base::text::utf8_char_count(s->name));
  bool next_line = false;
  for (const Cmd* s : shown)
    next_line = next_line || next_line_needed(longest, pelm_base::text::utf8_char_count(s->about));
  std::string out = "Commands:";
  for (const Cmd* s : shown) {
    out += "\n" + describe(s->name, pelm_base::text::utf8_char_count(s->name), longest, next_line,
                           s->about);
  }
  return out;
}

std::string arguments_section(const std::vector<const Arg*>& shown) {
  std::size_t longest = 2;
  for (const Arg* a : shown)
    longest = std::max(longest, pelm_base::text::utf8_char_count(a->spec()));
  bool next_line = false;
  for (const Arg* a : shown)
    next_line = next_line || next_line_needed(longest, pelm_base::text::utf8_char_count(a->help));
  std::string out = "Arguments:";
  for (const Arg* a : shown) {
    out += "\n" + describe(a->spec(), pelm_base::text::utf8_char_count(a->spec()), longest,
                           next_line, a->help);
  }
  return out;
}

std::string options_section(std::vector<const Arg*> shown) {
  // Sorted by display order, then by the short name (lower case before upper
  // case of the same letter) or the long name.
  const auto key = [](const Arg* a) {
    std::string k;
    if (a->short_name != 0) {
      const auto c = static_cast<unsigned char>(a->short_name);
      k.push_back(static_cast<char>(std::tolower(c)));
      k.push_back(std::islower(c) != 0 ? '0' : '1');
    } else {
      k = a->long_name;
    }
    return std::make_pair(a->order, k);
  };
  std::stable_sort(shown.begin(), shown.end(),
                   [&](const Arg* x, const Arg* y) { return key(x) < key(y); });
  std::size_t longest = 2;
  for (const Arg* a : shown)
    longest = std::max(longest, pelm_base::text::utf8_char_count(a->spec()) + kShortSize);
  bool next_line = false;
  for (const Arg* a : shown)
    next_line = next_line || next_line_needed(longest, pelm_base::text::utf8_char_count(a->help));
  std::string out = "Options:";
  for (const Arg* a : shown) {
    const std::string lead = (a->short_name != 0 ? std::string("-") + a->short_name + ", "
                                                 : std::string(kShortSize, ' ')) +
                             a->spec();
    out += "\n" + describe(lead, pelm_base::text::utf8_char_count(a->spec()) + kShortSize, longest,
                           next_line, a->help);
  }
  return out;
}

std::string render_help(const Cmd& c) {
  std::string out;
  if (!c.about.empty()) out += c.about + "\n\n";
  out += "Usage: " + help_usage(c) + "\n\n";
  std::vector<std::string> sections;
  if (has_visible_subs(c)) sections.push_back(commands_section(c));
  std::vector<const Arg*> positionals, options;
  for (const Arg& a : c.args) (a.positional() ? positionals : options).push_back(&a);
  if (!positionals.empty()) sections.push_back(arguments_section(positionals));
  if (!options.empty()) sections.push_back(options_section(options));
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i != 0) out += "\n\n";
    out += sections[i];
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  out += "\n";
  return out;
}

// -- errors ---------------------------------------------------------------

Exit usage_error(const Cmd& c, const std::string& message, const std::vector<std::string>& tips,
                 const std::optional<std::string>& usage) {
  std::string text = "error: " + message;
  for (std::size_t i = 0; i < tips.size(); ++i) {
    text += i == 0 ? "\n\n" : "\n";
    text += std::string(kTab) + "tip: " + tips[i];
  }
  if (usage) text += "\n\nUsage: " + *usage;
  text += c.help_flag ? "\n\nFor more information, try '--help'.\n" : "\n";
  return Exit{2, false, std::move(text)};
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) s += ", ";
    s += "'" + items[i] + "'";
  }
  return s;
}

Exit empty_value(const Cmd& c, const Arg& a) {
  return usage_error(c, "a value is required for '" + a.spec() + "' but none was supplied", {},
                     std::nullopt);
}

Exit unknown_argument(const Cmd& c, const std::string& shown, std::vector<std::string> tips,
                      const std::string& usage) {
  return usage_error(c, "unexpected argument '" + shown + "' found", tips, usage);
}

Exit unrecognized_subcommand(const Cmd& c, const std::string& shown,
                             const std::vector<std::string>& suggestions) {
  std::vector<std::string> tips;
  if (suggestions.size() == 1) {
    tips.push_back("a similar subcommand exists: " + quoted_list(suggestions));
  } else if (suggestions.size() > 1) {
    tips.push_back("some similar subcommands exist: " + quoted_list(suggestions));
  }
  return usage_error(c, "unrecognized subcommand '" + shown + "'", tips, help_usage(c));
}

// -- parsing --------------------------------------------------------------

struct State {
  const Cmd& cmd;
  Matches& m;
  const Arg* pending = nullptr;  // an option that waits for its value

  bool present(const std::string& id) const { return m.has(id); }

  // The arguments given so far that an error's usage line mentions.
  std::vector<std::string> used_except_required() const {
    std::vector<std::string> ids;
    for (const auto& [id, value] : m.values) {
      const Arg* a = cmd.find_id(id);
      if (a != nullptr && !a->required) ids.push_back(id);
    }
    return ids;
  }
};

Exit help_exit(const Cmd& c) { return Exit{0, true, render_help(c)}; }

std::optional<Exit> record(State& st, const Arg& a, std::string value) {
  if (st.present(a.id)) {
    return usage_error(st.cmd, "the argument '" + a.spec() + "' cannot be used multiple times", {},
                       help_usage(st.cmd));
  }
  if (a.kind == ValueKind::Text && !pelm_base::text::is_valid_utf8(value)) {
    return usage_error(st.cmd, "invalid UTF-8 was detected in one or more arguments", {},
                       help_usage(st.cmd));
  }
  st.m.values.emplace_back(a.id, std::move(value));
  return std::nullopt;
}

// A known option named on the command line, with its attached value if any.
std::optional<Exit> react(State& st, const Arg& a, const std::optional<std::string>& attached) {
  if (attached && !a.takes_value()) {
    st.pending = nullptr;
    std::vector<std::string> used = st.used_except_required();
    used.push_back(a.id);
    return usage_error(st.cmd,
                       "unexpected value '" + pelm_base::text::to_utf8_lossy(*attached) +
                           "' for '" + a.spec() + "' found; no more were expected",
                       {}, smart_usage(st.cmd, used));
  }
  if (st.pending != nullptr) return empty_value(st.cmd, *st.pending);
  switch (a.action) {
    case Action::Help:
      return help_exit(st.cmd);
    case Action::Version:
      return Exit{0, true, st.cmd.name + " " + st.cmd.version + "\n"};
    case Action::SetTrue:
      return record(st, a, std::string());
    case Action::Set:
      if (attached) return record(st, a, *attached);
      st.pending = &a;
      return std::nullopt;
    case Action::Positional:
      break;
  }
  return std::nullopt;
}

std::optional<Exit> unknown_long(State& st, const std::string& name,
                                 std::span<const std::string> rest) {
  st.pending = nullptr;
  std::vector<std::string> longs;
  for (const Arg& a : st.cmd.args) {
    if (!a.positional() && !a.long_name.empty()) longs.push_back(a.long_name);
  }
  std::vector<std::string> tips;
  std::vector<std::string> used = st.used_except_required();
  const std::vector<std::string> similar = did_you_mean(name, longs);
  if (!similar.empty()) {
    const Arg* a = st.cmd.find_long(similar.back());
    tips.push_back("a similar argument exists: '--" + similar.back() + "'");
    if (!a->required && std::find(used.begin(), used.end(), a->id) == used.end()) {
      used.push_back(a->id);
    }
  } else {
    // An option of a subcommand that is named later on the command line.
    std::optional<std::pair<std::size_t, std::string>> best;
    for (const Cmd& sub : st.cmd.subs) {
      std::vector<std::string> sub_longs;
      for (const Arg& a : sub.args) {
        if (!a.positional() && !a.long_name.empty()) sub_longs.push_back(a.long_name);
      }
      const std::vector<std::string> found = did_you_mean(name, sub_longs);
      if (found.empty()) continue;
      const auto at = std::find(rest.begin(), rest.end(), sub.name);
      if (at == rest.end()) continue;
      const auto score = static_cast<std::size_t>(at - rest.begin());
      if (!best || score < best->first)
        best.emplace(score, "'" + sub.name + " --" + found.back() + "' exists");
    }
    if (best) tips.push_back(best->second);
  }
  const std::string usage = used.empty() ? help_usage(st.cmd) : smart_usage(st.cmd, used);
  return unknown_argument(st.cmd, "--" + name, tips, usage);
}

std::optional<Exit> long_arg(State& st, const std::string& tok, std::span<const std::string> rest) {
  const std::string_view body = std::string_view(tok).substr(2);
  const std::size_t eq = body.find('=');
  const std::string name(body.substr(0, eq));
  std::optional<std::string> attached;
  if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));
  if (name.empty()) {
    st.pending = nullptr;
    return unknown_argument(st.cmd, pelm_base::text::to_utf8_lossy(tok), {}, help_usage(st.cmd));
  }
  const Arg* a = st.cmd.find_long(name);
  if (a == nullptr) return unknown_long(st, pelm_base::text::to_utf8_lossy(name), rest);
  return react(st, *a, attached);
}

std::optional<Exit> short_args(State& st, const std::string& tok) {
  for (std::size_t i = 1; i < tok.size(); ++i) {
    const auto c = static_cast<unsigned char>(tok[i]);
    if (c >= 0x80) {
      // Only ASCII letters name short options. A well-formed character is
      // shown alone; from an ill-formed one on, the rest of the cluster is.
      const std::string_view rest = std::string_view(tok).substr(i);
      const std::size_t len = std::min<std::size_t>(c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4, rest.size());
      const std::string_view ch = rest.substr(0, len);
      st.pending = nullptr;
      return unknown_argument(
          st.cmd,
          "-" + (pelm_base::text::is_valid_utf8(ch) ? std::string(ch)
                                                    : pelm_base::text::to_utf8_lossy(rest)),
          {}, help_usage(st.cmd));
    }
    const Arg* a = st.cmd.find_short(static_cast<char>(c));
    if (a == nullptr) {
      st.pending = nullptr;
      return unknown_argument(st.cmd, std::string("-") + static_cast<char>(c), {},
                              help_usage(st.cmd));
    }
    if (a->action == Action::Set) {
      // The rest of the cluster, if any, is the value ("-ovalue", "-o=value").
      std::optional<std::string> attached;
      if (i + 1 < tok.size()) {
        std::string v = tok.substr(i + 1);
        if (v.front() == '=') v.erase(v.begin());
        attached = std::move(v);
      }
      return react(st, *a, attached);
    }
    if (auto exit = react(st, *a, std::nullopt)) return exit;
  }
  return std::nullopt;
}

std::optional<Exit> unexpected_word(State& st, const std::string& tok, bool trailing) {
  const std::string shown = pelm_base::text::to_utf8_lossy(tok);
  if (!st.cmd.subs.empty()) {
    if (trailing && st.cmd.find_sub(tok) != nullptr) {
      return unknown_argument(
          st.cmd, shown,
          {"subcommand '" + shown + "' exists; to use it, remove the '--' before it"},
          help_usage(st.cmd));
    }
    std::vector<std::string> names;
    for (const Cmd& s : st.cmd.subs) names.push_back(s.name);
    return unrecognized_subcommand(st.cmd, shown, did_you_mean(shown, names));
  }
  return unknown_argument(st.cmd, shown, {}, help_usage(st.cmd));
}

std::optional<Exit> validate(State& st, bool has_sub) {
  const Cmd& c = st.cmd;
  if (!has_sub && c.arg_required_else_help && st.m.values.empty()) {
    return Exit{2, false, render_help(c)};
  }
  if (!has_sub && c.subcommand_required) {
    std::vector<std::string> names;
    for (const Cmd& s : c.subs) {
      if (!s.hidden) names.push_back(s.name);
    }
    std::string message = "'" + c.bin_name + "' requires a subcommand but one was not provided";
    if (!names.empty()) {
      message += "\n" + std::string(kTab) + "[subcommands: ";
      for (std::size_t i = 0; i < names.size(); ++i) message += (i == 0 ? "" : ", ") + names[i];
      message += "]";
    }
    return usage_error(c, message, {}, help_usage(c));
  }
  std::vector<std::string> missing;
  for (const Arg& a : c.args) {
    if (a.required && !st.present(a.id)) missing.push_back(a.id);
  }
  if (!missing.empty()) {
    std::vector<std::string> used;
    for (const auto& [id, value] : st.m.values) used.push_back(id);
    used.insert(used.end(), missing.begin(), missing.end());
    std::string message = "the following required arguments were not provided:";
    for (const std::string& id : missing)
      message += "\n" + std::string(kTab) + c.find_id(id)->spec();
    return usage_error(c, message, {}, smart_usage(c, used));
  }
  return std::nullopt;
}

// `help` followed by subcommand names: the help page of the command they name.
Exit help_subcommand_exit(const Cmd& parent, std::span<const std::string> names) {
  const Cmd* cur = &parent;
  for (const std::string& name : names) {
    const Cmd* next = cur->find_sub(name);
    if (next == nullptr)
      return unrecognized_subcommand(*cur, pelm_base::text::to_utf8_lossy(name), {});
    cur = next;
  }
  return help_exit(*cur);
}

std::optional<Exit> parse_command(const Cmd& cmd, std::span<const std::string> args, Matches& m) {
  State st{cmd, m};
  bool trailing = false;  // after "--": no more options or subcommands
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& tok = args[i];
    if (!trailing) {
      if (st.pending == nullptr) {
        if (const Cmd* sub = cmd.find_sub(tok)) {
          if (sub->is_help) return help_subcommand_exit(cmd, args.subspan(i + 1));
          m.subcommand = sub->name;
          m.sub.emplace_back();
          if (auto exit = parse_command(*sub, args.subspan(i + 1), m.sub.back())) return exit;
          return validate(st, true);
        }
      }
      if (tok == "--") {
        trailing = true;
        continue;
      }
      if (tok.starts_with("--")) {
        if (auto exit = long_arg(st, tok, args.subspan(i + 1))) return exit;
        continue;
      }
      if (tok.size() > 1 && tok.front() == '-') {
        if (auto exit = short_args(st, tok)) return exit;
        continue;
      }
    }
    if (st.pending != nullptr) {
      const Arg* a = std::exchange(st.pending, nullptr);
      if (auto exit = record(st, *a, tok)) return exit;
      continue;
    }
    return unexpected_word(st, tok, trailing);
  }
  if (st.pending != nullptr) return empty_value(cmd, *st.pending);
  return validate(st, false);
}

}  // namespace

Outcome parse(const CommandSpec& root, std::string_view bin_name,
              std::span<const std::string> args) {
  const Cmd cmd = build(root, std::string(bin_name), {}, true);
  Matches m;
  if (auto exit = parse_command(cmd, args, m)) return std::move(*exit);
  return m;
}

}  // namespace pelm_service::cli::argparse
