// The page bridge script (webview_bridge.js), compiled into the program.
#pragma once

namespace zelvo::platform {

extern const char* const kBridgeScript;

} // namespace zelvo::platform
