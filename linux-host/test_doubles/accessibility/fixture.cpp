// The fixture backend of the accessibility system: a desktop described by a
// JSON file (fixture.md), for tests only.
#ifdef PELM_TEST_HOOKS

#include "linux-host/test_doubles/accessibility/fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "pelm-base/src/invariant/mutex.hpp"
#include "pelm-base/src/json/parse.hpp"

namespace linux_host::accessibility {

namespace json = pelm_base::json;

namespace {

// --- the emulated system ------------------------------------------------------

struct Fault {
  enum class Kind { Code, Throw, Foreign } kind = Kind::Code;
  AxError code = 0;
};

struct Effect {
  std::string target;  // empty: the node itself
  std::vector<std::pair<std::string, json::Value>> attrs;
  bool destroy = false;
};

struct ActionSpec {
  std::string name;
  std::optional<Fault> fault;
  std::vector<Effect> effects;
};

struct World;

struct Node {
  std::string id;
  Pid pid = 0;
  Node* parent = nullptr;
  std::vector<Node*> children;
  bool has_children = false;
  bool is_application = false;
  std::optional<WindowId> window_id;

  std::mutex mutex;  // guards everything below
  // Successive reads walk the list; the last value stays.
  std::map<std::string, std::vector<json::Value>, std::less<>> attrs;
  std::map<std::string, std::size_t, std::less<>> read_position;
  std::map<std::string, Fault, std::less<>> errors;
  std::map<std::string, std::variant<bool, Fault>, std::less<>> settable;
  std::map<std::string, Fault, std::less<>> set_errors;
  std::map<std::string, std::vector<Effect>, std::less<>> set_effects;
  std::vector<ActionSpec> actions;
  std::optional<Fault> actions_fault;
  std::optional<Fault> batch_fault;
  bool destroyed = false;
  // Registering observers for this element: permanent failures by
  // notification name, and a number of first registrations answered
  // "cannot complete" (an application still starting).
  std::map<std::string, Fault, std::less<>> notification_errors;
  int busy_registrations = 0;
  std::map<std::string, std::uint64_t, std::less<>> reads;
  std::uint64_t total_reads = 0;
  std::uint64_t batches = 0;
};

struct World {
  std::vector<std::unique_ptr<Node>> nodes;
  std::unordered_map<std::string, Node*> by_id;
  std::map<Pid, Node*> apps;
  std::unique_ptr<Node> system_wide;
  std::set<Pid> null_applications;
  std::map<Pid, Fault> unreachable;
  bool trusted = false;
  bool batch = true;
  std::optional<json::Value> window_list;  // none: the copy returns null
  std::optional<Pid> focused_application;

