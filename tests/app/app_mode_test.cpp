/*
 * Checks that only the exact argument "--kiosk" selects kiosk mode, in any position, and checks
 * the display names of both modes.
 */
#include "app/app_mode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool kiosk(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers point into args, which outlives the call.
  for (auto& a : args) argv.push_back(a.data());
  return app::kiosk_requested(argv);
}

TEST(ProgramEntry, KioskOnlyForTheExactOption) {
  struct Case {
    std::vector<std::string> args;
    bool kiosk;
  } cases[] = {
      {{"/usr/bin/orvanteel", "--kiosk"}, true},
      {{"/usr/bin/orvanteel", "--verbose", "--kiosk", "x"}, true},
      {{"--kiosk"}, true},  // the program path counts as an argument too
      {{"/usr/bin/orvanteel"}, false},
      {{"/usr/bin/orvanteel", "--KIOSK"}, false},
      {{"/usr/bin/orvanteel", "--Kiosk"}, false},
      {{"/usr/bin/orvanteel", "kiosk"}, false},
      {{"/usr/bin/orvanteel", "-kiosk"}, false},
      {{"/usr/bin/orvanteel", "--kiosk=true"}, false},
      {{"/usr/bin/orvanteel", " --kiosk"}, false},
      {{"/usr/bin/orvanteel", "--kiosk "}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kiosk(c.args), c.kiosk) << testing::PrintToString(c.args);
  }
}

TEST(ProgramEntry, ModeNames) {
  EXPECT_EQ(app::mode_name(app::AppMode::Regular), "Regular");
  EXPECT_EQ(app::mode_name(app::AppMode::Kiosk), "Kiosk");
}

}  // namespace
