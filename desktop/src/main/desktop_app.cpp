// The shell owns the window and the loop; this file decides what goes into them.
#include "main/desktop_app.hpp"

#include "main/base_dir.hpp"
#include "main/console.hpp"
#include "main/supervisor.hpp"

#include <array>
#include <cstdlib>
#include <memory>

namespace zelvo::desktop {
namespace {

constexpr int kIconSize = 16;

// The window icon: a 16 by 16 RGBA image (1024 bytes), a green disc on a transparent ground.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon()
{
    std::array<std::uint8_t, kIconSize * kIconSize * 4> pixels{};
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            const int dx = 2 * x - 15, dy = 2 * y - 15;
            const bool inside = dx * dx + dy * dy <= 15 * 15;
            const auto at = static_cast<std::size_t>((y * kIconSize + x) * 4);
            pixels[at + 0] = 0x1f;
            pixels[at + 1] = 0x9d;
            pixels[at + 2] = 0x6b;
            pixels[at + 3] = inside ? 0xff : 0x00;
        }
    }
    return pixels;
}

constexpr auto kIcon = make_icon();

} // namespace

platform::ShellConfig app_config()
{
    platform::ShellConfig config;
    config.product_name = kAppName;
    config.version = "1.0.0";
    config.identifier = "com.zelvo.desktop";
    config.frontend_url = "http://127.0.0.1:8145/";
    platform::WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    main.title = kAppName;
    main.width = 1200;
    main.height = 800;
    main.min_width = 800;
    main.min_height = 600;
    main.centered = true;
    main.resizable = true;
    main.decorated = true;
    main.visible = true;
    config.windows.push_back(main);
    config.content_security_policy =
        "default-src * 'unsafe-inline' 'unsafe-eval' data: blob:; connect-src * ws: wss:; img-src * data: blob:; "
        "style-src * 'unsafe-inline'; font-src * data:;";
    config.open_url_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
    config.window_icon_rgba.assign(kIcon.begin(), kIcon.end());
    config.window_icon_size = kIconSize;
    return config;
}

std::uint16_t get_backend_port(const BackendState& state)
{
    return state.port;
}

platform::CommandResult run_command(const std::string& name, const BackendState& state)
{
    // JSON values are constructible from text, so the two sides of the result are named.
    if (name == "get_backend_port")
        return platform::CommandResult(boost::system::in_place_value, get_backend_port(state));
    return platform::CommandResult(boost::system::in_place_error, "command " + name + " not found");
}

void app_setup(platform::ShellApp& app, const std::shared_ptr<BackendState>& state, const std::string& base_dir)
{
    auto env = default_supervisor_env(
        [app](const std::string& event, const nlohmann::json& payload) { app.emit_all(event, payload); });
    app_setup(state, base_dir, env);
}

void on_window_event(const std::string&, const platform::WindowEvent& event)
{
    if (event.kind == platform::WindowEventKind::close_requested)
        write_out_line("Window closed, backend will be terminated");
}

int run_shell()
{
    const std::string base_dir = resolve_base_dir();
    // Never destroyed: the shell keeps the hooks that hold it until the process ends.
    auto state = std::make_shared<BackendState>(kBackendPort);

    platform::Shell shell([state](const std::string& name, const nlohmann::json&,
                                  const platform::ShellApp&) { return run_command(name, *state); },
                          [state, base_dir](platform::ShellApp& app) { app_setup(app, state, base_dir); },
                          on_window_event);

    auto ran = shell.run(app_config());
    // Only reached when the application could not run at all.
    write_err_line("error while running the Zelvo application: " + (ran ? std::string("unknown") : ran.error()));
    std::exit(1);
}

} // namespace zelvo::desktop
