#pragma once
// Slide pages for the random days that misbehave only when and how their text says, so that a
// day can make one misbehave at some showings: each counts its own loads on the screen (not the
// player's off-screen render) in the page's local storage, under its text.

#include <string>

#include "support/screen_probe.h"

namespace day_pages {

// "alert every", "print every", "alert at 2": a second after it shows, calls alert() or print()
// at every showing or only at the numbered one.
std::string dialog_page(testing_support::Rgb c);
// "hang at 2 3": at the numbered showings, keeps the page's process busy from its load on for
// seconds_busy, so that nothing else on the player page runs.
std::string hanging_page(testing_support::Rgb c, int seconds_busy);
// "save <address> frame|follow|link": a moment after it loads, asks for a file to be saved: in a
// small frame of its own, by going to the address itself, or through a link with a download
// attribute. In every web view, the off-screen render's too.
std::string saving_page(testing_support::Rgb c);
// "pair <id> <host>": once it loads on the screen, asks the other such pages that run which
// slides they are, and tells the host (<host>/ping?me=<id>&with=<ids>): a page faded in over
// another finds it still running, one put in alone finds none.
std::string pair_page(testing_support::Rgb c);
// Outside pages for webview messages: one colour; the same, busy for seconds_busy a moment
// after it painted.
std::string outside_page(testing_support::Rgb c);
std::string outside_hanging_page(testing_support::Rgb c, int seconds_busy);

}  // namespace day_pages
