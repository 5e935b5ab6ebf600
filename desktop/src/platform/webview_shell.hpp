// The desktop web-view shell on GTK 3 and WebKitGTK: windows from a compiled-in configuration, a
// setup hook run once on the main thread before the loop dispatches events, a window-event hook,
// commands that the page invokes by name and events sent to every window, both through the page
// bridge of webview_bridge.js. What the hooks and commands share, they capture themselves. The
// page reaches nothing else of the host: it stays on the front-end address, may hand only
// addresses matching the open pattern to the system's default handler, and every permission
// request (notifications, location, media) is refused. The process ends, with status 0, when the
// last window has closed.
// Events sent before a page's bridge is up (the page loads only once the backend runs) wait in the
// window, the latest 64 of them, and are delivered when it is. ZELVO_WEBVIEW_CONSOLE=1 copies the
// page's console to standard output, for diagnosis and for the window test.
#pragma once

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelvo::platform {

struct WindowConfig {
    std::string label;
    std::string page; // relative to the front-end address
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0; // 0: no minimum
    int min_height = 0;
    bool centered = false;
    bool resizable = true;
    bool decorated = true;
    bool visible = true;
};

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_url; // ends with '/'
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::string open_url_pattern;
    std::vector<std::uint8_t> window_icon_rgba; // square, window_icon_size pixels a side
    int window_icon_size = 0;
};

enum class WindowEventKind { close_requested, destroyed, focused, unfocused };
struct WindowEvent {
    WindowEventKind kind;
};

struct ShellCore;

// The application handle that hooks and commands receive. Copyable; emit_all may be called from
// any thread.
class ShellApp {
public:
    explicit ShellApp(ShellCore* core) : core_(core) {}
    void emit_all(const std::string& event, const nlohmann::json& payload) const;

private:
    ShellCore* core_;
};

using CommandResult = boost::system::result<nlohmann::json, std::string>;
using CommandHandler =
    std::function<CommandResult(const std::string& name, const nlohmann::json& args, const ShellApp& app)>;
using SetupHook = std::function<void(ShellApp& app)>;
using WindowEventHook = std::function<void(const std::string& window_label, const WindowEvent& event)>;

class Shell {
public:
    // Any of the three may be empty: no command is then known, no setup runs, no event is seen.
    Shell(CommandHandler commands, SetupHook setup, WindowEventHook on_window_event);

    // Runs the application. Returns only when it cannot run (no display, or no window configured);
    // otherwise the process ends, without returning, once the last window has closed. The hooks
    // and the command handler, with all they capture, live until then.
    boost::system::result<void, std::string> run(ShellConfig config);

private:
    CommandHandler commands_;
    SetupHook setup_;
    WindowEventHook window_hook_;
};

} // namespace zelvo::platform
