#include "app/autocorrect_adapter.h"

#include "autocorrect/autocorrect.h"

namespace tesk::app {
namespace {

class AutocorrectAdapter final : public AutocorrectPort {
public:
    AutocorrectAdapter(const platform::Platform& platform, const std::string& mode)
        : engine_(platform.keyboard, platform.workspace, mode) {}
    void start() override { engine_.start(); }
    void stop() override { engine_.stop(); }
    void set_mode(const std::string& mode) override { engine_.set_mode(mode); }
    bool is_running() const override { return engine_.running(); }
    std::string mode() const override { return engine_.mode(); }

private:
    autocorrect::AutocorrectEngine engine_;
};

}  // namespace

std::shared_ptr<AutocorrectPort> make_autocorrect(const platform::Platform& platform, const std::string& mode) {
    return std::make_shared<AutocorrectAdapter>(platform, mode);
}

}  // namespace tesk::app
