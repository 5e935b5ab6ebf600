// The backend's route table wired to its handlers, and the addresses the CORS layer counts as
// our own.
#pragma once

#include "http/cors.hpp"
#include "http/router.hpp"

#include <memory>

namespace zelvo {

class AppState;

// Every route in registration order, the page fallback, and the state attached to each.
http::Router build_router(std::shared_ptr<AppState> state);

// http://127.0.0.1:8145 and http://localhost:8145, and the same two as Host values.
http::OwnAddresses own_addresses();

} // namespace zelvo
