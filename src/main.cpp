#include "app/lib.h"

int main(int argc, char** argv) {
  app::run(app::kiosk_requested({argv, static_cast<std::size_t>(argc)}));
}
