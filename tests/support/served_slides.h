#pragma once
// The local server's assembled service on a free loopback port (or the one given), over a
// temporary slides folder (with a sibling folder outside it, for traversal tests). Stops its
// runtime first when it ends.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/local_server.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace testing_support {

class ServedSlides {
 public:
  ServedSlides() : ServedSlides([](server::LocalServerState& s) { return server::make_local_service(s); }) {}

  template <class MakeService>
  explicit ServedSlides(MakeService make, std::uint16_t on_port = 0, server::ConnectionLimits limits = {}) {
    std::filesystem::create_directories(slides());
    auto acceptor = run_task(*runtime, server::bind_listener({.port = on_port}));
    if (!acceptor) throw std::runtime_error("bind: " + acceptor.error());
    port = acceptor->local_endpoint().port();
    runtime->spawn("test server", server::serve(std::move(*acceptor), make(state), admission, limits));
  }

  ~ServedSlides() { runtime->stop(); }

  std::filesystem::path slides() const { return dir_.path() / "slides"; }
  std::filesystem::path outside() const { return dir_.path(); }

  // Writes a file under the slides folder, creating its folders.
  void put(const std::string& relative, const std::string& bytes) const {
    const auto path = slides() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

 private:
  TempDir dir_;

 public:
  std::shared_ptr<shell::Runtime> runtime = std::make_shared<shell::Runtime>();
  shell::App app{runtime};
  server::LocalServerState state{app, dir_.path() / "slides"};
  // What the server lets in; tests read the body bytes it holds.
  std::shared_ptr<server::Admission> admission = server::local_admission();
  std::uint16_t port = 0;
};

}  // namespace testing_support
