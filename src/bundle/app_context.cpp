#include "bundle/app_context.h"

#include "util/identity.h"

namespace bundle {

AppContext app_context() {
  AppContext context;
  context.identity = {std::string(util::kProductName), std::string(util::kVersion), std::string(util::kIdentifier)};
  return context;
}

}  // namespace bundle
