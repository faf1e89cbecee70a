#pragma once
// The parts of a "tesk://auth-callback" link that carry a session: the
// fragment or the query, decoded as form parameters. Pure; any thread.

#include <map>
#include <string>
#include <string_view>

namespace tesk::account {

using UrlParameters = std::map<std::string, std::string>;

// Decodes "a=1&b=x%20y": names and values percent-decoded ("+" is a space),
// pairs without a value dropped, the first value of a name kept.
UrlParameters parse_parameters(std::string_view text);

// The parameters a callback carries: its fragment's when that holds a
// non-empty "access_token", else its query's alone.
UrlParameters callback_parameters(std::string_view url);

// The link without query and fragment, for the log: both can carry tokens.
std::string link_for_log(std::string_view url);

}  // namespace tesk::account
