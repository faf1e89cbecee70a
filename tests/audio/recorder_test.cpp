// The recorder's logic against a scripted stream backend: the test thread
// plays PortAudio's audio thread by delivering blocks.
#include "audio/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/mic_mode.h"
#include "fakes/fake_stream_backend.h"
#include "log_capture.h"

namespace tesk::audio {
namespace {
using testing::eventually;
using testing::FakeStreamBackend;
using testing::LogCapture;

// Every sample is equal, so the block's RMS is simply the absolute value of `value`, and a test
// can state the expected meter reading without computing it.
std::vector<float> constant_block(float value, size_t frames = 160) {
    return std::vector<float>(frames, value);
}

// GoogleTest builds a new fixture for each test, so the open counts and probes of one test never
// carry over into another. Within a test, all recorders made from `fast_options()` share the one
// backend.
class RecorderTest : public ::testing::Test {
  protected:
    // Waits shortened so that the tests do not sleep; the recycle stays far away.
    RecorderOptions fast_options() {
        RecorderOptions options;
        options.callback_drain_s = 0.001;
        options.backend = backend;
        return options;
    }

    // Shared because the recorder's options hold a copy while the test keeps its own handle, both
    // to deliver blocks and to inspect streams after the recorder is gone.
    std::shared_ptr<FakeStreamBackend> backend = std::make_shared<FakeStreamBackend>();
};

TEST_F(RecorderTest, GainIsClampedToItsRange) {
    struct Case {
        double requested, expected;
    };
    // Covers both sides of the range 0 to 5: 7 and infinity come down to 5, -1 comes up to 0, and
    // the two bounds themselves pass through unchanged.
    for (const Case& c : {Case{7, 5.0}, Case{-1, 0.0}, Case{2.5, 2.5}, Case{0, 0.0}, Case{5.0, 5.0},
                          Case{INFINITY, 5.0}}) {
        Recorder recorder(fast_options());
        recorder.set_gain(c.requested);
        EXPECT_EQ(recorder.gain(), c.expected) << c.requested;
    }
    // NaN compares false with both bounds, so clamping has no sensible result for it. The call
    // must throw and leave the gain at its initial 1.0.
    Recorder recorder(fast_options());
    EXPECT_THROW(recorder.set_gain(NAN), std::invalid_argument);
    EXPECT_EQ(recorder.gain(), 1.0);
}

TEST_F(RecorderTest, GainScalesStoredSamplesAndRmsWithoutClipping) {
    struct Case {
        double gain;
        float input, stored;
        double rms;
    };
    // The products deliberately leave the -1 to 1 range: 0.8 at gain 2 is stored as 1.6, and -0.5
    // at gain 5 as -2.5. The meter sees the scaled samples too, but RMS drops the sign, so that
    // last case reads 2.5.
    for (const Case& c : {Case{2.0, 0.8f, 1.6f, 1.6}, Case{0.0, 0.8f, 0.0f, 0.0},
                          Case{1.0, -0.25f, -0.25f, 0.25}, Case{5.0, -0.5f, -2.5f, 2.5}}) {
        Recorder recorder(fast_options());
        recorder.set_gain(c.gain);
        recorder.start();
        // A false result means no running stream took the block, so the test stops here rather
        // than checking levels that were never fed.
        ASSERT_TRUE(backend->deliver(constant_block(c.input)));
        EXPECT_NEAR(recorder.get_latest_rms(), c.rms, 1e-6) << c.gain;
        const AudioBuffer audio = recorder.stop();
        ASSERT_EQ(audio.size(), 160u);
        for (float sample : audio) ASSERT_FLOAT_EQ(sample, c.stored) << c.gain;
    }
}

TEST_F(RecorderTest, StatusFlagsSetLastErrorAndTheBlockIsStillStored) {
    LogCapture log;
    Recorder recorder(fast_options());
    recorder.start();
    EXPECT_EQ(recorder.last_error(), std::nullopt);
    ASSERT_TRUE(backend->deliver(constant_block(0.1f), INPUT_OVERFLOW));
    // A clean block after the flagged one must not clear the error, since the caller may look at
    // it only at the end. Both blocks count towards the recording: 160 + 160 = 320 samples.
    ASSERT_TRUE(backend->deliver(constant_block(0.2f)));
    EXPECT_EQ(recorder.last_error(), "Audio device issue: input overflow");
    EXPECT_EQ(recorder.stop().size(), 320u);
    EXPECT_TRUE(log.contains("[tesk.recorder] Audio callback status: input overflow"))
        << log.text();

    // The next recording starts clean.
    recorder.start();
    EXPECT_EQ(recorder.last_error(), std::nullopt);
    recorder.stop();
}

// Names come out in a fixed order, whichever way the flags are combined, and bits without a name
// are kept as hexadecimal instead of being dropped.
TEST(StreamStatusTest, DescribesEveryFlag) {
    EXPECT_EQ(describe_status(INPUT_OVERFLOW), "input overflow");
    EXPECT_EQ(describe_status(INPUT_UNDERFLOW | INPUT_OVERFLOW), "input underflow, input overflow");
    EXPECT_EQ(describe_status(PRIMING_OUTPUT | 0x40), "priming output, flags 0x40");
}

// Stopping before the first block arrives is a valid, empty recording and not an error. The stream
// stays open for the meter, which is why a later block still moves the level and the open count
// remains 1.
TEST_F(RecorderTest, StopWithoutBlocksGivesZeroSamplesAndKeepsMetering) {
    Recorder recorder(fast_options());
    recorder.start();
    EXPECT_TRUE(recorder.stop().empty());
    EXPECT_EQ(recorder.state(), RecorderState::Monitoring);
    ASSERT_TRUE(backend->deliver(constant_block(0.5f)));
    EXPECT_NEAR(recorder.get_latest_rms(), 0.5, 1e-9);
    EXPECT_EQ(backend->opens(), 1u);
}

TEST_F(RecorderTest, BlocksAreConcatenatedInArrivalOrder) {
    Recorder recorder(fast_options());
    recorder.start();
    // The blocks differ in length (2, 1 and 3 frames), so a result that assumed equal blocks or
    // lost a boundary would not match.
    backend->deliver({0.1f, 0.2f});
    backend->deliver({0.3f});
    backend->deliver({0.4f, 0.5f, 0.6f});
    EXPECT_EQ(recorder.stop(), (AudioBuffer{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}));
}

// A reader that follows the recording gets each sample once, in order, from
// whatever it already holds (mid-block included), and nothing once stop() has
// taken the recording.
TEST_F(RecorderTest, AppendRecordedCatchesAReaderUpFromWhereverItIs) {
    Recorder recorder(fast_options());
    recorder.start();
    AudioBuffer followed;
    recorder.append_recorded(followed);
    EXPECT_TRUE(followed.empty());
    backend->deliver({0.1f, 0.2f});
    backend->deliver({0.3f});
    recorder.append_recorded(followed);
    EXPECT_EQ(followed, (AudioBuffer{0.1f, 0.2f, 0.3f}));
    backend->deliver({0.4f, 0.5f, 0.6f});
    backend->deliver({0.7f});
    // The reader's position is just the size of its buffer. Four samples cover the blocks of 2 and
    // 1 plus the first sample of the block of 3, so the copy has to begin one sample into that
    // block and add 0.5, 0.6 and 0.7.
    AudioBuffer mid_block{0.1f, 0.2f, 0.3f, 0.4f};
    recorder.append_recorded(mid_block);
    EXPECT_EQ(mid_block, (AudioBuffer{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}));
    recorder.append_recorded(followed);
    // The second call finds the reader already level with the recording and must add nothing.
    recorder.append_recorded(followed);
    EXPECT_EQ(followed, mid_block);
    EXPECT_EQ(recorder.stop(), followed);
    // stop() has handed the samples over, so a late reader keeps what it has: its buffer is
    // neither extended nor cleared.
    const AudioBuffer before = followed;
    recorder.append_recorded(followed);
    EXPECT_EQ(followed, before);
}

TEST_F(RecorderTest, PromotionStoresTheVeryNextBlockAndOpensNothing) {
    Recorder recorder(fast_options());
    recorder.start_monitor();
    ASSERT_EQ(recorder.state(), RecorderState::Monitoring);
    ASSERT_TRUE(backend->deliver(constant_block(0.3f)));  // metered, not stored
    EXPECT_NEAR(recorder.get_latest_rms(), 0.3, 1e-6);

    // Promotion turns the open monitor stream into the recording stream. The 0.3 block delivered
    // before it was only metered, so it must be missing from the result, while the first block
    // after it must be there in full.
    recorder.start();
    EXPECT_EQ(recorder.state(), RecorderState::Recording);
    ASSERT_TRUE(backend->deliver({0.7f, -0.7f}));
    EXPECT_EQ(recorder.stop(), (AudioBuffer{0.7f, -0.7f}));
    EXPECT_EQ(backend->opens(), 1u);
    EXPECT_FALSE(backend->latest()->stopped);

    // The stream stored nothing after stop and promotes again.
    backend->deliver(constant_block(0.9f));
    // The 0.9 block arrived between two recordings. It must not leak into this one, which holds
    // 0.25 alone.
    recorder.start();
    backend->deliver({0.25f});
    EXPECT_EQ(recorder.stop(), (AudioBuffer{0.25f}));
    EXPECT_EQ(backend->opens(), 1u);
}

TEST_F(RecorderTest, StartWithoutStreamOpensOneOnTheChosenDevice) {
    Recorder recorder(fast_options());
    recorder.set_device(3);
    recorder.start();
    EXPECT_EQ(recorder.state(), RecorderState::Recording);
    ASSERT_EQ(backend->opens(), 1u);
    EXPECT_EQ(backend->latest()->device, 3);
    EXPECT_TRUE(backend->latest()->started);

    // A new device applies to the next open only.
    recorder.set_device(std::nullopt);
    EXPECT_EQ(backend->opens(), 1u);
    // stop() leaves a stream metering, and a start() would promote that one. stop_monitor() closes
    // it, so the start() below has to open a stream and shows which device it uses.
    recorder.stop();
    recorder.stop_monitor();
    recorder.start();
    EXPECT_EQ(backend->latest()->device, std::nullopt);
}

// The settings page starts its level monitor when it shows and stops it when
// it goes, whatever the hotkey or the menu is doing meanwhile.
struct MonitorCallCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    // Run in order on the same recorder, so a case can be a sequence of calls as well as a single
    // one.
    std::vector<void (Recorder::*)()> calls;
};
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// `MonitorCallCase`. Without it, failures would print the raw bytes of the struct.
void PrintTo(const MonitorCallCase& value, std::ostream* out) { *out << value.name; }

// `RecorderTest` already derives from `::testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in a second `Test` base.
class MonitorCallsDuringRecordingTest : public RecorderTest,
                                        public ::testing::WithParamInterface<MonitorCallCase> {};

TEST_P(MonitorCallsDuringRecordingTest, LeaveTheRecordingRunning) {
    Recorder recorder(fast_options());
    recorder.start();
    ASSERT_TRUE(backend->deliver({0.1f}));
    for (auto call : GetParam().calls) (recorder.*call)();
    EXPECT_EQ(recorder.state(), RecorderState::Recording);
    ASSERT_TRUE(backend->deliver({0.2f})) << "the recording's stream was stopped";
    EXPECT_EQ(recorder.stop(), (AudioBuffer{0.1f, 0.2f}));
    EXPECT_EQ(backend->opens(), 1u);
    // As after any recording, the stream goes on metering.
    EXPECT_EQ(recorder.state(), RecorderState::Monitoring);
    ASSERT_TRUE(backend->deliver({0.5f}));
    EXPECT_NEAR(recorder.get_latest_rms(), 0.5, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Recorder, MonitorCallsDuringRecordingTest,
    ::testing::Values(MonitorCallCase{"stop_monitor", {&Recorder::stop_monitor}},
                      MonitorCallCase{"start_monitor", {&Recorder::start_monitor}},
                      MonitorCallCase{"settings_shown_and_left", {&Recorder::start_monitor, &Recorder::stop_monitor}}),
    [](const ::testing::TestParamInfo<MonitorCallCase>& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, StopMonitorAfterTheRecordingClosesTheStream) {
    Recorder recorder(fast_options());
    recorder.start();
    // Ignored while recording and not remembered for later: stop() still goes back to metering, so
    // it takes the second stop_monitor() to close the stream.
    recorder.stop_monitor();
    recorder.stop();
    recorder.stop_monitor();
    EXPECT_EQ(recorder.state(), RecorderState::Closed);
    EXPECT_TRUE(backend->latest()->closed);
}

TEST_F(RecorderTest, ChoosingAMicrophoneMovesTheRunningMonitorToIt) {
    Recorder recorder(fast_options());
    recorder.start_monitor();
    ASSERT_EQ(backend->latest()->device, std::nullopt);

    // With a monitor running, the new choice takes effect at once: the old stream is closed and a
    // second one opened on device 4. Choosing device 4 again below must not cost another open.
    recorder.set_device(4);
    EXPECT_EQ(recorder.state(), RecorderState::Monitoring);
    ASSERT_EQ(backend->opens(), 2u);
    EXPECT_TRUE(backend->probes().front()->closed);
    EXPECT_EQ(backend->latest()->device, 4);
    ASSERT_TRUE(backend->deliver(constant_block(0.4f)));
    EXPECT_NEAR(recorder.get_latest_rms(), 0.4, 1e-6);

    recorder.set_device(4);  // the same choice again
    EXPECT_EQ(backend->opens(), 2u);

    // A recording then promotes the stream of the new microphone.
    recorder.start();
    EXPECT_EQ(backend->opens(), 2u);
    ASSERT_TRUE(backend->deliver({0.3f}));
    EXPECT_EQ(recorder.stop(), (AudioBuffer{0.3f}));
}

TEST_F(RecorderTest, MicrophoneChosenWhilePausedOpensOnResume) {
    Recorder recorder(fast_options());
    recorder.start_monitor();
    recorder.pause_monitor();
    // While paused the choice is only stored. No stream opens until resume_monitor(), which then
    // uses device 2.
    recorder.set_device(2);
    EXPECT_EQ(recorder.state(), RecorderState::Paused);
    EXPECT_EQ(backend->opens(), 1u);
    recorder.resume_monitor();
    EXPECT_EQ(backend->latest()->device, 2);
}

TEST_F(RecorderTest, MicrophoneChosenDuringARecordingAppliesFromTheNextOne) {
    LogCapture log;
    Recorder recorder(fast_options());
    recorder.start_monitor();
    recorder.start();
    ASSERT_TRUE(backend->deliver({0.1f}));
    // The change is held back until stop(), so 0.1 and 0.2 both come from the stream that was open
    // when the recording began. Only then is that stream replaced by one on device 5.
    recorder.set_device(5);
    EXPECT_EQ(backend->opens(), 1u) << "the recording keeps its microphone";
    ASSERT_TRUE(backend->deliver({0.2f}));
    EXPECT_EQ(recorder.stop(), (AudioBuffer{0.1f, 0.2f}));

    // The monitor (and so the meter) moved to the new microphone at stop.
    EXPECT_EQ(recorder.state(), RecorderState::Monitoring);
    ASSERT_EQ(backend->opens(), 2u);
    EXPECT_TRUE(backend->probes().front()->closed);
    EXPECT_EQ(backend->latest()->device, 5);
    recorder.start();
    EXPECT_EQ(backend->opens(), 2u) << "the next recording is promoted on the new microphone";
    ASSERT_TRUE(backend->deliver({0.6f}));
    EXPECT_EQ(recorder.stop(), (AudioBuffer{0.6f}));
    // This message would mean that start() found a stream it could not promote and closed it,
    // instead of reusing the one moved at stop.
    EXPECT_FALSE(log.contains("start() called with existing stream")) << log.text();
}

TEST_F(RecorderTest, StartDuringRecordingClosesTheStreamFirst) {
    LogCapture log;
    Recorder recorder(fast_options());
    recorder.start();
    backend->deliver({0.5f});
    recorder.start();
    EXPECT_TRUE(log.contains("start() called with existing stream, closing first")) << log.text();
    ASSERT_EQ(backend->opens(), 2u);
    const auto first = backend->probes().front();
    EXPECT_TRUE(first->stopped && first->closed);
    // Goes to the second stream. The 0.5 delivered before the restart belongs to the abandoned
    // recording, so stop() returns 0.125 alone.
    backend->deliver({0.125f});
    EXPECT_EQ(recorder.stop(), (AudioBuffer{0.125f}));
}

TEST_F(RecorderTest, FailedStartRaisesAndLeavesTheRecorderClosed) {
    LogCapture log;
    Recorder recorder(fast_options());
    recorder.start_monitor();
    backend->set_fail_opens(true);
    // Pausing closes the working stream. Without this step start() would promote it, open nothing
    // and never meet the failure set up above.
    recorder.pause_monitor();
    ASSERT_EQ(recorder.state(), RecorderState::Paused);

    EXPECT_THROW(recorder.start(), AudioDeviceError);
    EXPECT_EQ(recorder.state(), RecorderState::Closed);
    EXPECT_TRUE(log.contains("Failed to open recording stream: Error opening input stream"))
        << log.text();
}

TEST_F(RecorderTest, FailedMonitorOpenIsLoggedAndLeavesPausedUntilResumed) {
    LogCapture log;
    Recorder recorder(fast_options());
    backend->set_fail_opens(true);
    // Unlike start(), a failed monitor open does not throw. The recorder stays Paused, not Closed,
    // so that resume_monitor() tries the open again.
    recorder.start_monitor();
    EXPECT_EQ(recorder.state(), RecorderState::Paused);
    EXPECT_TRUE(log.contains("Failed to open monitor stream: ")) << log.text();

    backend->set_fail_opens(false);
    recorder.resume_monitor();
    EXPECT_EQ(recorder.state(), RecorderState::Monitoring);
    // The failed attempt is not counted: opens() covers successful opens only, while
    // opens_attempted() counts attempts as well.
    EXPECT_EQ(backend->opens(), 1u);

    // From Paused a recording opens a fresh stream.
    recorder.pause_monitor();
    recorder.start();
    EXPECT_EQ(recorder.state(), RecorderState::Recording);
    EXPECT_EQ(backend->opens(), 2u);
}

TEST_F(RecorderTest, PauseDuringRecordingChangesNothing) {
    Recorder recorder(fast_options());
    recorder.start();
    // The pause is dropped, not postponed: after stop() the recorder is Monitoring on the same
    // stream.
    recorder.pause_monitor();
    EXPECT_EQ(recorder.state(), RecorderState::Recording);
    ASSERT_TRUE(backend->deliver({0.5f, 0.5f}));
    EXPECT_EQ(recorder.stop().size(), 2u);
    EXPECT_EQ(recorder.state(), RecorderState::Monitoring);
    ASSERT_TRUE(backend->deliver({0.75f}));
    EXPECT_NEAR(recorder.get_latest_rms(), 0.75, 1e-9);
    EXPECT_EQ(backend->opens(), 1u);
}

TEST_F(RecorderTest, PauseResumeAndStopMonitorWalkTheStates) {
    Recorder recorder(fast_options());
    EXPECT_EQ(recorder.state(), RecorderState::Closed);
    // Resuming acts only on a paused monitor, so from Closed it opens nothing. The two opens
    // counted further down are start_monitor() and the first resume.
    recorder.resume_monitor();  // nothing was paused
    EXPECT_EQ(backend->opens(), 0u);

    recorder.start_monitor();
    recorder.pause_monitor();
    EXPECT_EQ(recorder.state(), RecorderState::Paused);
    EXPECT_TRUE(backend->latest()->closed);
    recorder.resume_monitor();
    EXPECT_EQ(recorder.state(), RecorderState::Monitoring);
    recorder.resume_monitor();  // already running
    EXPECT_EQ(backend->opens(), 2u);
    recorder.stop_monitor();
    EXPECT_EQ(recorder.state(), RecorderState::Closed);
    EXPECT_TRUE(backend->latest()->closed);
}

TEST_F(RecorderTest, DestructionClosesTheStream) {
    {
        // The inner scope ends the recorder's life before the check; the backend outlives it and
        // still knows the stream's final state.
        Recorder recorder(fast_options());
        recorder.start_monitor();
    }
    EXPECT_TRUE(backend->latest()->stopped && backend->latest()->closed);
}

TEST_F(RecorderTest, HangingCloseIsParkedAfterTheCloserWait) {
    LogCapture log;
    RecorderOptions options = fast_options();
    options.closer_wait_s = 0.05;
    Recorder recorder(options);
    recorder.start_monitor();
    // Set after the stream has opened normally, so only closing it blocks. stop_monitor() must
    // then give up after the 50 ms closer wait and report Closed, although the stream itself is
    // not closed yet.
    backend->set_hang_stops(true);
    recorder.stop_monitor();
    EXPECT_EQ(recorder.state(), RecorderState::Closed);
    EXPECT_TRUE(log.contains("[tesk.recorder] PortAudio stream close timed out — parking stream"))
        << log.text();
    // Kept in a variable because the start() below opens another stream, which latest() would
    // return instead.
    const auto hung = backend->latest();
    EXPECT_FALSE(hung->closed);

    // The recorder goes on while the closer is stuck.
    recorder.start();
    EXPECT_EQ(recorder.state(), RecorderState::Recording);
    backend->set_hang_stops(false);
    EXPECT_TRUE(eventually([&] { return hung->closed.load(); }));
    EXPECT_FALSE(hung->destroyed);  // parked, not released
}

TEST_F(RecorderTest, ParkedRingKeepsTheEightNewestClosedStreams) {
    Recorder recorder(fast_options());
    for (int i = 0; i < 10; ++i) {
        recorder.start_monitor();
        recorder.stop_monitor();
    }
    const auto probes = backend->probes();
    ASSERT_EQ(probes.size(), 10u);
    // Ten streams go through a ring of eight, so the two oldest, 0 and 1, are pushed out and
    // destroyed, while 2 to 9 stay alive. The check polls, so the release need not be finished
    // when the loop ends.
    EXPECT_TRUE(eventually([&] { return probes[0]->destroyed && probes[1]->destroyed; }));
    for (size_t i = 2; i < probes.size(); ++i) EXPECT_FALSE(probes[i]->destroyed) << i;
}

TEST_F(RecorderTest, RecycleReplacesTheMonitorStreamUntilARecordingStarts) {
    RecorderOptions options = fast_options();
    options.monitor_recycle_interval_s = 0.02;
    Recorder recorder(options);
    recorder.start_monitor();
    // Three opens mean the first stream plus two recycles, so streams 0 and 1 must have been
    // closed. More may follow before the next line, hence "at least".
    ASSERT_TRUE(eventually([&] { return backend->opens() >= 3; }));
    const auto probes = backend->probes();
    EXPECT_TRUE(probes[0]->closed && probes[1]->closed);
    EXPECT_EQ(recorder.state(), RecorderState::Monitoring);

    recorder.start();
    // Read after start() has returned, because a recycle could still slip in before it. From here
    // the count must hold for 150 ms, over seven intervals of 20 ms.
    const size_t opens = backend->opens();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // several intervals
    EXPECT_EQ(backend->opens(), opens);
    EXPECT_FALSE(backend->latest()->closed);
    EXPECT_EQ(recorder.state(), RecorderState::Recording);
}

TEST_F(RecorderTest, RecycleWaitsAtMostTheLockWaitThenSkipsAndRearms) {
    LogCapture log;
    RecorderOptions options = fast_options();
    options.monitor_recycle_interval_s = 0.02;
    options.recycle_lock_wait_s = 0.02;
    Recorder recorder(options);

    // A start blocked inside the device open holds the stream lock while a
    // stop (the controller's thread) arms the recycle.
    backend->set_hold_opens(true);
    std::thread starter([&] { recorder.start(); });
    // Ensures that the starter is already inside the open, and so holds the lock, before stop() is
    // called.
    ASSERT_TRUE(backend->wait_for_open_attempts(1));
    recorder.stop();
    EXPECT_TRUE(eventually([&] {
        return log.contains("[tesk.recorder] Skipping monitor recycle — stream lock busy");
    })) << log.text();
    // The skipped recycle must not have reached the device: the only attempt is the one still
    // being held.
    EXPECT_EQ(backend->opens_attempted(), 1);

    backend->set_hold_opens(false);
    starter.join();
    // Re-armed: once the lock is free a recycle replaces the stream.
    EXPECT_TRUE(eventually([&] { return backend->opens() >= 2; }));
    EXPECT_TRUE(backend->probes().front()->closed);
}

TEST_F(RecorderTest, ListInputDevicesKeepsOnlyInputsWithTheirIndices) {
    // Entries with 0 in the last field have no input channels and are dropped. The others keep the
    // backend's own index, 1 and 3, instead of being renumbered, since set_device() takes that id.
    backend->device_list = {
        {0, "hdmi", 0}, {1, "pulse", 32}, {2, "speakers", 0}, {3, "usb mic", 1}};
    EXPECT_EQ(Recorder::list_input_devices(backend),
              (std::vector<InputDevice>{{1, "pulse"}, {3, "usb mic"}}));
}

TEST(MicModeTest, LinuxHasNoVoiceIsolationMode) {
    EXPECT_EQ(get_mic_mode(), "standard");
    EXPECT_FALSE(is_voice_isolation_active());
}

}  // namespace
}  // namespace tesk::audio
