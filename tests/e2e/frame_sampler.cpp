/*
 * Reads a few one-pixel-high strips of the X screen on a background thread, each strip at a
 * fraction of the screen's height, and keeps `points` evenly spaced pixels from each as one
 * timestamped FrameSample. The server is grabbed while all of a sample's strips are read. Samples
 * queue in pending_ under mutex_, capped by dropping the oldest, until take() swaps them out.
 * count_ and began_ feed rate_hz(). The destructor sets stop_ and joins, so it waits for the
 * current sample and its sleep.
 */
#include "frame_sampler.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <utility>

namespace screen_watch {

// thread_ is declared last in the class, so stop_, count_, began_, mutex_ and pending_ are all
// constructed before the thread starts using them.
FrameSampler::FrameSampler(std::vector<double> heights, int points, std::chrono::milliseconds period)
    : thread_([this, heights = std::move(heights), points, period] { run(heights, points, period); }) {}

FrameSampler::~FrameSampler() {
  stop_ = true;
  // stop_ is read only at the top of the loop, so this can block for up to one period after the
  // current sample.
  thread_.join();
}

std::vector<FrameSample> FrameSampler::take() {
  const std::lock_guard lock(mutex_);
  // pending_ is left empty, so each sample is handed out by exactly one take().
  return std::exchange(pending_, {});
}

double FrameSampler::rate_hz() const {
  const double s = std::chrono::duration<double>(FrameClock::now() - began_).count();
  // If the display never opened, count_ stays 0 and the rate is 0.
  return s > 0 ? static_cast<double>(count_) / s : 0;
}

void FrameSampler::run(std::vector<double> heights, int points, std::chrono::milliseconds period) {
  // A connection of its own: the watcher's GDK one belongs to the test's thread.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  const Window root = DefaultRootWindow(display);
  const int w = DisplayWidth(display, DefaultScreen(display)), h = DisplayHeight(display, DefaultScreen(display));
  // For a 1920-wide screen, x0 = 192 and span = 1536.
  const int x0 = w / 10, span = w * 8 / 10;
  // Unread for a long while (a test that does not judge frames): the oldest go.
  constexpr std::size_t kPendingAtMost = 2000;
  for (auto next = FrameClock::now(); !stop_; next += period) {
    FrameSample s;
    XGrabServer(display);
    s.at = FrameClock::now();
    for (double f : heights) {
      XImage* image = XGetImage(display, root, x0, static_cast<int>(f * h), static_cast<unsigned>(span), 1, AllPlanes,
                                ZPixmap);
      Row row;
      // A failed read still pushes an empty row, so rows keep the same index as heights.
      if (image) {
        auto channel = [](unsigned long pixel, unsigned long mask) {
          // With red_mask 0xff0000 and pixel 0x123456, the shift is 16 and the channel is 0x12.
          return mask ? static_cast<int>(((pixel & mask) >> std::countr_zero(mask)) & 0xff) : 0;
        };
        for (int i = 0; i < points; ++i) {
          // Each point is the centre of one of `points` equal cells: with points 4 and span 1536,
          // x = 192, 576, 960 and 1344 within the strip.
          const unsigned long p = XGetPixel(image, (2 * i + 1) * span / (2 * points), 0);
          row.push_back({channel(p, image->red_mask), channel(p, image->green_mask), channel(p, image->blue_mask)});
        }
        XDestroyImage(image);
      }
      s.rows.push_back(std::move(row));
    }
    XUngrabServer(display);
    XFlush(display);
    {
      const std::lock_guard lock(mutex_);
      pending_.push_back(std::move(s));
      if (pending_.size() > kPendingAtMost) pending_.erase(pending_.begin());
    }
    ++count_;
    // Late (a busy machine): the next sample at once, no burst to catch up.
    const auto now = FrameClock::now();
    // With period 100 ms, next t0 and now t0+350 ms, next becomes t0+250, so the sleep returns at
    // once and the following sample comes at t0+450.
    if (next + period < now) next = now - period;
    std::this_thread::sleep_until(next + period);
  }
  XCloseDisplay(display);
}

}  // namespace screen_watch