  std::mutex log_mutex;
  std::vector<Change> changes;
};

pelm_base::Mutex g_world_mutex;
std::shared_ptr<World> g_world PELM_GUARDED_BY(g_world_mutex);
bool g_env_checked PELM_GUARDED_BY(g_world_mutex) = false;

struct ElementObject : ElementBase {
  ElementObject(std::shared_ptr<World> w, Node* n, Pid p)
      : ElementBase(false), world(std::move(w)), node(n), pid(p) {}
  std::shared_ptr<World> world;
  Node* node;  // null: an application the fixture does not know
  Pid pid;
};

std::shared_ptr<World> empty_world() {
  auto world = std::make_shared<World>();
  world->window_list = json::Value(json::Array{});
  world->system_wide = std::make_unique<Node>();
  world->system_wide->id = "system_wide";
  return world;
}

std::expected<std::shared_ptr<World>, std::string> build_world(std::string_view text);

// The fixture in force: one a test loaded, or in a child process the one
// PELM_AX_FIXTURE names (an unreadable file gives the empty desktop); none
// when neither, and the live desktop answers.
std::shared_ptr<World> loaded_world() {
  pelm_base::MutexLock lock(g_world_mutex);
  if (!g_world && !g_env_checked) {
    g_env_checked = true;
    if (const char* path = std::getenv("PELM_AX_FIXTURE"); path && *path) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream buffer;
      buffer << in.rdbuf();
      auto world = build_world(buffer.str());
      if (world) {
        g_world = *world;
      } else {
        std::fprintf(stderr, "accessibility fixture %s not loaded: %s\n", path,
                     world.error().c_str());
        g_world = empty_world();
      }
    }
  }
  return g_world;
}

// The fixture in force, the empty desktop when there is none.
std::shared_ptr<World> current_world() {
  if (auto world = loaded_world()) return world;
  pelm_base::MutexLock lock(g_world_mutex);
  if (!g_world) g_world = empty_world();
  return g_world;
}

const ElementObject* as_element(TypeRef ref) {
  if (!ref || ref->type != kElementType || static_cast<const ElementBase*>(ref)->live)
    return nullptr;
  return static_cast<const ElementObject*>(ref);
}

AxError apply_fault(const Fault& fault, std::string_view what) {
  switch (fault.kind) {
    case Fault::Kind::Throw:
      throw PlatformException("raised by " + std::string(what));
    case Fault::Kind::Foreign:
      throw std::runtime_error("foreign failure in " + std::string(what));
    case Fault::Kind::Code:
      break;
  }
  return fault.code;
}
// --- fixture values to objects and back -----------------------------------

TypeRef element_for(const std::shared_ptr<World>& world, std::string_view id) {
  auto it = world->by_id.find(std::string(id));
  if (it == world->by_id.end()) return nullptr;
  return new ElementObject(world, it->second, it->second->pid);
}

TypeRef to_object(const json::Value& v, const std::shared_ptr<World>& world) {
  switch (v.kind()) {
    case json::Kind::null:
      return nullptr;
    case json::Kind::boolean:
      return *v.if_bool() ? &g_true : &g_false;
    case json::Kind::u64: {
      std::uint64_t u = *v.if_u64();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return new NumberObject(static_cast<double>(u));
      return new NumberObject(static_cast<std::int64_t>(u));
    }
    case json::Kind::i64:
      return new NumberObject(*v.if_i64());
    case json::Kind::double_:
      return new NumberObject(*v.if_double());
    case json::Kind::string:
      return new StringObject(std::string(v.as_string()));
    case json::Kind::array: {
      auto* array = new ArrayObject;
      for (const json::Value& item : *v.if_array()) {
        TypeRef object = to_object(item, world);
        if (object) array->items.push_back(object);
      }
      return array;
    }
    case json::Kind::object:
      break;
  }
  const json::Object& o = *v.if_object();
  auto numbers = [](const json::Value* a, std::size_t n) {
    std::vector<double> out(n, 0);
    if (a && a->if_array()) {
      for (std::size_t i = 0; i < n && i < a->if_array()->size(); ++i)
        out[i] = (*a->if_array())[i].as_double();
    }
    return out;
  };
  if (o.size() == 1) {
    const std::string_view key = o[0].key;
    const json::Value& inner = o[0].value;
    if (key == "point") {
      auto n = numbers(&inner, 2);
      auto* value = new ValueObject(kValuePoint);
      value->point = {n[0], n[1]};
      return value;
    }
    if (key == "size") {
      auto n = numbers(&inner, 2);
      auto* value = new ValueObject(kValueSize);
      value->size = {n[0], n[1]};
      return value;
    }
    if (key == "rect") {
      auto n = numbers(&inner, 4);
      auto* value = new ValueObject(kValueRect);
      value->rect = {{n[0], n[1]}, {n[2], n[3]}};
      return value;
    }
    if (key == "range") {
      auto n = numbers(&inner, 2);
      auto* value = new ValueObject(kValueRange);
      value->range = {static_cast<Index>(n[0]), static_cast<Index>(n[1])};
      return value;
    }
    if (key == "error_value") {
      auto* value = new ValueObject(kValueError);
      value->error = static_cast<AxError>(inner.as_double());
      return value;
    }
    if (key == "element") return element_for(world, inner.as_string());
    if (key == "elements" && inner.if_array()) {
      auto* array = new ArrayObject;
      for (const json::Value& id : *inner.if_array()) {
        if (id.is_null()) continue;
        if (TypeRef e = element_for(world, id.as_string())) array->items.push_back(e);
      }
      return array;
    }
  }
  auto* dictionary = new DictionaryObject;
  for (const json::Member& m : o) {
    TypeRef value = to_object(m.value, world);
    if (!value) continue;
    dictionary->entries.emplace_back(new StringObject(std::string(m.key)), value);
  }
  return dictionary;
}

json::Value to_json(TypeRef ref) {
  if (!ref) return nullptr;
  switch (ref->type) {
    case kStringType:
      return json::Value(static_cast<const StringObject*>(ref)->text);
    case kBooleanType:
      return static_cast<const BooleanObject*>(ref)->value;
    case kNumberType: {
      const auto& v = static_cast<const NumberObject*>(ref)->value;
      if (const auto* i = std::get_if<std::int64_t>(&v)) return json::Value(*i);
      return json::Value(std::get<double>(v));
    }
    case kValueType: {
      const auto* v = static_cast<const ValueObject*>(ref);
      switch (v->kind) {
        case kValuePoint:
          return json::Object{{"point", json::Array{v->point.x, v->point.y}}};
        case kValueSize:
          return json::Object{{"size", json::Array{v->size.width, v->size.height}}};
        case kValueRange:
          return json::Object{{"range", json::Array{v->range.location, v->range.length}}};
        case kValueRect:
          return json::Object{{"rect", json::Array{v->rect.origin.x, v->rect.origin.y,
                                                   v->rect.size.width, v->rect.size.height}}};
        default:
          return json::Object{{"error_value", v->error}};
      }
    }
    case kElementType: {
      const auto* e = static_cast<const ElementObject*>(ref);
      return json::Object{{"element", e->node ? e->node->id : std::string()}};
    }
    case kArrayType: {
      json::Array out;
      for (TypeRef item : static_cast<const ArrayObject*>(ref)->items) out.push_back(to_json(item));
      return out;
    }
    default:
      return nullptr;
  }
}

// --- fixture reading ---------------------------------------------------------

std::optional<Fault> read_fault(const json::Value& v) {
  if (v.as_string() == "throw") return Fault{Fault::Kind::Throw, 0};
  if (v.as_string() == "throw_foreign") return Fault{Fault::Kind::Foreign, 0};
  if (v.is_number()) return Fault{Fault::Kind::Code, static_cast<AxError>(v.as_double())};
  return std::nullopt;
}

std::vector<Effect> read_effects(const json::Value* v) {
  std::vector<Effect> out;
  if (!v || !v->if_array()) return out;
  for (const json::Value& e : *v->if_array()) {
    const json::Object* o = e.if_object();
    if (!o) continue;
    Effect effect;
    if (const json::Value* t = o->find("target")) effect.target = std::string(t->as_string());
    if (const json::Value* a = o->find("attrs"); a && a->if_object()) {
      for (const json::Member& m : *a->if_object())
        effect.attrs.emplace_back(std::string(m.key), m.value);
    }
    if (const json::Value* d = o->find("destroy"); d && d->if_bool())
      effect.destroy = *d->if_bool();
    out.push_back(std::move(effect));
  }
  return out;
}

std::expected<void, std::string> read_node(World& world, const json::Value& v, Node* parent,
                                           Pid pid, bool application, Node* into = nullptr) {
  const json::Object* o = v.if_object();
  if (!o) return std::unexpected(std::string("an element must be an object"));
  Node* node = into;
  if (!node) {
    world.nodes.push_back(std::make_unique<Node>());
    node = world.nodes.back().get();
  }
  node->parent = parent;
  node->pid = pid;
  node->is_application = application;
  if (const json::Value* id = o->find("id")) {
    node->id = std::string(id->as_string());
  } else if (into) {
    node->id = "system_wide";
  } else {
    node->id = "#" + std::to_string(world.nodes.size());
  }
  if (!world.by_id.emplace(node->id, node).second)
    return std::unexpected("repeated element id " + node->id);
  if (const json::Value* a = o->find("attrs"); a && a->if_object()) {
    for (const json::Member& m : *a->if_object()) node->attrs[std::string(m.key)] = {m.value};
  }
  if (const json::Value* s = o->find("sequences"); s && s->if_object()) {
    for (const json::Member& m : *s->if_object()) {
      std::vector<json::Value> values;
      if (m.value.if_array()) values.assign(m.value.if_array()->begin(), m.value.if_array()->end());
      node->attrs[std::string(m.key)] = std::move(values);
    }
  }
  if (const json::Value* e = o->find("errors"); e && e->if_object()) {
    for (const json::Member& m : *e->if_object()) {
      auto fault = read_fault(m.value);
      if (!fault) return std::unexpected("bad error for " + std::string(m.key));
      if (m.key == "@actions") {
        node->actions_fault = fault;
      } else if (m.key == "@batch") {
        node->batch_fault = fault;
      } else {
        node->errors[std::string(m.key)] = *fault;
      }
    }
  }
  if (const json::Value* s = o->find("settable"); s && s->if_object()) {
    for (const json::Member& m : *s->if_object()) {
      if (const bool* b = m.value.if_bool()) {
        node->settable[std::string(m.key)] = *b;
      } else if (auto fault = read_fault(m.value)) {
        node->settable[std::string(m.key)] = *fault;
      }
    }
  }
  if (const json::Value* s = o->find("set_errors"); s && s->if_object()) {
    for (const json::Member& m : *s->if_object()) {
      if (auto fault = read_fault(m.value)) node->set_errors[std::string(m.key)] = *fault;
    }
  }
  if (const json::Value* s = o->find("set_effects"); s && s->if_object()) {
    for (const json::Member& m : *s->if_object())
      node->set_effects[std::string(m.key)] = read_effects(&m.value);
  }
  if (const json::Value* a = o->find("actions"); a && a->if_array()) {
    for (const json::Value& item : *a->if_array()) {
      ActionSpec action;
      if (item.is_string()) {
        action.name = std::string(item.as_string());
      } else if (const json::Object* ao = item.if_object()) {
        if (const json::Value* n = ao->find("name")) action.name = std::string(n->as_string());
        if (const json::Value* f = ao->find("error")) action.fault = read_fault(*f);
        action.effects = read_effects(ao->find("effects"));
      }
      node->actions.push_back(std::move(action));
    }
  }
  if (const json::Value* n = o->find("notification_errors"); n && n->if_object()) {
    for (const json::Member& m : *n->if_object()) {
      if (auto fault = read_fault(m.value)) node->notification_errors[std::string(m.key)] = *fault;
    }
  }
  if (const json::Value* b = o->find("busy_registrations"); b && b->is_number())
    node->busy_registrations = static_cast<int>(b->as_double());
  if (const json::Value* w = o->find("window_id"); w && w->is_number())
    node->window_id = static_cast<WindowId>(w->as_double());
  if (const json::Value* d = o->find("destroyed"); d && d->if_bool())
    node->destroyed = *d->if_bool();
  if (const json::Value* c = o->find("children"); c && c->if_array()) {
    node->has_children = true;
    for (const json::Value& child : *c->if_array()) {
      auto read = read_node(world, child, node, pid, false);
      if (!read) return read;
    }
  }
  return {};
}

// Nodes are created in document order, so each parent's children are linked
// in their written order once all nodes exist.
void link_children(World& world) {
  for (auto& node : world.nodes) {
    if (node->parent) node->parent->children.push_back(node.get());
  }
}

std::expected<std::shared_ptr<World>, std::string> build_world(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("fixture is not JSON: " + parsed.error().to_string());
  const json::Object* o = parsed->if_object();
  if (!o) return std::unexpected(std::string("fixture must be an object"));
  auto world = empty_world();
  if (const json::Value* t = o->find("trusted"); t && t->if_bool()) world->trusted = *t->if_bool();
  if (const json::Value* b = o->find("batch"); b && b->if_bool()) world->batch = *b->if_bool();
  if (const json::Value* w = o->find("window_list")) {
    if (w->is_null()) {
      world->window_list.reset();
    } else {
      world->window_list = *w;
    }
  }
  if (const json::Value* f = o->find("focused_application"); f && f->is_number())
    world->focused_application = static_cast<Pid>(f->as_double());
  if (const json::Value* n = o->find("null_applications"); n && n->if_array()) {
    for (const json::Value& p : *n->if_array())
      world->null_applications.insert(static_cast<Pid>(p.as_double()));
  }
  if (const json::Value* u = o->find("unreachable"); u && u->if_object()) {
    for (const json::Member& m : *u->if_object()) {
      if (auto fault = read_fault(m.value))
        world->unreachable[static_cast<Pid>(std::atoi(std::string(m.key).c_str()))] = *fault;
    }
  }
  if (const json::Value* s = o->find("system_wide"); s && s->if_object()) {
    auto read = read_node(*world, *s, nullptr, 0, false, world->system_wide.get());
    if (!read) return std::unexpected(read.error());
  } else {
    world->by_id.emplace("system_wide", world->system_wide.get());
  }
  if (const json::Value* apps = o->find("apps"); apps && apps->if_array()) {
    for (const json::Value& app : *apps->if_array()) {
      const json::Object* ao = app.if_object();
      const json::Value* pid = ao ? ao->find("pid") : nullptr;
      if (!pid || !pid->is_number()) return std::unexpected(std::string("an app needs a pid"));
      const Pid p = static_cast<Pid>(pid->as_double());
      const std::size_t first = world->nodes.size();
      auto read = read_node(*world, app, nullptr, p, true);
      if (!read) return std::unexpected(read.error());
      // The application is the first node of its subtree.
      world->apps[p] = world->nodes[first].get();
    }
  }
  link_children(*world);
  return world;
}

// --- attribute answers -------------------------------------------------------

// Derived attributes: children, parent, an application's windows, the
// system-wide element's focused application.
std::optional<TypeRef> derived(const ElementObject& e, std::string_view name) {
  Node& node = *e.node;
  const auto& world = e.world;
  if (name == "AXChildren" && node.has_children) {
    auto* array = new ArrayObject;
    for (Node* child : node.children)
      array->items.push_back(new ElementObject(world, child, child->pid));
    return array;
  }
  if (name == "AXParent" && node.parent) {
    return new ElementObject(world, node.parent, node.parent->pid);
  }
  if (name == "AXWindows" && node.is_application) {
    auto* array = new ArrayObject;
    for (Node* child : node.children) {
      std::lock_guard lock(child->mutex);
      auto it = child->attrs.find("AXRole");
      if (it != child->attrs.end() && !it->second.empty() &&
          it->second.front().as_string() == "AXWindow")
        array->items.push_back(new ElementObject(world, child, child->pid));
    }
    return array;
  }
  if (name == "AXFocusedApplication" && &node == world->system_wide.get()) {
    if (!world->focused_application) return std::nullopt;
    auto it = world->apps.find(*world->focused_application);
    if (it == world->apps.end()) return std::nullopt;
    return new ElementObject(world, it->second, it->first);
  }
  return std::nullopt;
}

// Answers one attribute; `lock` already holds the node's mutex. Returns the
// code and, on success, the value (null allowed).
AxError read_locked(const ElementObject& e, std::string_view name, TypeRef* out) {
  Node& node = *e.node;
  if (auto it = node.errors.find(name); it != node.errors.end())
    return apply_fault(it->second, name);
  if (auto it = node.attrs.find(name); it != node.attrs.end()) {
    if (it->second.empty()) return kNoValue;
    std::size_t& pos = node.read_position[std::string(name)];
    const json::Value& v = it->second[std::min(pos, it->second.size() - 1)];
    if (pos + 1 < it->second.size()) ++pos;
    *out = to_object(v, e.world);
    return kSuccess;
  }
  return kAttributeUnsupported;
}

AxError check_element(const ElementObject* e) {
  if (!e) return kIllegalArgument;
  if (!e->node) {
    auto it = e->world->unreachable.find(e->pid);
    if (it != e->world->unreachable.end())
      return apply_fault(it->second, "unreachable application");
    return kInvalidElement;
  }
  return kSuccess;
}

void log_change(World& world, const Node& node, std::string kind, std::string name,
                json::Value value) {
  std::lock_guard lock(world.log_mutex);
  world.changes.push_back({node.id, std::move(kind), std::move(name), std::move(value)});
}

void apply_effects(World& world, Node& self, const std::vector<Effect>& effects) {
  for (const Effect& effect : effects) {
    Node* target = &self;
    if (!effect.target.empty()) {
      auto it = world.by_id.find(effect.target);
      if (it == world.by_id.end()) continue;
      target = it->second;
    }
    std::lock_guard lock(target->mutex);
    for (const auto& [name, value] : effect.attrs) {
      target->attrs[name] = {value};
      target->read_position.erase(name);
    }
    if (effect.destroy) target->destroyed = true;
  }
}

struct Registration {
  std::shared_ptr<World> world;
  Node* node;
  std::string notification;
  void* context;
};

struct ObserverObject;
pelm_base::Mutex g_observers_mutex;
std::vector<ObserverObject*> g_observers PELM_GUARDED_BY(g_observers_mutex);

struct ObserverObject : ObserverBase {
  ObserverObject(Pid p, ObserverCallback cb) : ObserverBase(false, cb), pid(p) {}
  ~ObserverObject() override {
    pelm_base::MutexLock lock(g_observers_mutex);
    std::erase(g_observers, this);
  }
  Pid pid;
  mutable std::mutex mutex;
  std::vector<Registration> registrations;
};

}  // namespace

