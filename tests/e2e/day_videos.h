#pragma once
// Video pages for the days: a page shows its colour only while its video really plays (its time
// moves on), and a colour of its own ("still") while the video has not started, stalls, froze or
// failed, so a look at the screen tells a playing video from a frozen or missing one.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/screen_probe.h"

namespace screen_watch {

// A template page with a text field (its form strip) and a video field, the video in a band at
// the top over the colour.
std::string video_page(testing_support::Rgb playing, testing_support::Rgb still);
// A module page that plays url (through the player's proxy) the same way.
std::string proxied_video_page(std::string_view url, testing_support::Rgb playing, testing_support::Rgb still);
// A WebM of noise at a picture a second, light to decode: about 0.75 bytes a pixel a frame
// (9 MiB for 60 frames of 640x360). Empty with an error text on stderr when it could not be made.
std::string day_video(const std::filesystem::path& dir, int frames, int width = 640, int height = 360);

}  // namespace screen_watch
