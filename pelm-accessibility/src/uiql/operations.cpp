// The query operations: context, find, get, children and ancestors, each
// bounded by its result, node, depth, time and byte budgets.
#include <algorithm>
#include <deque>

#include "pelm-accessibility/src/uiql/session.hpp"
#include "pelm-accessibility/src/uiql/validate.hpp"

namespace pelm_accessibility::uiql {

namespace selector = quarl_core::selector;

namespace {

std::uint64_t clamp_value(const std::optional<std::uint64_t>& v, std::uint64_t defaults,
                          std::uint64_t low, std::uint64_t high) {
  if (!v) return defaults;
  return std::clamp(*v, low, high);
}

// Whether the clause matches the path (root first, current element last).
bool clause_matches(const selector::Selector& clause, const std::vector<ElementData>& path) {
  const std::size_t n = path.size();
  if (clause.segments.empty() || n == 0) return false;
  std::vector<bool> row(n), next(n);
  for (std::size_t i = 0; i < n; ++i) {
    row[i] = selector::matches_simple(path[i], clause.segments[0].simple);
  }
  for (std::size_t j = 1; j < clause.segments.size(); ++j) {
    const selector::SelectorSegment& seg = clause.segments[j];
    next.assign(n, false);
    bool any_before = row[0];
    for (std::size_t i = 1; i < n; ++i) {
      bool condition = false;
      if (seg.combinator == selector::Combinator::Descendant) {
        condition = any_before;
      } else if (seg.combinator == selector::Combinator::Child) {
        condition = row[i - 1];
      }
      if (condition) next[i] = selector::matches_simple(path[i], seg.simple);
      any_before = any_before || row[i];
    }
    row.swap(next);
  }
  return row[n - 1];
}

bool group_matches(const selector::SelectorGroup& group, const std::vector<ElementData>& path) {
  return std::any_of(group.selectors.begin(), group.selectors.end(),
                     [&](const selector::Selector& c) { return clause_matches(c, path); });
}

}  // namespace

void QueryRun::record(std::string_view reason) {
  result.complete = false;
  if (!result.limit_reason) result.limit_reason = std::string(reason);
}

std::chrono::nanoseconds QueryRun::elapsed() const {
  const auto now = clocks->monotonic();
  return now < start ? std::chrono::nanoseconds(0) : now - start;
}

bool QueryRun::may_continue() {
  if (result.items.size() >= result_limit) {
    record("result_limit");
    return false;
  }
  if (elapsed() >= time_budget) {
    record("time_limit");
    return false;
  }
  if (result.visited >= node_budget) {
    record("node_limit");
    return false;
  }
  return true;
}

bool Session::project(QueryRun& run, const std::string& ref) {
  return project_item(*this, ref, run.fields, run.result.items, run.result.complete,
                      run.result.limit_reason, run.byte_count);
}

std::expected<ElementData, QueryError> Session::active_window() {
  auto app = provider_->focused_app();
  if (!app) return std::unexpected(provider_query_error(app.error()));
  auto children = provider_->get_children(&*app);
  if (!children) return std::unexpected(provider_query_error(children.error()));
  for (ElementData& child : *children) {
    if (child.active || child.focused) return std::move(child);
  }
  return std::unexpected(errors::no_active_window());
}

std::expected<QueryResult, QueryError> Session::run_query(const Query& query) {
  auto validated = validate_query(query);
  if (!validated) return std::unexpected(std::move(validated.error()));

  QueryRun run;
  run.clocks = &clocks_;
  run.fields = query.fields ? *query.fields
                            : std::vector<std::string>{"role", "name", "value", "states", "bounds"};
  run.result.epoch = epoch_;
  run.result.observation = next_observation();
  run.result.started_at_ms = wall_ms();
  run.start = clocks_.monotonic();
  run.time_budget = std::chrono::milliseconds(clamp_value(query.budget.timeout_ms, 1000, 1, 5000));
  run.node_budget = clamp_value(query.budget.max_nodes, 1000, 1, 2000);
  run.depth_budget = clamp_value(query.budget.max_depth, 12, 0, 24);
  run.result_limit = clamp_value(query.limit, 20, 1, 100);

  std::expected<void, QueryError> done;
  switch (query.op) {
    case Op::Context:
      run_context(run);
      break;
    case Op::Find:
      done = run_find(run, query, **validated);
      break;
    case Op::Get:
      done = run_get(run, *query.ref);
      break;
    case Op::Children:
      done = run_children(run, *query.ref);
      break;
    case Op::Ancestors:
      done = run_ancestors(run, *query.ref);
      break;
    default:
      return std::unexpected(errors::usage());
  }
  if (!done) return std::unexpected(std::move(done.error()));
  if (run.elapsed() >= run.time_budget) run.record("time_limit");
  run.result.finished_at_ms = wall_ms();
  return std::move(run.result);
}

void Session::run_context(QueryRun& run) {
  // 1. The active window first.
  std::optional<std::optional<std::uint32_t>> active_pid;
  if (auto window = active_window()) {
    ++run.result.visited;
    active_pid = window->pid;
    std::string ref = register_(*window, std::nullopt, std::nullopt);
    run.result.scope = ref;
    if (!project(run, ref)) return;
  } else {
    run.record("active_window_unavailable");
  }
  if (!run.may_continue()) return;

  // 2. The shell surfaces.
  if (auto surfaces = provider_->list_shell_surfaces(); !surfaces) {
    run.record("shell_unavailable");
  } else {
    for (const auto& surface : *surfaces) {
      if (!run.may_continue()) return;
      ++run.result.visited;
      std::string ref = register_(surface.second, std::nullopt,
                                  std::string(quarl_core::shell::to_string(surface.first)));
      if (!project(run, ref)) return;
    }
  }
  if (!run.may_continue()) return;

  // 3. The top-level windows of every application; the active window was
  // reported already. Applications are counted, not reported.
  auto apps = provider_->list_apps();
  if (!apps) {
    run.record("applications_unavailable");
    return;
  }
  for (const ElementData& app : *apps) {
    if (!run.may_continue()) return;
    ++run.result.visited;
    auto children = provider_->get_children(&app);
    if (!children) {
      run.record("provider_error");
      continue;
    }
    for (const ElementData& child : *children) {
      if (active_pid && child.pid == *active_pid && (child.active || child.focused)) continue;
      if (!run.may_continue()) return;
      ++run.result.visited;
      std::string ref = register_(child, std::nullopt, std::nullopt);
      if (!project(run, ref)) return;
    }
  }
}

std::expected<void, QueryError> Session::run_find(QueryRun& run, const Query& query,
                                                  const selector::SelectorGroup& group) {
  const Scope& scope = *query.scope;
  std::vector<ElementData> roots;
  if (scope.ref) {
    auto root = resolve(*scope.ref);
    if (!root) return std::unexpected(std::move(root.error()));
    roots.push_back(std::move(*root));
  } else if (scope.pid) {
    auto app = provider_->app_by_pid(*scope.pid);
    if (!app) return std::unexpected(provider_query_error(app.error()));
    roots.push_back(std::move(*app));
  } else if (scope.active_window) {
    auto window = active_window();
    if (!window) return std::unexpected(std::move(window.error()));
    roots.push_back(std::move(*window));
  } else {
    auto surfaces = provider_->list_shell_surfaces();
    if (!surfaces) return std::unexpected(provider_query_error(surfaces.error()));
    for (auto& surface : *surfaces) {
      if (quarl_core::shell::to_string(surface.first) == *scope.shell) {
        roots.push_back(std::move(surface.second));
      }
    }
    if (roots.empty()) return std::unexpected(errors::no_shell_surface());
  }

  struct Entry {
    ElementData element;
    std::optional<std::string> parent;
    std::vector<ElementData> path;
  };
  std::deque<Entry> queue;
  for (ElementData& root : roots) queue.push_back(Entry{std::move(root), std::nullopt, {}});

  while (!queue.empty()) {
    Entry entry = std::move(queue.front());
    queue.pop_front();
    if (!run.may_continue()) return {};
    ++run.result.visited;
    const std::size_t depth = entry.path.size();
    auto [copy, redacted] = sanitize_element(entry.element);
    entry.path.push_back(std::move(copy));
    std::string ref = register_(entry.element, entry.parent, std::nullopt);
    if (!run.result.scope) run.result.scope = ref;
    if (group_matches(group, entry.path) && !project(run, ref)) return {};

    if (redacted) continue;
    if (depth >= run.depth_budget) {
      run.stop_at_depth();
      continue;
    }
    if (!run.may_continue()) return {};
    auto children = provider_->get_children(&entry.element);
    if (!children) {
      run.record("provider_error");
      continue;
    }
    const std::uint64_t taken = run.result.visited + queue.size();
    const std::uint64_t allowance = run.node_budget > taken ? run.node_budget - taken : 0;
    if (children->size() > allowance) run.record("node_limit");
    const std::size_t n = std::min<std::uint64_t>(allowance, children->size());
    for (std::size_t i = 0; i < n; ++i) {
      queue.push_back(Entry{std::move((*children)[i]), ref, entry.path});
    }
  }
  return {};
}

std::expected<void, QueryError> Session::run_get(QueryRun& run, const std::string& ref) {
  auto element = resolve(ref);
  if (!element) return std::unexpected(std::move(element.error()));
  run.result.scope = ref;
  ++run.result.visited;
  project(run, ref);
  return {};
}

std::expected<void, QueryError> Session::run_children(QueryRun& run, const std::string& ref) {
  auto element = resolve(ref);
  if (!element) return std::unexpected(std::move(element.error()));
  run.result.scope = ref;
  if (sanitize_element(*element).second) return {};
  auto children = provider_->get_children(&*element);
  if (!children) return std::unexpected(provider_query_error(children.error()));
  for (const ElementData& child : *children) {
    if (!run.may_continue()) return {};
    ++run.result.visited;
    std::string child_ref = register_(child, ref, std::nullopt);
    if (!project(run, child_ref)) return {};
  }
  return {};
}

std::expected<void, QueryError> Session::run_ancestors(QueryRun& run, const std::string& ref) {
  auto element = resolve(ref);
  if (!element) return std::unexpected(std::move(element.error()));
  run.result.scope = ref;
  ElementData current = std::move(*element);
  for (std::uint64_t step = 0; step < run.depth_budget; ++step) {
    if (!run.may_continue()) break;
    auto parent = provider_->get_parent(current);
    if (!parent) return std::unexpected(provider_query_error(parent.error()));
    if (!parent->has_value()) break;
    ++run.result.visited;
    std::string parent_ref = register_(**parent, std::nullopt, std::nullopt);
    if (!project(run, parent_ref)) break;
    current = std::move(**parent);
  }
  if (run.result.items.size() >= run.depth_budget) run.stop_at_depth();
  return {};
}

}  // namespace pelm_accessibility::uiql