namespace fixture {

bool active() { return loaded_world() != nullptr; }

bool same_element(TypeRef a, TypeRef b) {
  const auto* x = static_cast<const ElementObject*>(a);
  const auto* y = static_cast<const ElementObject*>(b);
  return x->node ? x->node == y->node : (!y->node && x->pid == y->pid);
}

std::size_t element_hash(TypeRef a) {
  const auto* x = static_cast<const ElementObject*>(a);
  return x->node ? std::hash<const void*>()(x->node) : std::hash<Pid>()(x->pid);
}

// --- elements --------------------------------------------------------------------

AxError copy_attribute_value(ElementRef element, StringRef attribute, TypeRef* value) {
  maybe_throw("copy_attribute_value");
  const ElementObject* e = as_element(element);
  const StringObject* name = as_string(attribute);
  if (!value || !name) return kIllegalArgument;
  *value = nullptr;
  if (AxError code = check_element(e); code != kSuccess) return code;
  Node& node = *e->node;
  std::unique_lock lock(node.mutex);
  ++node.reads[name->text];
  ++node.total_reads;
  if (node.destroyed) return kInvalidElement;
  if (node.errors.contains(name->text) || node.attrs.contains(name->text))
    return read_locked(*e, name->text, value);
  lock.unlock();
  if (auto d = derived(*e, name->text)) {
    *value = *d;
    return *d ? kSuccess : kNoValue;
  }
  return name->text == "AXFocusedApplication" ? kNoValue : kAttributeUnsupported;
}

AxError copy_multiple_attribute_values(ElementRef element, ArrayRef attributes,
                                       std::uint32_t /*options*/, ArrayRef* values) {
  maybe_throw("copy_multiple_attribute_values");
  const ElementObject* e = as_element(element);
  if (!values || !attributes || attributes->type != kArrayType) return kIllegalArgument;
  *values = nullptr;
  if (AxError code = check_element(e); code != kSuccess) return code;
  Node& node = *e->node;
  std::unique_lock lock(node.mutex);
  ++node.batches;
  if (node.destroyed) return kInvalidElement;
  if (!e->world->batch) return kNotImplemented;
  if (node.batch_fault) return apply_fault(*node.batch_fault, "batched read");
  auto* out = new ArrayObject;
  for (TypeRef item : static_cast<const ArrayObject*>(attributes)->items) {
    const StringObject* name = as_string(item);
    TypeRef value = nullptr;
    AxError code = kIllegalArgument;
    if (name) {
      if (node.errors.contains(name->text) || node.attrs.contains(name->text)) {
        try {
          code = read_locked(*e, name->text, &value);
        } catch (const PlatformException&) {
          code = kCannotComplete;
        }
      } else {
        lock.unlock();
        auto d = derived(*e, name->text);
        lock.lock();
        code = d ? (*d ? kSuccess : kNoValue) : kAttributeUnsupported;
        if (d) value = *d;
      }
    }
    if (code == kSuccess && value) {
      out->items.push_back(value);
    } else {
      out->items.push_back(create_value(kValueError, code == kSuccess ? &kNoValue : &code));
    }
  }
  *values = out;
  return kSuccess;
}

AxError copy_action_names(ElementRef element, ArrayRef* names) {
  maybe_throw("copy_action_names");
  const ElementObject* e = as_element(element);
  if (!names) return kIllegalArgument;
  *names = nullptr;
  if (AxError code = check_element(e); code != kSuccess) return code;
  Node& node = *e->node;
  std::lock_guard lock(node.mutex);
  if (node.destroyed) return kInvalidElement;
  if (node.actions_fault) return apply_fault(*node.actions_fault, "action names");
  auto* array = new ArrayObject;
  for (const ActionSpec& action : node.actions) array->items.push_back(create_string(action.name));
  *names = array;
  return kSuccess;
}

AxError perform_action(ElementRef element, StringRef action) {
  maybe_throw("perform_action");
  const ElementObject* e = as_element(element);
  const StringObject* name = as_string(action);
  if (!name) return kIllegalArgument;
  if (AxError code = check_element(e); code != kSuccess) return code;
  Node& node = *e->node;
  std::vector<Effect> effects;
  {
    std::lock_guard lock(node.mutex);
    if (node.destroyed) return kInvalidElement;
    auto it = std::find_if(node.actions.begin(), node.actions.end(),
                           [&](const ActionSpec& a) { return a.name == name->text; });
    if (it == node.actions.end()) return kActionUnsupported;
    if (it->fault) return apply_fault(*it->fault, name->text);
    effects = it->effects;
  }
  log_change(*e->world, node, "action", name->text, nullptr);
  apply_effects(*e->world, node, effects);
  return kSuccess;
}

AxError set_attribute_value(ElementRef element, StringRef attribute, TypeRef value) {
  maybe_throw("set_attribute_value");
  const ElementObject* e = as_element(element);
  const StringObject* name = as_string(attribute);
  if (!name || !value) return kIllegalArgument;
  if (AxError code = check_element(e); code != kSuccess) return code;
  Node& node = *e->node;
  std::vector<Effect> effects;
  json::Value stored = to_json(value);
  {
    std::lock_guard lock(node.mutex);
    if (node.destroyed) return kInvalidElement;
    if (auto it = node.set_errors.find(name->text); it != node.set_errors.end())
      return apply_fault(it->second, name->text);
    auto it = node.settable.find(name->text);
    if (it == node.settable.end() || !std::holds_alternative<bool>(it->second) ||
        !std::get<bool>(it->second))
      return kAttributeUnsupported;
    node.attrs[name->text] = {stored};
    node.read_position.erase(name->text);
    if (auto fx = node.set_effects.find(name->text); fx != node.set_effects.end())
      effects = fx->second;
  }
  log_change(*e->world, node, "set", name->text, std::move(stored));
  apply_effects(*e->world, node, effects);
  return kSuccess;
}

AxError is_attribute_settable(ElementRef element, StringRef attribute, std::uint8_t* settable) {
  maybe_throw("is_attribute_settable");
  const ElementObject* e = as_element(element);
  const StringObject* name = as_string(attribute);
  if (!name || !settable) return kIllegalArgument;
  if (AxError code = check_element(e); code != kSuccess) return code;
  Node& node = *e->node;
  std::lock_guard lock(node.mutex);
  if (node.destroyed) return kInvalidElement;
  auto it = node.settable.find(name->text);
  if (it == node.settable.end()) {
    if (!node.attrs.contains(name->text)) return kAttributeUnsupported;
    *settable = 0;
    return kSuccess;
  }
  if (const Fault* fault = std::get_if<Fault>(&it->second)) return apply_fault(*fault, name->text);
  *settable = std::get<bool>(it->second) ? 1 : 0;
  return kSuccess;
}

ElementRef create_application(Pid pid) {
  maybe_throw("create_application");
  auto world = current_world();
  if (world->null_applications.contains(pid)) return nullptr;
  auto it = world->apps.find(pid);
  return new ElementObject(world, it == world->apps.end() ? nullptr : it->second, pid);
}

ElementRef create_system_wide() {
  maybe_throw("create_system_wide");
  auto world = current_world();
  return new ElementObject(world, world->system_wide.get(), 0);
}

AxError get_pid(ElementRef element, Pid* pid) {
  maybe_throw("get_pid");
  const ElementObject* e = as_element(element);
  if (!e || !pid) return kIllegalArgument;
  if (e->node && e->node->destroyed) return kInvalidElement;
  if (e->node == e->world->system_wide.get()) return kIllegalArgument;
  *pid = e->pid;
  return kSuccess;
}

AxError set_messaging_timeout(ElementRef element, float seconds) {
  maybe_throw("set_messaging_timeout");
  const ElementObject* e = as_element(element);
  if (!e || seconds < 0) return kIllegalArgument;
  if (e->node) log_change(*e->world, *e->node, "timeout", "AXMessagingTimeout", double(seconds));
  return kSuccess;
}

AxError get_window(ElementRef element, WindowId* window) {
  maybe_throw("get_window");
  const ElementObject* e = as_element(element);
  if (!window) return kIllegalArgument;
  if (AxError code = check_element(e); code != kSuccess) return code;
  if (!e->node->window_id) return kAttributeUnsupported;
  *window = *e->node->window_id;
  return kSuccess;
}

bool is_process_trusted() {
  maybe_throw("is_process_trusted");
  return current_world()->trusted;
}

ArrayRef window_list_copy(std::uint32_t /*options*/, WindowId /*relative_to*/) {
  maybe_throw("window_list_copy");
  auto world = current_world();
  if (!world->window_list) return nullptr;
  TypeRef list = to_object(*world->window_list, world);
  if (list && list->type != kArrayType) {
    release_ref(list);
    return nullptr;
  }
  return list;
}

// --- observers and run loops ----------------------------------------------------

AxError observer_create(Pid pid, ObserverCallback callback, ObserverRef* observer) {
  maybe_throw("observer_create");
  if (!observer || !callback) return kIllegalArgument;
  *observer = nullptr;
  auto world = current_world();
  if (auto it = world->unreachable.find(pid); it != world->unreachable.end())
    return apply_fault(it->second, "observer_create");
  if (!world->apps.contains(pid)) return kInvalidElement;
  auto* created = new ObserverObject(pid, callback);
  {
    pelm_base::MutexLock lock(g_observers_mutex);
    g_observers.push_back(created);
  }
  *observer = created;
  return kSuccess;
}

AxError observer_add_notification(ObserverRef observer, ElementRef element, StringRef notification,
                                  void* context) {
  maybe_throw("observer_add_notification");
  if (!observer || observer->type != kObserverType ||
      static_cast<const ObserverBase*>(observer)->live)
    return kIllegalArgument;
  const ElementObject* e = as_element(element);
  const StringObject* name = as_string(notification);
  if (!name) return kIllegalArgument;
  if (AxError code = check_element(e); code != kSuccess) return code;
  {
    std::lock_guard node_lock(e->node->mutex);
    if (e->node->destroyed) return kInvalidElement;
    if (e->node->busy_registrations > 0) {
      --e->node->busy_registrations;
      return kCannotComplete;
    }
    if (auto it = e->node->notification_errors.find(name->text);
        it != e->node->notification_errors.end())
      return apply_fault(it->second, name->text);
  }
  const auto* o = static_cast<const ObserverObject*>(observer);
  std::lock_guard lock(o->mutex);
  const_cast<ObserverObject*>(o)->registrations.push_back({e->world, e->node, name->text, context});
  return kSuccess;
}

AxError observer_remove_notification(ObserverRef observer, ElementRef element,
                                     StringRef notification) {
  maybe_throw("observer_remove_notification");
  if (!observer || observer->type != kObserverType ||
      static_cast<const ObserverBase*>(observer)->live)
    return kIllegalArgument;
  const ElementObject* e = as_element(element);
  const StringObject* name = as_string(notification);
  if (!name || !e) return kIllegalArgument;
  auto* o = const_cast<ObserverObject*>(static_cast<const ObserverObject*>(observer));
  std::lock_guard lock(o->mutex);
  auto before = o->registrations.size();
  std::erase_if(o->registrations, [&](const Registration& r) {
    return r.node == e->node && r.notification == name->text;
  });
  return before == o->registrations.size() ? kNoValue : kSuccess;
}

}  // namespace fixture

