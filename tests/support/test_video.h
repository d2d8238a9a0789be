#pragma once
// Test videos made at run time with the GStreamer library that the web engine plays them with.
// It is loaded by name, so no development files are needed; a missing element or library
// leaves no file and an error text.

#include <dlfcn.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace testing_support {

// A WebM of VP8 noise: frames pictures of width x height, fps a second. Noise takes every bit
// the encoder may spend, so the size follows the number of pixels (about 0.8 bytes each).
inline std::expected<std::uintmax_t, std::string> make_webm(const std::filesystem::path& out, int frames, int width,
                                                            int height, int fps) {
  void* lib = ::dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!lib) return std::unexpected(std::string("no libgstreamer-1.0: ") + ::dlerror());
  using Init = void (*)(int*, char***);
  using ParseLaunch = void* (*)(const char*, void**);
  using SetState = int (*)(void*, int);
  using GetBus = void* (*)(void*);
  using Pop = void* (*)(void*, std::uint64_t, int);
  using Unref = void (*)(void*);
  auto init = reinterpret_cast<Init>(::dlsym(lib, "gst_init"));
  auto parse_launch = reinterpret_cast<ParseLaunch>(::dlsym(lib, "gst_parse_launch"));
  auto set_state = reinterpret_cast<SetState>(::dlsym(lib, "gst_element_set_state"));
  auto get_bus = reinterpret_cast<GetBus>(::dlsym(lib, "gst_element_get_bus"));
  auto pop = reinterpret_cast<Pop>(::dlsym(lib, "gst_bus_timed_pop_filtered"));
  auto object_unref = reinterpret_cast<Unref>(::dlsym(lib, "gst_object_unref"));
  auto mini_unref = reinterpret_cast<Unref>(::dlsym(lib, "gst_mini_object_unref"));
  if (!init || !parse_launch || !set_state || !get_bus || !pop || !object_unref || !mini_unref)
    return std::unexpected(std::string("libgstreamer-1.0 lacks a function"));
  init(nullptr, nullptr);
  std::filesystem::remove(out);
  const std::string description = fmt::format(
      "videotestsrc pattern=snow num-buffers={} ! video/x-raw,width={},height={},framerate={}/1 ! "
      "vp8enc deadline=1 cpu-used=16 end-usage=cbr target-bitrate=100000000 ! webmmux ! filesink location=\"{}\"",
      frames, width, height, fps, out.string());
  void* error = nullptr;
  void* pipeline = parse_launch(description.c_str(), &error);
  if (!pipeline || error) return std::unexpected("gst_parse_launch failed: " + description);
  constexpr int kNull = 1, kPlaying = 4, kEos = 1 << 0, kError = 1 << 1;
  set_state(pipeline, kPlaying);
  void* bus = get_bus(pipeline);
  void* message = pop(bus, std::uint64_t{120} * 1'000'000'000, kEos | kError);
  if (message) mini_unref(message);
  set_state(pipeline, kNull);
  object_unref(bus);
  object_unref(pipeline);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(out, ec);
  if (ec || size == 0) return std::unexpected("no video written by: " + description);
  return size;
}

}  // namespace testing_support
