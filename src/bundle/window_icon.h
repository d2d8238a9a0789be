#pragma once
// The icon of every window the player opens: 32 x 32 pixels, 8-bit RGBA, stored raw in the
// program (nothing to decode at start), every pixel opaque.

#include "shell/window.h"

namespace bundle {

shell::WindowIcon default_window_icon();

}  // namespace bundle
