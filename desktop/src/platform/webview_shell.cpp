// GTK windows holding one WebKit web view each. All GTK and WebKit calls happen on the main
// thread; events sent from other threads are handed to it through the GLib main context.
#include "platform/webview_shell.hpp"

#include "platform/webview_bridge_source.hpp"
#include "platform/webview_policy.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>

#include <unistd.h>

namespace zelvo::platform {

struct ShellWindow;

// State shared by every window of one shell. The windows list holds the live windows, and
// on_destroy quits the GTK loop when the last one is removed.
struct ShellCore {
    ShellConfig config;
    CommandHandler commands;
    WindowEventHook window_hook;
    std::vector<ShellWindow*> windows;
};

// One top-level window and its view. It is created by create_window and deleted by on_destroy, and
// every signal handler receives it as user data.
struct ShellWindow {
    ShellCore* core = nullptr;
    std::string label;
    // This value is generated per window and substituted into its bridge script; on_script_message
    // drops any message that does not carry it.
    std::string secret;
    GtkWidget* widget = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Set when the page's bridge sends "ready" and cleared at every load start. While it is false,
    // deliver queues scripts instead of running them.
    bool bridge_ready = false;
    std::deque<std::string> pending; // deliveries waiting for the page's bridge
};

namespace {

// When a 65th script is queued before the bridge is ready, the oldest is dropped, so only the
// newest 64 run once it is.
constexpr std::size_t kPendingLimit = 64;

std::string to_js(const nlohmann::json& value)
{
    // Compact JSON is also a valid JavaScript literal. Invalid UTF-8 is replaced instead of
    // throwing, so command output cannot abort a delivery.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// 32 hex digits; each is one draw of the random device taken modulo 16.
std::string random_secret()
{
    std::random_device device;
    std::string out;
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i)
        out += digits[device() % 16];
    return out;
}

void replace_all(std::string& text, std::string_view token, const std::string& value)
{
    // The search resumes after the inserted value, so a value that itself contains the token is
    // not substituted again.
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}

void run_script(ShellWindow* window, const std::string& script)
{
    // No callback is given, so the script's result and any JavaScript error are discarded.
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void deliver(ShellWindow* window, const std::string& script)
{
    if (window->bridge_ready) {
        run_script(window, script);
        return;
    }
    window->pending.push_back(script);
    if (window->pending.size() > kPendingLimit) window->pending.pop_front();
}

// The script is built once and delivered to every window. The "window.__ZELVO__&&" guard makes it
// do nothing on a page without the bridge. payload_js must already be JSON text.
void broadcast(ShellCore* core, const std::string& event, const std::string& payload_js)
{
    const std::string script = "window.__ZELVO__&&window.__ZELVO__.__deliver(" + to_js(event) + "," + payload_js + ")";
    for (auto* window : core->windows)
        deliver(window, script);
}

// Answers the request with this id. It runs at once rather than through deliver, because the
// request itself came from the page's bridge.
void settle(ShellWindow* window, const nlohmann::json& id, bool ok, const nlohmann::json& value)
{
    run_script(window, "window.__ZELVO__&&window.__ZELVO__.__settle(" + to_js(id) + "," + (ok ? "true" : "false") +
                           "," + to_js(value) + ")");
}

// The pattern is checked before launching. A launch failure settles with the GError message, or
// "no handler" without one; success settles with null.
void open_externally(ShellWindow* window, const nlohmann::json& id, const std::string& url)
{
    if (!url_may_open_externally(window->core->config.open_url_pattern, url)) {
        settle(window, id, false, "the address may not be opened: " + url);
        return;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no handler";
        if (error) g_error_free(error);
        settle(window, id, false, text);
        return;
    }
    settle(window, id, true, nullptr);
}

// The "ready" message flushes queued scripts in the order they were queued. "emit" rebroadcasts to
// all windows, the sender included. Every other kind needs an integer id, and unknown kinds are
// ignored.
void handle_page_message(ShellWindow* window, const nlohmann::json& message)
{
    const auto kind = message.value("kind", std::string());
    if (kind == "ready") {
        window->bridge_ready = true;
        while (!window->pending.empty()) {
            run_script(window, window->pending.front());
            window->pending.pop_front();
        }
        return;
    }
    if (kind == "emit") {
        const auto event = message.value("event", std::string());
        if (!is_valid_event_name(event)) return;
        broadcast(window->core, event, to_js(message.contains("payload") ? message["payload"] : nlohmann::json()));
        return;
    }
    const auto id = message.contains("id") ? message["id"] : nlohmann::json();
    if (!id.is_number_integer()) return;
    if (kind == "invoke") {
        const auto name = message.value("cmd", std::string());
        const auto args = message.contains("args") ? message["args"] : nlohmann::json::object();
        // This is the default when no handler is set: invoking "save" then settles false with
        // "command save not found". A thrown exception becomes an error result the same way.
        CommandResult result(boost::system::in_place_error, "command " + name + " not found");
        if (window->core->commands) {
            try {
                result = window->core->commands(name, args, ShellApp(window->core));
            } catch (const std::exception& e) {
                result = CommandResult(boost::system::in_place_error, e.what());
            }
        }
        if (result) {
            settle(window, id, true, *result);
        } else {
            settle(window, id, false, result.error());
        }
        return;
    }
    if (kind == "open") open_externally(window, id, message.value("url", std::string()));
}

// The checks run in order: the view's current address must be the front end, the message a string
// that parses as a JSON object (parse is called without exceptions), and its secret must match
// this window's.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    // Only the front-end page speaks to the desktop, and only through the bridge's secret.
    const char* uri = webkit_web_view_get_uri(window->view);
    if (!uri || !is_frontend_url(window->core->config.frontend_url, uri)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    auto message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (!message.is_object() || message.value("secret", std::string()) != window->secret) return;
    // Fields of the wrong type come from the page: such a message is dropped, never a crash.
    try {
        handle_page_message(window, message);
    } catch (const nlohmann::json::exception&) {
    }
}

// For responses, content the view cannot display is ignored, and anything else gets WebKit's
// default (FALSE). For navigations, only in-place loads of the front end, about:blank or
// about:srcdoc are used. Everything else is refused, and may still go to the system handler.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the view cannot show would become a download onto the host: refuse it.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = uri_text ? uri_text : "";
    // New-window actions are never in place, so even a front-end address requested in a new window
    // is refused here.
    const bool in_place = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    if (in_place &&
        (is_frontend_url(window->core->config.frontend_url, uri) || uri == "about:blank" || uri == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Links elsewhere leave the window only for the system's handler, and only when the user asked.
    if (webkit_navigation_action_is_user_gesture(action) &&
        url_may_open_externally(window->core->config.open_url_pattern, uri)) {
        g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Every permission the page asks for is denied.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
{
    webkit_permission_request_deny(request);
    return TRUE;
}

// Returning no view refuses every request for a new web view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    // A new load discards the old page's bridge, so deliveries queue until the new page reports
    // ready.
    if (event == WEBKIT_LOAD_STARTED) static_cast<ShellWindow*>(data)->bridge_ready = false;
}

void notify_hook(ShellWindow* window, WindowEventKind kind)
{
    if (window->core->window_hook) window->core->window_hook(window->label, WindowEvent{kind});
}

// FALSE lets GTK destroy the window, which then reaches on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    notify_hook(static_cast<ShellWindow*>(data), WindowEventKind::close_requested);
    return FALSE; // the close goes ahead
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data)
{
    notify_hook(static_cast<ShellWindow*>(data), WindowEventKind::focused);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data)
{
    notify_hook(static_cast<ShellWindow*>(data), WindowEventKind::unfocused);
    return FALSE;
}

// The hook runs first, while the record is still valid. The record is removed and deleted only
// after its handlers are disconnected.
void on_destroy(GtkWidget*, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    notify_hook(window, WindowEventKind::destroyed);
    // The view and its content manager may outlive this record by a little: no handler may reach it.
    g_signal_handlers_disconnect_by_data(window->view, window);
    g_signal_handlers_disconnect_by_data(window->content, window);
    auto& all = window->core->windows;
    std::erase(all, window);
    delete window;
    if (all.empty()) gtk_main_quit();
}

std::string bridge_script(const ShellConfig& config, const ShellWindow& window)
{
    // Each placeholder becomes a JSON literal, so the strings arrive quoted and escaped in the
    // page.
    std::string script = kBridgeScript;
    replace_all(script, "__ZELVO_SECRET__", to_js(window.secret));
    replace_all(script, "__ZELVO_APP_NAME__", to_js(config.product_name));
    replace_all(script, "__ZELVO_APP_VERSION__", to_js(config.version));
    replace_all(script, "__ZELVO_WINDOW_LABEL__", to_js(window.label));
    return script;
}

void set_icon(GtkWindow* gtk_window, const ShellConfig& config)
{
    const int size = config.window_icon_size;
    // The icon must be RGBA with 8 bits per channel and exactly size*size*4 bytes; a size of 32
    // needs 4096 bytes, and anything else leaves the default icon.
    if (size <= 0 || config.window_icon_rgba.size() != static_cast<std::size_t>(size * size * 4)) return;
    // The pixbuf reads the configuration's bytes in place, without copying them.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(config.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size,
                                               size * 4, nullptr, nullptr);
    gtk_window_set_icon(gtk_window, icon);
    g_object_unref(icon);
}

void create_window(ShellCore* core, const WindowConfig& wc)
{
    auto* window = new ShellWindow;
    window->core = core;
    window->label = wc.label;
    window->secret = random_secret();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    window->content = content;
    // The handler is connected and registered before the view exists, so the page's first message
    // finds it.
    g_signal_connect(content, "script-message-received::zelvo", G_CALLBACK(on_script_message), window);
    webkit_user_content_manager_register_script_message_handler(content, "zelvo");
    const std::string script = bridge_script(core->config, *window);
    // The script is injected at document start into the top frame only, so it runs before the
    // page's own code on every load.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                                "default-content-security-policy",
                                                core->config.content_security_policy.c_str(), nullptr));
    // The view holds the manager through its construction property, so this reference can go.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // Diagnostics: the page's console on standard output when asked for.
    if (const char* console = std::getenv("ZELVO_WEBVIEW_CONSOLE"); console && std::string(console) == "1")
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window);
    g_signal_connect(window->view, "permission-request", G_CALLBACK(on_permission_request), window);
    g_signal_connect(window->view, "create", G_CALLBACK(on_create), window);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window);

    window->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window->widget);
    gtk_window_set_title(gtk_window, wc.title.c_str());
    gtk_window_set_default_size(gtk_window, wc.width, wc.height);
    if (wc.min_width > 0 || wc.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = wc.min_width;
        geometry.min_height = wc.min_height;
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(gtk_window, wc.resizable);
    gtk_window_set_decorated(gtk_window, wc.decorated);
    if (wc.centered) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    gtk_window_set_role(gtk_window, wc.label.c_str());
    set_icon(gtk_window, core->config);
    gtk_container_add(GTK_CONTAINER(window->widget), GTK_WIDGET(window->view));
    g_signal_connect(window->widget, "delete-event", G_CALLBACK(on_delete), window);
    g_signal_connect(window->widget, "focus-in-event", G_CALLBACK(on_focus_in), window);
    g_signal_connect(window->widget, "focus-out-event", G_CALLBACK(on_focus_out), window);
    g_signal_connect(window->widget, "destroy", G_CALLBACK(on_destroy), window);

    // The window is listed before its page loads, so broadcasts sent meanwhile are queued for it.
    core->windows.push_back(window);
    const std::string url = core->config.frontend_url + wc.page;
    webkit_web_view_load_uri(window->view, url.c_str());
    if (wc.visible) gtk_widget_show_all(window->widget);
}

