#pragma once
// Whether the installed tesk package came from an apt repository, which then
// brings its updates, or was installed from a .deb file by hand, which
// nothing updates. Any thread; the query runs a program and may take a
// moment, so not on the UI thread.

#include <functional>
#include <string>

namespace tesk::maintenance {

// The text of `apt-cache policy tesk`; "" when apt-cache cannot be run.
using AptPolicyQuery = std::function<std::string()>;
std::string query_apt_policy();

// Whether `policy` (apt-cache policy's output for one package) shows the
// package installed and names an origin other than dpkg's status file
// (/var/lib/dpkg/status lists every installed package, whatever it came
// from). False for text it cannot read.
bool installed_from_repository(const std::string& policy);

}  // namespace tesk::maintenance
