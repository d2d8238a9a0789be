// The registry's panics name a value as the log has always named it.
#include <gtest/gtest.h>

#include "app/app_mode.h"
#include "app/config.h"
#include "app/hours.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "db/database.h"
#include "shell/app.h"

TEST(StateNames, RegisteredValuesGoByTheirLongStandingNames) {
  using shell::type_name;
  EXPECT_EQ(type_name<app::ActiveMonitor>(), "vorlinax_app_lib::monitors::ActiveMonitor");
  EXPECT_EQ(type_name<app::PlaylistCheckTimeout>(), "vorlinax_app_lib::PlaylistCheckTimeout");
  EXPECT_EQ(type_name<app::ModuleDuration>(), "vorlinax_app_lib::ModuleDuration");
  EXPECT_EQ(type_name<app::Config>(), "vorlinax_app_lib::config::Config");
  EXPECT_EQ(type_name<app::AppMode>(), "vorlinax_app_lib::AppMode");
  EXPECT_EQ(type_name<app::HoursRuntime>(), "HoursRuntime");
  EXPECT_EQ(type_name<db::Db>(), "vorlinax_app_lib::db::Db");
  EXPECT_EQ(type_name<cms::HttpClient>(), "vorlinax_app_lib::http::HttpClient");
  EXPECT_EQ(type_name<int>(), "int");  // no name of its own: the C++ one

}
