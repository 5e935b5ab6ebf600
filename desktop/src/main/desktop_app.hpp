// zelvo-desktop's program: the compiled-in application configuration, the page's one command,
// the window-event hook and the entry that wires them into the web-view shell with the backend
// supervisor as setup hook.
#pragma once

#include "main/backend_state.hpp"
#include "platform/webview_shell.hpp"

#include <memory>
#include <string>

namespace zelvo::desktop {

inline constexpr const char* kAppName = "Zelvo本地AI知识库";

// The configuration handed to the shell: one window "main" on http://127.0.0.1:8145/index.html.
platform::ShellConfig app_config();

// The page's commands. Only "get_backend_port" exists; it answers the state's port (8145) without
// taking the state's mutex, whatever the backend is doing.
platform::CommandResult run_command(const std::string& name, const BackendState& state);
std::uint16_t get_backend_port(const BackendState& state);

// The setup hook: starts or adopts the backend into `state` with the product's supervisor
// environment, events going to every window of `app`.
void app_setup(platform::ShellApp& app, const std::shared_ptr<BackendState>& state, const std::string& base_dir);

// A close request prints a line and lets the close go ahead; other window events are ignored.
void on_window_event(const std::string& window_label, const platform::WindowEvent& event);

// The process entry. Does not return while the program runs.
int run_shell();

} // namespace zelvo::desktop
