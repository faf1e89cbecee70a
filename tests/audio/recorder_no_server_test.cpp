// The recorder when no sound server answers: PortAudio initialises with no
// devices, so nothing can be opened. Its own test binary, because PortAudio's
// device list is fixed when the process first initialises it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/recorder.h"
#include "log_capture.h"
#include "support/temp_home.h"

namespace tesk::audio {
namespace {

class DeadServerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const auto socket = testing::make_temp_dir("tesk-no-pulse") / "dead.sock";
        setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    }
};
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new DeadServerEnvironment);

TEST(RecorderNoServerTest, StartRaisesAndLeavesTheRecorderClosed) {
    testing::LogCapture log;
    Recorder recorder;
    EXPECT_TRUE(Recorder::list_input_devices().empty());
    EXPECT_THROW(recorder.start(), AudioDeviceError);
    EXPECT_EQ(recorder.state(), RecorderState::Closed);
    EXPECT_TRUE(log.contains("[tesk.recorder] Failed to open recording stream: ")) << log.text();
}

TEST(RecorderNoServerTest, MonitorFailureIsQuietAndAStartStillRaises) {
    Recorder recorder;
    recorder.start_monitor();
    EXPECT_EQ(recorder.state(), RecorderState::Paused);
    recorder.resume_monitor();
    EXPECT_EQ(recorder.state(), RecorderState::Paused);
    EXPECT_THROW(recorder.start(), AudioDeviceError);
    EXPECT_EQ(recorder.state(), RecorderState::Closed);
}

}  // namespace
}  // namespace tesk::audio
