// voxtrel-phone on the lab's phone hosts against a desktop-role receiver on the lab's desk
// host, built from the real runtimes in this process: discovery by UDP broadcast over the
// lab bridge, pairing, and the audio stream counted frame by frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lab_netns.hpp"
#include "voxt_commands_testing/desk.hpp"

namespace voxt::phone::testing {
namespace {

using namespace std::chrono_literals;
using commands::testing::Desk;
using protocol::SessionState;

namespace fs = std::filesystem;

class VoxtrelPhoneLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = lab::Lab::start();
    ASSERT_TRUE(started) << started.error();
    lab_ = new lab::Lab(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete lab_;  // tears the lab down
    lab_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(lab_, nullptr);
    std::string pattern = (fs::temp_directory_path() / "voxtrel-phone-lab-XXXXXX").string();
    data_dir_ = ::mkdtemp(pattern.data());
    const auto desk_ns = lab_->desk().netns;
    desk_ = lab::run_in_netns(desk_ns, [] {
      return Desk::start(Desk::Options{"246810", "lab-desk-1", "Lab Desk"});
    });
    ASSERT_NE(desk_, nullptr);
    // The sync thread must live in the desk's namespace too: discovery looks up routes there.
    lab::run_in_netns(desk_ns, [this] { desk_->run_in_background(); });
  }
  void TearDown() override {
    desk_.reset();
    fs::remove_all(data_dir_);
  }

  // Runs voxtrel-phone on `host` with `arguments` (already quoted for the shell).
  // VOXT_SHOW_PHONE_OUTPUT=1 prints what the phone printed, as a person would see it.
  lab::CommandResult phone(std::string_view host, const std::string& arguments) {
    auto result = lab_->exec(host, lab::shell_quote(VOXTREL_PHONE_PATH) + " --data-dir " +
                                       lab::shell_quote((data_dir_ / std::string(host)).string()) +
                                       " " + arguments + " </dev/null");
    if (std::getenv("VOXT_SHOW_PHONE_OUTPUT") != nullptr) {
      std::printf("---- voxtrel-phone on %s: %s\n%s----\n", std::string(host).c_str(),
                  arguments.c_str(), result.output.c_str());
    }
    return result;
  }

  static lab::Lab* lab_;
  fs::path data_dir_;
  std::unique_ptr<Desk> desk_;
};

lab::Lab* VoxtrelPhoneLab::lab_ = nullptr;

TEST_F(VoxtrelPhoneLab, PairsByCodeAndStreamsEveryFrameThroughJitterAndStalls) {
  const auto result = phone("ph1",
                            "stream --code 246810 --source tone --duration 3 --jitter-ms 20 "
                            "--stall-every-ms 1000 --stall-ms 150 --progress 0.5");
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(
      result.output.find("found desktop `Lab Desk` (Linux) id lab-desk-1@10.77.0.10 at 10.77.0.10"),
      std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("session pairing -> connected"), std::string::npos);
  EXPECT_NE(result.output.find("300 frames captured, 300 sent (sequence 1..300)"),
            std::string::npos)
      << result.output;
  const auto tally = desk_->tally();
  EXPECT_EQ(tally.frames, 300U);
  EXPECT_EQ(tally.connections, 1U);
  EXPECT_EQ(tally.gaps, 0U);
  EXPECT_EQ(tally.first_sequence, 1U);
  EXPECT_EQ(tally.last_sequence, 300U);
  EXPECT_NEAR(tally.peak, 0.251F, 0.01F);
  const auto desk = desk_->snapshot();
  EXPECT_EQ(desk.session.state, SessionState::Disconnected);
  ASSERT_TRUE(desk.session.selected_device_id);
  EXPECT_TRUE(desk.session.selected_device_id->ends_with("@10.77.0.21"))
      << *desk.session.selected_device_id;
}

TEST_F(VoxtrelPhoneLab, ListsTheDesktopThenConnectsAutomaticallyFromAnotherPhone) {
  const auto listed = phone("ph2", "list --wait 1.5");
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("1 desktop(s):"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("`Lab Desk` (Linux) id lab-desk-1@10.77.0.10 at 10.77.0.10 (control "
                               "38218, audio 38219, video 38220)"),
            std::string::npos)
      << listed.output;

  const auto streamed =
      phone("ph2", "stream --auto --source clicks --click-period-ms 200 --duration 1");
  ASSERT_EQ(streamed.status, 0) << streamed.output;
  const auto tally = desk_->tally();
  EXPECT_EQ(tally.frames, 100U);
  EXPECT_EQ(tally.gaps, 0U);
  EXPECT_EQ(desk_->snapshot().session.state, SessionState::Disconnected);
}

TEST_F(VoxtrelPhoneLab, QrCodeOfTheDesktopAndASecondPhoneRefused) {
  const std::string qr =
      "'voxtrel://connect?ip=10.77.0.10&controlPort=38218&audioPort=38219&code=246810'";
  // The first phone streams for a while; the second one tries meanwhile and is turned away.
  std::thread first([&] {
    const auto result = phone("ph1", "stream --qr " + qr + " --source tone --duration 2");
    EXPECT_EQ(result.status, 0) << result.output;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (desk_->tally().frames < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto second = phone("ph2", "stream --qr " + qr + " --source tone --duration 1");
  first.join();
  EXPECT_EQ(second.status, 3) << second.output;
  const auto tally = desk_->tally();
  EXPECT_EQ(tally.frames, 200U);
  EXPECT_EQ(tally.connections, 1U);
  EXPECT_EQ(tally.gaps, 0U);
}

}  // namespace
}  // namespace voxt::phone::testing
