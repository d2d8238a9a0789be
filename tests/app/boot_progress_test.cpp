/*
 * Checks the boot-progress payloads and where each emitted stage goes. A stage is stored when the
 * app manages BootProgressState, sent as a "qv:boot-progress" event to a sink or, without one, to
 * the page host's main window, and logged. The fixture emits into a recording sink and reads the
 * captured log.
 */
#include "app/boot_progress.h"

#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "shell/fake_windows.h"
#include "shell/page_host.h"
#include "shell/runtime.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

using app::BootStage;

namespace {

class BootProgressTest : public ::testing::Test {
 protected:
  void emit(BootStage stage) { app::emit_boot_progress(app, sink, stage); }

  // The messages logged since the last call, without their time stamps.
  std::vector<std::string> logged() {
    std::istringstream in(log.take());
    std::vector<std::string> lines;
    // The first 22 characters of each line are taken as the time stamp.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(22));
    return lines;
  }

  testing_support::LogCapture log;
  shell::App app;
  testing_support::RecordingSink sink;
};

}  // namespace

TEST(BootProgressStages, PayloadsKeepTheirKeyOrder) {
  const char* expected[] = {
      R"({"phase":"connecting","label":"Connecting to Orvanteel","percent":10})",
      R"({"phase":"loading_playlist","label":"Loading playlist","percent":30})",
      R"({"phase":"caching_media","label":"Caching media","percent":55})",
      R"({"phase":"preparing_slides","label":"Preparing slides","percent":80})",
      R"({"phase":"ready","label":"Starting playback","percent":100})",
  };
  // The stages are cast from 0 to 4, so the expected lines follow the enumerator order. dump
  // compares exact text, so the key order phase, label, percent is part of the check.
  for (int stage = 0; stage < 5; ++stage)
    EXPECT_EQ(app::to_json(app::boot_progress(static_cast<BootStage>(stage))).dump(), expected[stage]);
}

TEST_F(BootProgressTest, StoresSendsAndLogsEveryStage) {
  app.manage_once<app::BootProgressState>();
  // Before any emit, no stage is stored.
  EXPECT_EQ(app::last_boot_progress(app), nullptr);

  emit(BootStage::preparing_slides);
  emit(BootStage::ready);
  emit(BootStage::ready);
  emit(BootStage::loading_playlist);  // stages may fall back

  // A repeated stage is still sent each time.
  EXPECT_EQ(sink.events(), (std::vector<std::string>{
                                R"(qv:boot-progress {"phase":"preparing_slides","label":"Preparing slides","percent":80})",
                                R"(qv:boot-progress {"phase":"ready","label":"Starting playback","percent":100})",
                                R"(qv:boot-progress {"phase":"ready","label":"Starting playback","percent":100})",
                                R"(qv:boot-progress {"phase":"loading_playlist","label":"Loading playlist","percent":30})",
                            }));
  // Only the repeat is logged at DEBUG. A stage that differs from the last one, even an earlier
  // stage, is logged at INFO.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "[INFO][vorlinax_app_lib::boot_progress] boot progress: Preparing slides (80%)",
                          "[INFO][vorlinax_app_lib::boot_progress] boot progress: Starting playback (100%)",
                          "[DEBUG][vorlinax_app_lib::boot_progress] boot progress: Starting playback (100%)",
                          "[INFO][vorlinax_app_lib::boot_progress] boot progress: Loading playlist (30%)",
                      }));
  // The stored payload is the last stage emitted, not the furthest one reached.
  EXPECT_EQ(app::last_boot_progress(app).dump(),
            R"({"phase":"loading_playlist","label":"Loading playlist","percent":30})");
}

TEST_F(BootProgressTest, WithoutTheStateEveryStageCountsAsChanged) {
  emit(BootStage::ready);
  emit(BootStage::ready);
  EXPECT_EQ(sink.events().size(), 2u);
  // Without the state, no previous stage is known, so the repeat is logged at INFO like the first.
  EXPECT_EQ(logged(), (std::vector<std::string>(
                          2, "[INFO][vorlinax_app_lib::boot_progress] boot progress: Starting playback (100%)")));
  EXPECT_EQ(app::last_boot_progress(app), nullptr);
}

TEST_F(BootProgressTest, ReachesThePlayerPageThroughTheAppsPageHost) {
  shell::Runtime runtime{1, 1};  // outlives the App, whose page host holds a strand on it
  shell::App bare;
  bare.manage_once<app::BootProgressState>();
  app::emit_boot_progress(bare, BootStage::caching_media);  // no page host yet: stored, not sent
  EXPECT_EQ(app::last_boot_progress(bare)["phase"], "caching_media");

  auto windows = std::make_shared<shell::FakeWindowManager>();
  shell::WindowSettings main;
  main.label = "main";
  main.url = "app://localhost/index.html";
  ASSERT_TRUE(windows->create(main));
  // A PageHost over the fake window manager now gives emit_boot_progress somewhere to send.
  bare.manage_once<shell::PageHost>(windows, runtime);
  app::emit_boot_progress(bare, BootStage::connecting);
  auto evals = windows->fake("main")->state().evals;
  // Exactly one eval: the stage stored before the host existed is not sent when the host arrives.
  ASSERT_EQ(evals.size(), 1u);
  // The script passes the event name and the payload as separate arguments.
  EXPECT_NE(evals[0].find(R"("qv:boot-progress",{"phase":"connecting","label":"Connecting to Orvanteel","percent":10})"),
            std::string::npos)
      << evals[0];
}