namespace {

// The fixture as the accessibility system's seam sees it.
class FixtureAnswers final : public FixtureBackend {
 public:
  bool active() override { return fixture::active(); }
  bool same_element(TypeRef a, TypeRef b) override { return fixture::same_element(a, b); }
  std::size_t element_hash(TypeRef a) override { return fixture::element_hash(a); }
  AxError copy_attribute_value(ElementRef element, StringRef attribute, TypeRef* value) override {
    return fixture::copy_attribute_value(element, attribute, value);
  }
  AxError copy_multiple_attribute_values(ElementRef element, ArrayRef attributes,
                                         std::uint32_t options, ArrayRef* values) override {
    return fixture::copy_multiple_attribute_values(element, attributes, options, values);
  }
  AxError copy_action_names(ElementRef element, ArrayRef* names) override {
    return fixture::copy_action_names(element, names);
  }
  AxError perform_action(ElementRef element, StringRef action) override {
    return fixture::perform_action(element, action);
  }
  AxError set_attribute_value(ElementRef element, StringRef attribute, TypeRef value) override {
    return fixture::set_attribute_value(element, attribute, value);
  }
  AxError is_attribute_settable(ElementRef element, StringRef attribute,
                                std::uint8_t* settable) override {
    return fixture::is_attribute_settable(element, attribute, settable);
  }
  ElementRef create_application(Pid pid) override { return fixture::create_application(pid); }
  ElementRef create_system_wide() override { return fixture::create_system_wide(); }
  AxError get_pid(ElementRef element, Pid* pid) override { return fixture::get_pid(element, pid); }
  AxError set_messaging_timeout(ElementRef element, float seconds) override {
    return fixture::set_messaging_timeout(element, seconds);
  }
  AxError get_window(ElementRef element, WindowId* window) override {
    return fixture::get_window(element, window);
  }
  bool is_process_trusted() override { return fixture::is_process_trusted(); }
  ArrayRef window_list_copy(std::uint32_t options, WindowId relative_to) override {
    return fixture::window_list_copy(options, relative_to);
  }
  AxError observer_create(Pid pid, ObserverCallback callback, ObserverRef* observer) override {
    return fixture::observer_create(pid, callback, observer);
  }
  AxError observer_add_notification(ObserverRef observer, ElementRef element,
                                    StringRef notification, void* context) override {
    return fixture::observer_add_notification(observer, element, notification, context);
  }
  AxError observer_remove_notification(ObserverRef observer, ElementRef element,
                                       StringRef notification) override {
    return fixture::observer_remove_notification(observer, element, notification);
  }
};

// Linked into a program, the fixture installs itself before main: the
// accessibility system then asks it first (PELM_AX_FIXTURE is read at the
// first call).
[[maybe_unused]] const bool g_installed = [] {
  static FixtureAnswers answers;
  install_fixture_backend(&answers);
  return true;
}();

}  // namespace

