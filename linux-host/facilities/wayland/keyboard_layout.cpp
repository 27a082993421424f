#include "linux-host/facilities/wayland/keyboard_layout.hpp"

#include <xkbcommon/xkbcommon.h>

#include <bit>
#include <cstdlib>

namespace linux_host::wayland {

namespace {

// XKB numbers keys as evdev code + 8.
constexpr std::uint32_t kEvdevOffset = 8;

xkb_keysym_t keysym_for(char32_t c) {
  switch (c) {
    case U'\t':
      return XKB_KEY_Tab;
    case U'\n':
    case U'\r':
      return XKB_KEY_Return;
    case U'\b':
      return XKB_KEY_BackSpace;
    case 0x1B:
      return XKB_KEY_Escape;
    case 0x7F:
      return XKB_KEY_Delete;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x80 && c < 0xA0)) return XKB_KEY_NoSymbol;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return XKB_KEY_NoSymbol;
  return xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
}

}  // namespace

struct KeyboardLayout::Xkb {
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  ~Xkb() {
    if (state != nullptr) xkb_state_unref(state);
    if (keymap != nullptr) xkb_keymap_unref(keymap);
    if (context != nullptr) xkb_context_unref(context);
  }
};

KeyboardLayout::~KeyboardLayout() = default;

std::unique_ptr<KeyboardLayout> KeyboardLayout::made(std::unique_ptr<Xkb> xkb) {
  if (xkb->keymap == nullptr) return nullptr;
  xkb->state = xkb_state_new(xkb->keymap);
  char* text = xkb_keymap_get_as_string(xkb->keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (xkb->state == nullptr || text == nullptr) {
    std::free(text);
    return nullptr;
  }
  std::unique_ptr<KeyboardLayout> layout(new KeyboardLayout());
  layout->text_ = text;
  std::free(text);
  // Which key makes each modifier on its own: a fresh state with only that
  // key down shows it.
  const xkb_keycode_t min = xkb_keymap_min_keycode(xkb->keymap);
  const xkb_keycode_t max = xkb_keymap_max_keycode(xkb->keymap);
  for (xkb_keycode_t code = min; code <= max && code >= kEvdevOffset; ++code) {
    xkb_state* probe = xkb_state_new(xkb->keymap);
    if (probe == nullptr) break;
    xkb_state_update_key(probe, code, XKB_KEY_DOWN);
    const auto mods =
        static_cast<std::uint32_t>(xkb_state_serialize_mods(probe, XKB_STATE_MODS_DEPRESSED));
    // A lock (Caps Lock, Num Lock) would stay on after its key went up.
    const bool locks = xkb_state_serialize_mods(probe, XKB_STATE_MODS_LOCKED) != 0 ||
                       xkb_state_serialize_mods(probe, XKB_STATE_MODS_LATCHED) != 0;
    xkb_state_unref(probe);
    if (locks || std::popcount(mods) != 1) continue;
    bool known = false;
    for (const auto& [bit, key] : layout->modifier_keys_) known = known || bit == mods;
    if (!known) layout->modifier_keys_.emplace_back(mods, code - kEvdevOffset);
  }
  layout->xkb_ = std::move(xkb);
  return layout;
}

std::unique_ptr<KeyboardLayout> KeyboardLayout::from_keymap(std::string_view keymap_text) {
  auto xkb = std::make_unique<Xkb>();
  xkb->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (xkb->context == nullptr) return nullptr;
  // The compositor's keymap may end in its terminating NUL.
  while (!keymap_text.empty() && keymap_text.back() == '\0') keymap_text.remove_suffix(1);
  xkb->keymap = xkb_keymap_new_from_buffer(xkb->context, keymap_text.data(), keymap_text.size(),
                                           XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  return made(std::move(xkb));
}

std::unique_ptr<KeyboardLayout> KeyboardLayout::from_defaults() {
  auto xkb = std::make_unique<Xkb>();
  xkb->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (xkb->context == nullptr) return nullptr;
  xkb->keymap = xkb_keymap_new_from_names(xkb->context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  return made(std::move(xkb));
}

std::optional<KeyboardLayout::Stroke> KeyboardLayout::stroke_for(char32_t c) const {
  const xkb_keysym_t sym = keysym_for(c);
  if (sym == XKB_KEY_NoSymbol) return std::nullopt;
  xkb_keymap* keymap = xkb_->keymap;
  std::optional<Stroke> best;
  int best_bits = 99;
  const xkb_keycode_t min = xkb_keymap_min_keycode(keymap);
  const xkb_keycode_t max = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t code = min; code <= max && code >= kEvdevOffset; ++code) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
      if (n != 1 || syms[0] != sym) continue;
      xkb_mod_mask_t masks[8];
      const std::size_t count = xkb_keymap_key_get_mods_for_level(keymap, code, 0, level, masks, 8);
      for (std::size_t i = 0; i < count; ++i) {
        // Only masks the layout's own modifier keys can make (never Lock).
        Stroke stroke{code - kEvdevOffset, masks[i], {}};
        std::uint32_t left = masks[i];
        for (const auto& [bit, key] : modifier_keys_) {
          if ((left & bit) == 0) continue;
          stroke.modifier_keys.push_back(key);
          left &= ~bit;
        }
        const int bits = std::popcount(masks[i]);
        if (left != 0 || bits >= best_bits) continue;
        best_bits = bits;
        best = std::move(stroke);
      }
    }
    if (best_bits == 0) break;
  }
  return best;
}

std::optional<char32_t> KeyboardLayout::untypable(std::u32string_view text) const {
  for (char32_t c : text) {
    if (!stroke_for(c)) return c;
  }
  return std::nullopt;
}

KeyboardLayout::Modifiers KeyboardLayout::update(std::uint32_t evdev, bool down) {
  xkb_state_update_key(xkb_->state, evdev + kEvdevOffset, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  return modifiers();
}

KeyboardLayout::Modifiers KeyboardLayout::modifiers() const {
  xkb_state* s = xkb_->state;
  return Modifiers{
      static_cast<std::uint32_t>(xkb_state_serialize_mods(s, XKB_STATE_MODS_DEPRESSED)),
      static_cast<std::uint32_t>(xkb_state_serialize_mods(s, XKB_STATE_MODS_LATCHED)),
      static_cast<std::uint32_t>(xkb_state_serialize_mods(s, XKB_STATE_MODS_LOCKED)),
      static_cast<std::uint32_t>(xkb_state_serialize_layout(s, XKB_STATE_LAYOUT_EFFECTIVE))};
}

}  // namespace linux_host::wayland
