#pragma once
// A hot-key source without a keyboard: the test presses and releases the keys.

#include <set>
#include <string>
#include <vector>

#include "app/shortcuts.h"
#include "shell/hotkeys.h"

namespace testing_support {

class FakeHotkeys final : public shell::HotkeySource {
 public:
  explicit FakeHotkeys(shell::HotkeyHandler handler) : handler_(std::move(handler)) {}

  std::expected<void, std::string> register_all(const std::vector<shell::Shortcut>& shortcuts) override {
    registered = shortcuts;
    for (const auto& s : shortcuts)
      if (refused.count(shell::shortcut_text(s))) return std::unexpected("XGrabKey refused: " + shell::shortcut_text(s));
    return {};
  }

  void press(const shell::Shortcut& s) { handler_(s, shell::KeyState::Pressed); }
  void release(const shell::Shortcut& s) { handler_(s, shell::KeyState::Released); }

  std::vector<shell::Shortcut> registered;
  std::set<std::string> refused;  // shortcut texts the "system" refuses

 private:
  shell::HotkeyHandler handler_;
};

// The factory for ShortcutState; *out receives the source it makes.
inline app::HotkeyFactory fake_hotkeys_factory(FakeHotkeys** out) {
  return [out](shell::HotkeyHandler handler) -> std::expected<std::unique_ptr<shell::HotkeySource>, std::string> {
    auto fake = std::make_unique<FakeHotkeys>(std::move(handler));
    *out = fake.get();
    return fake;
  };
}

}  // namespace testing_support
