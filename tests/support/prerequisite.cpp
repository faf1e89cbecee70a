/*
 * A set, non-empty CI other than exactly "false" counts, so "0" does too.
 */
#include "support/prerequisite.h"

#include <cstdlib>
#include <string_view>

namespace tesk::testing {

bool running_in_ci() {
    const char* value = std::getenv("CI");
    return value != nullptr && *value != '\0' && std::string_view(value) != "false";
}

}  // namespace tesk::testing
