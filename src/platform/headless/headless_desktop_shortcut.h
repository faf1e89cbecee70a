#pragma once
// A desktop's shortcut settings that a test sets up: combinations another
// shortcut holds, and Tesk's own entry as it was last written.

#include <algorithm>
#include <set>

#include "platform/desktop_shortcut.h"

namespace tesk::platform {

class HeadlessDesktopShortcut final : public DesktopShortcut {
  public:
    std::optional<std::string> installed() override { return combination; }

    std::optional<std::string> install(const std::string& name, const std::string& wanted_command,
                                       const std::vector<std::string>& combinations) override {
        const auto free = std::find_if(combinations.begin(), combinations.end(),
                                       [this](const std::string& c) { return !taken.count(c); });
        if (free == combinations.end()) return std::nullopt;
        entry_name = name;
        command = wanted_command;
        combination = *free;
        return combination;
    }

    bool remove() override {
        combination.reset();
        return true;
    }

    std::set<std::string> taken;  // held by other shortcuts
    std::optional<std::string> combination;
    std::string entry_name, command;
};

}  // namespace tesk::platform