void post_notification(std::string_view node_id, std::string_view notification) {
  auto world = current_world();
  auto it = world->by_id.find(std::string(node_id));
  if (it == world->by_id.end()) return;
  Node* node = it->second;
  pelm_base::MutexLock lock(g_observers_mutex);
  for (ObserverObject* o : g_observers) {
    if (o->pid != node->pid) continue;
    std::lock_guard olock(o->mutex);
    for (const Registration& r : o->registrations) {
      if (r.notification != notification) continue;
      // Registered on the node itself, or on its application.
      if (r.node != node && !(r.node && r.node->is_application && r.node->pid == node->pid))
        continue;
      retain_ref(o);
      ObserverCallback callback = o->callback;
      void* context = r.context;
      std::shared_ptr<World> w = r.world;
      std::string name(notification);
      const bool queued = post_to_loop(*o, [o, callback, context, w, node, name] {
        TypeRef element = new ElementObject(w, node, node->pid);
        TypeRef text = create_string(name);
        callback(o, element, text, context);
        release_ref(text);
        release_ref(element);
        release_ref(o);
      });
      if (!queued) release_ref(o);
    }
  }
}

// --- fixture and observation ----------------------------------------------------

std::expected<void, std::string> load_fixture(std::string_view json_text) {
  auto world = build_world(json_text);
  if (!world) return std::unexpected(world.error());
  pelm_base::MutexLock lock(g_world_mutex);
  g_world = *world;
  g_env_checked = true;
  return {};
}

