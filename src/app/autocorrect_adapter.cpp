/*
 * Serves the AutocorrectPort interface with one engine that lives as long as the adapter. Calls on
 * the port go straight to that engine, so its running state and mode are kept there and not here.
 * The adapter itself holds the state-change callback, which the engine reaches through a hook
 * handed over at construction.
 */
#include "app/autocorrect_adapter.h"

#include "autocorrect/autocorrect.h"
#include "core/config.h"

namespace tesk::app {
namespace {

class AutocorrectAdapter final : public AutocorrectPort {
public:
    AutocorrectAdapter(const platform::Platform& platform, const std::string& mode)
        : engine_(platform.keyboard, platform.workspace, platform.main_loop, mode, {}, notifying()) {}
    void start() override { engine_.start(); }
    void set_on_state_change(std::function<void()> callback) override { on_state_change_ = std::move(callback); }
    void stop() override { engine_.stop(); }
    void set_mode(const std::string& mode) override { engine_.set_mode(mode); }
    void set_typing_language(autocorrect::TypingLanguage language) override {
        engine_.set_typing_language(language);
    }
    bool is_running() const override { return engine_.running(); }
    std::string mode() const override { return engine_.mode(); }
    bool recognises_password_fields() const override { return engine_.recognises_password_fields(); }

private:
    // Runs in the constructor's initialiser list. The hook may capture `this` that early because
    // it reads on_state_change_ only when called, so a callback set later still counts.
    autocorrect::AutocorrectOptions notifying() {
        autocorrect::AutocorrectOptions options;
        options.show_typed_words = config::debug_topic_on("autocorrect");
        options.on_deferred_start = [this] {
            if (on_state_change_) on_state_change_();
        };
        return options;
    }

    // Declared before engine_, so it is built first and destroyed last: the engine's hook finds a
    // valid function for the engine's whole life.
    std::function<void()> on_state_change_;
    autocorrect::AutocorrectEngine engine_;
};

}  // namespace

std::shared_ptr<AutocorrectPort> make_autocorrect(const platform::Platform& platform, const std::string& mode) {
    return std::make_shared<AutocorrectAdapter>(platform, mode);
}

}  // namespace tesk::app
