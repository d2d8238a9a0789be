#pragma once
// The application context compiled into the program and handed to the shell at start.

#include <string>

namespace bundle {

struct Identity {
  std::string product_name;  // "Orvanteel"
  std::string version;       // "1.78.8"
  std::string identifier;    // "io.orvanteel.player"
};

struct AppContext {
  Identity identity;
};

AppContext app_context();

}  // namespace bundle
