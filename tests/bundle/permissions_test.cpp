/*
 * Checks the page permission set in two ways. The first test asks whether a given window label may
 * use a given command key. It shows that only the label "main", matched exactly, gets any keys,
 * and that keys match with no leeway in prefix, case or trailing space. The second test checks
 * that there are 100 keys, each of the form "plugin:<family>|<command>", spread over twelve
 * families.
 */
#include <set>

#include <gtest/gtest.h>

#include "bundle/permissions.h"

TEST(PagePermissions, AFunctionOfWindowAndKey) {
  const shell::PermissionSet set = bundle::page_permissions();
  struct Case {
    const char* window;
    const char* key;
    bool allowed;
  } cases[] = {
      {"main", "plugin:event|listen", true},
      {"main", "plugin:event|unlisten", true},
      {"main", "plugin:window|is_fullscreen", true},
      {"main", "plugin:app|version", true},
      {"main", "plugin:updater|download_and_install", true},
      {"main", "plugin:autostart|is_enabled", true},
      {"main", "plugin:log|log", true},
      {"main", "plugin:window|set_fullscreen", false},
      {"main", "plugin:window|close", false},
      {"main", "plugin:webview|create_webview_window", false},
      {"main", "plugin:app|default_window_icon", false},
      {"main", "plugin:global-shortcut|register", false},
      {"main", "plugin:event|nothing", false},
      {"main", "plugin:core:event|listen", false},
      {"main", "plugin:event|listen ", false},
      {"main", "event|listen", false},
      {"main", "get_mode", false},  // own commands are outside the set
      {"Main", "plugin:event|listen", false},
      {"external", "plugin:event|listen", false},
      {"external", "plugin:window|is_fullscreen", false},
      {"render-5", "plugin:event|listen", false},
      {"", "plugin:event|listen", false},
  };
  // allows needs both parts to match; a miss on either the window label or the key gives false.
  for (const auto& c : cases) EXPECT_EQ(set.allows(c.window, c.key), c.allowed) << c.window << " " << c.key;
}

TEST(PagePermissions, HundredKeysInTwelveFamilies) {
  const auto keys = bundle::page_permissions().keys();
  EXPECT_EQ(keys.size(), 100u);
  std::set<std::string> families;
  for (const std::string& key : keys) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // Offset 7 skips "plugin:", and the family runs up to the bar, so "plugin:event|listen" gives
    // "event".
    families.insert(key.substr(7, bar - 7));
  }
  EXPECT_EQ(families, (std::set<std::string>{"app", "autostart", "event", "image", "log", "menu", "path", "resources",
                                             "tray", "updater", "webview", "window"}));
}