// Deliveries handed to the main thread by emit_all.
struct EmitTask {
    // The GLib source owns the task; free_emit deletes it after run_emit, or when the source is
    // removed.
    ShellCore* core;
    std::string event;
    std::string payload_js;
};

gboolean run_emit(gpointer data)
{
    auto* task = static_cast<EmitTask*>(data);
    broadcast(task->core, task->event, task->payload_js);
    // The task runs once, on the main thread.
    return G_SOURCE_REMOVE;
}

void free_emit(gpointer data)
{
    delete static_cast<EmitTask*>(data);
}

} // namespace

void ShellApp::emit_all(const std::string& event, const nlohmann::json& payload) const
{
    // This may be called from any thread. An invalid name is dropped, the payload is serialised on
    // the caller's thread, and the broadcast happens later on the main loop.
    if (!core_ || !is_valid_event_name(event)) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_emit, new EmitTask{core_, event, to_js(payload)}, free_emit);
}

Shell::Shell(CommandHandler commands, SetupHook setup, WindowEventHook on_window_event)
    : commands_(std::move(commands)), setup_(std::move(setup)), window_hook_(std::move(on_window_event))
{
}

boost::system::result<void, std::string> Shell::run(ShellConfig config)
{
    // The names go to the window system (WM_CLASS) when GTK opens the display.
    g_set_prgname(config.identifier.c_str());
    g_set_application_name(config.product_name.c_str());
    // The names must be set before this call, since GTK reads them when it opens the display.
    if (!gtk_init_check(nullptr, nullptr)) return std::string("cannot open the display");
    // The core lives until the process ends: the loop ends the process, and threads may still
    // send events through it until then.
    auto* core = new ShellCore{std::move(config), std::move(commands_), std::move(window_hook_), {}};
    ShellApp app(core);
    // Setup runs before any window exists, so it can prepare state that commands rely on.
    if (setup_) setup_(app);
    for (const auto& wc : core->config.windows)
        create_window(core, wc);
    // With no window configured, the run fails before the loop starts.
    if (core->windows.empty()) return std::string("no window to show");
    gtk_main();
    // _exit runs no atexit handlers or static destructors, so standard streams are flushed by hand
    // first.
    std::fflush(nullptr);
    ::_exit(0);
}

} // namespace zelvo::platform
