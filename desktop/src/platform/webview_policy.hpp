// What the page in the desktop window may reach: which addresses it may show, which it may hand to
// the system's default handler, and which event names it may use. Kept apart from the GTK shell so
// the rules can be tested without a display.
#pragma once

#include <string_view>

namespace zelvo::platform {

// True when `url` lies under the front-end address (same scheme, host and port; any path).
bool is_frontend_url(std::string_view frontend_url, std::string_view url);

// True when `url` matches the application's pattern of addresses that the page may open with the
// system's default handler (an ECMAScript regular expression, matched from the start).
bool url_may_open_externally(std::string_view pattern, std::string_view url);

// Event names: non-empty, letters, digits, '-', '/', ':' and '_' only.
bool is_valid_event_name(std::string_view name);

} // namespace zelvo::platform
