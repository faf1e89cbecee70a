/*
 * Connects the controller's recorder and overlay ports to the audio module and the platform.
 * RecorderAdapter passes calls straight to its own Recorder. The overlay takes two steps:
 * OverlayAdapter drives a WaveformWindow, which calls back into PlatformWaveformHost for timers
 * and drawing, and to_frame converts each picture for the platform's window on the way.
 */
#include "app/audio_adapters.h"

#include "audio/recorder.h"
#include "audio/stream_backend.h"
#include "audio/waveform_window.h"

namespace tesk::app {
namespace {

class RecorderAdapter final : public RecorderPort {
public:
    void start() override { recorder_.start(); }
    AudioBuffer stop() override { return recorder_.stop(); }
    double gain() const override { return recorder_.gain(); }
    void set_gain(double gain) override { recorder_.set_gain(gain); }
    double max_gain() const override { return audio::Recorder::MAX_GAIN; }
    std::optional<std::string> last_error() const override { return recorder_.last_error(); }
    double get_latest_rms() const override { return recorder_.get_latest_rms(); }
    void append_recorded(AudioBuffer& recording) const override { recorder_.append_recorded(recording); }
    void set_device(std::optional<int> device_index) override { recorder_.set_device(device_index); }
    void start_monitor() override { recorder_.start_monitor(); }
    void stop_monitor() override { recorder_.stop_monitor(); }
    void pause_monitor() override { recorder_.pause_monitor(); }
    void resume_monitor() override { recorder_.resume_monitor(); }
    void stop_recycle_timer() override { recorder_._stop_recycle_timer(); }
    std::vector<InputDevice> list_input_devices() override {
        std::vector<InputDevice> devices;
        // Copies each device into the port's own type, so users of the port need not know the
        // audio module's.
        for (const auto& device : audio::Recorder::list_input_devices()) devices.push_back({device.id, device.name});
        return devices;
    }
    void on_input_devices_changed(std::function<void()> notify) override {
        // A static function of Recorder: the notification is registered for the class as a whole,
        // not for this adapter's recorder_.
        audio::Recorder::on_input_devices_changed(std::move(notify));
    }

private:
    audio::Recorder recorder_;
};

// The pill's picture, moved from the model's bottom-left origin to the
// window's top-left one.
platform::OverlayFrame to_frame(const audio::WaveformViewState& view,
                                platform::Appearance appearance) {
    const audio::WaveformFrame picture = audio::draw_waveform(
        view, appearance == platform::Appearance::dark ? audio::Appearance::Dark
                                                       : audio::Appearance::Light);
    platform::OverlayFrame frame{audio::WIN_WIDTH, audio::WIN_HEIGHT, {}};
    auto add = [&](const audio::FilledShape& shape) {
        const auto& r = shape.rect;
        // The model's y is a shape's bottom edge measured upwards, while the window wants its top
        // edge measured downwards. In a window 40 high, a bar at y 10 with height 8 has its top at
        // 18, so it lands at 40 - 18 = 22. x and the sizes carry over unchanged.
        frame.shapes.push_back({r.x, audio::WIN_HEIGHT - (r.y + r.height), r.width, r.height, r.radius,
                                {shape.colour.r, shape.colour.g, shape.colour.b, shape.colour.a}});
    };
    // The background goes into the list ahead of the bars, and that order is kept in the frame.
    add(picture.background);
    for (const auto& bar : picture.bars) add(bar);
    return frame;
}

// Creates the platform's overlay window once, in the constructor; from then on present, redraw and
// remove only draw, show or hide that same window. It holds its own copy of Platform, whose
// overlay and main loop are used for as long as the host lives.
class PlatformWaveformHost final : public audio::WaveformHost {
public:
    explicit PlatformWaveformHost(platform::Platform platform) : platform_(std::move(platform)) {
        const auto screen = platform_.overlay->screen();
        auto area = [](const platform::Overlay::ScreenArea& a) {
            return audio::ScreenArea{a.x, a.y, a.width, a.height};
        };
        // The position is worked out from the screen as it is at construction and is not computed
        // again here.
        const auto origin = audio::overlay_origin(area(screen.monitor), area(screen.work_area));
        platform_.overlay->create(origin.x, origin.y, audio::WIN_WIDTH, audio::WIN_HEIGHT);
    }
    uint64_t start_timer(double interval_s, std::function<void()> tick) override {
        return platform_.main_loop->add_timer(interval_s, true, std::move(tick));
    }
    void cancel_timer(uint64_t timer_id) override { platform_.main_loop->cancel_timer(timer_id); }
    // Draws before showing, so the window does not come up with the picture left from its last
    // use. The appearance is read again for every picture, so a switch between light and dark is
    // picked up by the next one.
    void present(const audio::WaveformViewState& view) override {
        platform_.overlay->draw(to_frame(view, platform_.overlay->appearance()));
        platform_.overlay->show();
    }
    void remove() override { platform_.overlay->hide(); }
    // Unlike present, this does not call show, so a new picture by itself does not ask for a
    // hidden window to come back.
    void redraw(const audio::WaveformViewState& view) override {
        platform_.overlay->draw(to_frame(view, platform_.overlay->appearance()));
    }

private:
    platform::Platform platform_;
};

// Owns the WaveformWindow, and hands it a new host along with the level source and the tick
// callback.
class OverlayAdapter final : public OverlayPort {
public:
    OverlayAdapter(const platform::Platform& platform, std::function<double()> level_source,
                   std::function<void()> on_tick)
        : window_(std::make_shared<PlatformWaveformHost>(platform), std::move(level_source), std::move(on_tick)) {}
    void show() override { window_.show(); }
    void show_processing() override { window_.show_processing(); }
    void hide() override { window_.hide(); }

private:
    audio::WaveformWindow window_;
};

}  // namespace

std::shared_ptr<RecorderPort> make_recorder() { return std::make_shared<RecorderAdapter>(); }

std::shared_ptr<OverlayPort> make_overlay(const platform::Platform& platform, std::function<double()> level_source,
                                          std::function<void()> on_tick) {
    return std::make_shared<OverlayAdapter>(platform, std::move(level_source), std::move(on_tick));
}

bool open_test_microphone_stream() {
    try {
        // An empty device index names no particular microphone. The samples are thrown away, since
        // only whether the stream opens and runs matters.
        auto stream = audio::default_backend()->open_input(std::nullopt, 16000, 1,
                                                             [](const float*, size_t, unsigned long) {});
        stream->start();
        stream->stop();
        stream->close();
        return true;
    } catch (...) {
        // Whatever was thrown while opening, starting, stopping or closing ends here as a plain
        // false; the reason is not passed on.
        return false;
    }
}

}  // namespace tesk::app
