// The CORS layer in front of the router, and the refusal of foreign pages.
//
// Our own page is served by this server, so only our own origins may drive it: a request whose
// Origin header names any other origin (also "null"), or whose Host header (for a target in
// absolute form: its authority) names any other host (a DNS-rebinding page), is refused with a
// bare 403 before routing. Everything else passes: an
// OPTIONS request is answered here (200, empty body, "*" for origin, methods and headers); every
// other answer gets "access-control-allow-origin: *" and the "vary" header. Requests without
// Origin or Host (command-line clients, the desktop program's probe) pass too.
#pragma once

#include "http/message.hpp"

#include <string>
#include <vector>

namespace zelvo::http {

struct OwnAddresses {
    std::vector<std::string> origins; // exact: "http://127.0.0.1:8145"
    std::vector<std::string> hosts;   // without regard to ASCII case: "127.0.0.1:8145"
};

Handler with_cors(Handler inner, OwnAddresses own);

} // namespace zelvo::http
