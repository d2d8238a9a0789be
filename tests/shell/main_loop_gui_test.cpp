// Why the main loop ended, which decides what a release on trial does next: a loop that ends
// with nobody asking is the program's failure; a person's quit and a SIGTERM or SIGHUP are not.

#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/main_thread.h"

namespace {

// One process has one main loop, and an asked end stays asked: the cases run in this order.
TEST(MainLoop, ItsEndSaysWhoAskedForIt) {
  ASSERT_TRUE(shell::main_loop_init());

  // A quit that bypasses main_loop_quit, as a library or a stray call would do it.
  g_idle_add(
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  shell::main_loop_run();
  EXPECT_EQ(shell::main_loop_end(), shell::LoopEnd::Unasked);

  ASSERT_TRUE(shell::post_to_main([] { shell::main_loop_quit(3); }));
  EXPECT_EQ(shell::main_loop_run(), 3);
  EXPECT_EQ(shell::main_loop_end(), shell::LoopEnd::Asked);

  // SIGHUP (the session that started the player went) stops it as SIGTERM does, and says which.
  std::string told;
  shell::quit_on_sigterm([&told](std::string_view signal) { told = signal; });
  ASSERT_TRUE(shell::post_to_main([] { std::raise(SIGHUP); }));
  EXPECT_EQ(shell::main_loop_run(), 0);
  EXPECT_EQ(told, "SIGHUP");
  EXPECT_EQ(shell::main_loop_end(), shell::LoopEnd::Signal);
}

}  // namespace
