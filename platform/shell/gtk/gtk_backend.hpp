// The GTK shell: each window a GtkWindow holding one WebKitGTK web view. Pages come from the
// embedded UI through the "mivo-ui" URI scheme (no network); the page bridge is the script message
// handler "mivo" (page -> native, the same JSON messages as the browser bridge) and
// window.__MIVO_BRIDGE__.receive(text) (native -> page). The backend's first init script defines
// window.__MIVO_BRIDGE__ = {transport: "gtk", label, send(text), onmessage, receive(text), take()};
// messages that come before the page sets onmessage wait and are handed over by take().
//
// GTK runs on the thread that starts the backend and runs its loop; calls from other threads are
// carried to it and waited for.
#pragma once
#include <memory>
#include <string>

#include "platform/shell/backend.hpp"
#include "platform/shell/bridge/page_assets.hpp"

typedef struct _GtkWindow GtkWindow;  // as GTK declares it

namespace mivo::shell {

inline constexpr std::string_view kGtkScheme = "mivo-ui";
inline constexpr std::string_view kGtkOrigin = "mivo-ui://app";

struct GtkOptions {
    std::string identifier = "app.mivo.desktop";
    AssetLookup assets;
    // The name people read (panels, the tray's title); empty: GLib's default, the program's file name.
    std::string application_name;
    // The windows' icon, by its name in the icon theme; empty: none.
    std::string icon_name;
    // The web engine keeps the pages' storage in $XDG_DATA_HOME/<storage_name> and its caches in
    // $XDG_CACHE_HOME/<storage_name>, both closed to other users (web_storage.hpp). The name is the
    // one the engine took from the program's file name before, so that a stored sign-in stays.
    std::string storage_name = "mivo";
};

// Whether GTK can open the display named by the environment (DISPLAY / WAYLAND_DISPLAY).
bool gtk_display_answers();

// The native process draws no GL: the web views draw in their own processes without GL
// compositing and hand the native side plain pixels. Left alone, GDK and WebKit still open the GL
// driver at start (to choose visuals, to learn what the GPU offers), and with a software GL that
// maps tens of megabytes of compiler into the process. This keeps them from it on X11 (a Wayland
// session is left as it is): call it first in main, while the process has one thread, since it sets
// variables of the environment (those the user set are left as they are). GtkBackend::start takes
// them back out once GTK and WebKit have read them, before any web view process starts;
// take_gl_settings_back does the same where the GTK shell is not used, so no program started later
// inherits them.
void keep_gl_out_of_this_process();
void take_gl_settings_back();

class GtkBackend final : public Backend {
public:
    explicit GtkBackend(GtkOptions options);
    ~GtkBackend() override;

    std::string_view name() const override { return "gtk"; }
    Status start(BackendHost& host, std::vector<std::string> plugin_scripts) override;
    void stop() override;
    Status build_window(const WindowConfig& config) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    Status destroy_window(std::string_view label) override;
    Status change_window(std::string_view label, const WindowChange& change) override;
    Result<WindowReading> read_window(std::string_view label) const override;
    Status eval(std::string_view label, std::string_view script) override;
    void deliver_event(std::span<const std::string> labels, std::string_view event,
                       std::string_view payload_json) override;
    std::optional<PhysicalPosition> cursor_position() const override;
    Result<PointerOverWindow> pointer_over(std::string_view label) const override;
    bool wake_on_motion(std::function<void()> poke) override;
    std::vector<Monitor> monitors() const override;
    std::optional<FrameExtents> frame_extents() const override;
    Status allow_microphone(std::string_view label) override;
    bool owns_loop() const override { return true; }
    void run_loop(const std::function<void()>& drain) override;
    void wake_loop() override;
    void stop_loop() override;
    Status relaunch(const std::vector<std::string>& args) override;

    // The window's GtkWindow, on the GTK thread only; null for a label with no window. What a file
    // panel that the window asks for belongs to.
    GtkWindow* toplevel(std::string_view label) const;

    // For tests: the address the window's web view shows, and the page's title.
    Result<std::string> page_uri(std::string_view label) const;
    Result<std::string> page_title(std::string_view label) const;
    // The window's place and inner size as the X server has them (X11 only).
    Result<std::pair<PhysicalPosition, PhysicalSize>> server_geometry(std::string_view label) const;
    // The window's X id, for a test that acts on it as another client would (X11 only).
    Result<std::uint32_t> server_window(std::string_view label) const;
    // The depth of the window's visual as the X server has it (32 for a window with an alpha channel).
    Result<std::uint32_t> server_depth(std::string_view label) const;
    // Asks to close the window as its close button does.
    Status user_close(std::string_view label);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mivo::shell
