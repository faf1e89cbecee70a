/*
 * Fills the controller's two tables of callables, factories that build components and services
 * that do single jobs, and constructs AppDelegate from them. The closures keep what they need by
 * value or shared pointer, so the tables stay usable after the functions here return. Some
 * services may remain empty, as the update wiring shows, and the controller tests those before
 * calling.
 */
#include "app/wiring.h"

#include "app/account_adapter.h"
#include "app/audio_adapters.h"
#include "app/autocorrect_adapter.h"
#include "app/dtln_denoiser.h"
#include "app/hotkey_notice.h"
#include "app/text_services.h"
#include "app/update_services.h"
#include "app/whisper_transcriber.h"
#include "audio/audio_file.h"
#include "hotkey/hotkey.h"
#include "maintenance/health.h"
#include "maintenance/update_check.h"

namespace tesk::app {

// Nothing is built here: each component comes into being when the controller calls its factory.
// Closures that need the platform copy it, because the reference may not outlive this call.
AppFactories real_factories(const platform::Platform& platform) {
    AppFactories factories;
    factories.make_recorder = [] { return make_recorder(); };
    factories.make_overlay = [platform](std::function<double()> level_source, std::function<void()> on_tick) {
        return make_overlay(platform, std::move(level_source), std::move(on_tick));
    };
    factories.make_transcriber = [] { return make_whisper_transcriber(); };
    factories.make_autocorrect = [platform](const std::string& mode) { return make_autocorrect(platform, mode); };
    factories.make_denoiser = [] { return make_dtln_denoiser(); };
    factories.make_account = [platform] { return make_account(platform); };
    return factories;
}

void wire_hotkey_services(AppServices& services, const platform::Platform& platform) {
    // Called with the refused setting and the one in force. The alert's text is made at once, but
    // showing it is posted to the main loop, so the hotkey code doesn't wait for the user to
    // answer.
    auto hotkey_services = hotkey::make_services(platform, [platform](const Json& refused, const Json& in_force) {
        const platform::Alert alert = hotkey_refused_alert(refused, in_force);
        platform.main_loop->post([dialogs = platform.dialogs, alert] { dialogs->run_alert(alert); });
    });
    // Registering and resuming share the hotkey_services made above, so a refusal in either can
    // reach the same alert callback.
    services.register_hotkey = [hotkey_services](const Json& setting, std::function<void()> on_key_down,
                                                 std::function<void()> on_key_up) {
        const auto registered =
            hotkey::register_hotkey(hotkey_services, std::move(on_key_down), std::move(on_key_up), setting);
        // Reports the setting that took effect, which the caller should use instead of the one it
        // asked for. The last field is true only if at least one key reference was registered.
        return AppServices::HotkeyRegistration{registered.effective_setting, hotkey::to_string(registered.refs),
                                               !registered.refs.empty()};
    };
    services.suspend_hotkey = [] { hotkey::suspend_hotkey(); };
    services.resume_hotkey = [hotkey_services] {
        const auto registered = hotkey::resume_hotkey(hotkey_services);
        return AppServices::HotkeyRegistration{registered.effective_setting, hotkey::to_string(registered.refs),
                                               !registered.refs.empty()};
    };
    services.set_hotkey_mode = [](const Json& mode) { hotkey::set_hotkey_mode(hotkey::hotkey_mode_from_setting(mode)); };
    services.shut_down_hotkey = [] { hotkey::set_shutting_down(); };
}

AppServices real_services(const platform::Platform& platform) {
    AppServices services;
    // No probe of the microphone mode: Linux has no system-wide voice-isolation
    // mode to suggest, so the controller never shows the microphone-mode hint.
    services.decode_audio_file = [](const std::filesystem::path& file) { return audio::decode_audio_file(file); };
    services.open_test_microphone_stream = [] { return open_test_microphone_stream(); };

    wire_hotkey_services(services, platform);
    // The backend is built from the configuration at each check, not once at wiring.
    services.fetch_update_reply = [] { return maintenance::fetch_update_reply(account::Backend::from_config()); };
    wire_update_installer(services);
    // Checked on the UI thread only, like its history of samples.
    services.health_check = [monitor = std::make_shared<maintenance::HealthMonitor>()] { monitor->check_health(); };
    wire_text_services(services, platform);
    return services;
}

std::shared_ptr<AppDelegate> make_app_delegate(const platform::Platform& platform) {
    return std::make_shared<AppDelegate>(platform, real_factories(platform), real_services(platform));
}

}  // namespace tesk::app