std::expected<void, std::string> load_fixture_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open fixture " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return load_fixture(buffer.str());
}

void clear_fixture() {
  pelm_base::MutexLock lock(g_world_mutex);
  g_world = empty_world();
  g_env_checked = true;
}

std::int64_t live_objects() { return g_live.load(); }

namespace {
Node* find_node(std::string_view id) {
  auto world = current_world();
  auto it = world->by_id.find(std::string(id));
  return it == world->by_id.end() ? nullptr : it->second;
}
}  // namespace

std::uint64_t attribute_reads(std::string_view node_id, std::string_view attribute) {
  Node* node = find_node(node_id);
  if (!node) return 0;
  std::lock_guard lock(node->mutex);
  if (attribute.empty()) return node->total_reads;
  auto it = node->reads.find(attribute);
  return it == node->reads.end() ? 0 : it->second;
}

std::uint64_t batch_reads(std::string_view node_id) {
  Node* node = find_node(node_id);
  if (!node) return 0;
  std::lock_guard lock(node->mutex);
  return node->batches;
}

std::vector<Change> changes() {
  auto world = current_world();
  std::lock_guard lock(world->log_mutex);
  return world->changes;
}

ElementRef copy_element(std::string_view node_id) {
  auto world = current_world();
  auto it = world->by_id.find(std::string(node_id));
  if (it == world->by_id.end()) return nullptr;
  return new ElementObject(world, it->second, it->second->pid);
}

void destroy_node(std::string_view node_id) {
  if (Node* node = find_node(node_id)) {
    std::lock_guard lock(node->mutex);
    node->destroyed = true;
  }
}

void set_node_attribute(std::string_view node_id, std::string_view attribute, json::Value value) {
  if (Node* node = find_node(node_id)) {
    std::lock_guard lock(node->mutex);
    node->attrs[std::string(attribute)] = {std::move(value)};
    node->read_position.erase(std::string(attribute));
  }
}

}  // namespace linux_host::accessibility

#endif  // PELM_TEST_HOOKS
