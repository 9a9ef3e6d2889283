// The browser shell: serves the program's windows to a web browser on 127.0.0.1.
//
// Every run makes a random 32-byte token. Each built window is announced on standard error as
//   [mivo] window <label>: http://127.0.0.1:<port>/<page>?window=<label>#token=<hex>
// and {"port":P,"token":"hex"} is written to $XDG_RUNTIME_DIR/<identifier>/browser-shell.json (0600).
// Unless a port is chosen, the port of the last start is taken again while it is free (port_file).
// Pages and assets come from the embedded UI (asset lookup). The bridge is a WebSocket at
// /bridge?window=<label>: the label must name a built window, Host must be 127.0.0.1:<port>, an
// Origin other than http://127.0.0.1:<port> is refused, and the first message must be
// {"token":"hex"}; nothing is served to a request that fails these checks. Commands of a socket
// run as coming from its window; events reach every socket of their window(s) that listens to them.
// Windows (visible, focused, place, size) are kept in memory; there is no monitor and no cursor.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell/backend.hpp"
#include "platform/shell/bridge/page_assets.hpp"

namespace mivo::shell {

struct BrowserOptions {
    std::string identifier = "app.mivo.desktop";
    std::uint16_t port = 0;  // 0: an ephemeral port; one that cannot be listened on gives way to an ephemeral one
    // With no port chosen: where the port is kept from one start to the next (kept_port.hpp). The
    // kept port is listened on again while it is free; a taken one gives way to an ephemeral one,
    // which is kept instead. None: nothing is kept.
    std::optional<std::filesystem::path> port_file;
    AssetLookup assets;
    // Where browser-shell.json goes; default $XDG_RUNTIME_DIR/<identifier>. Not written when neither exists.
    std::optional<std::filesystem::path> runtime_folder;
    // Whether this copy writes browser-shell.json: a copy that hands its launch to the running one
    // leaves that copy's file as it is.
    bool write_shell_file = true;
    // Receives each window's line (without "[mivo] "); default: standard error as "[mivo] " + line
    // (announce_line), whatever MIVO_LOG says: scripts and tests read the address there.
    std::function<void(std::string_view)> announce;
    std::size_t max_message_bytes = 8u << 20;                 // larger frames close the socket
    std::chrono::milliseconds token_wait{5'000};              // time for the first message
    std::chrono::milliseconds request_wait{5'000};            // time for a page request's head
    std::size_t max_unproven = 64;                            // connections without the token at once
};

class BrowserBackend final : public Backend {
public:
    explicit BrowserBackend(BrowserOptions options);
    ~BrowserBackend() override;

    // The port listened on, once started.
    std::uint16_t port() const;

    std::string_view name() const override { return "browser"; }
    Status start(BackendHost& host, std::vector<std::string> plugin_scripts) override;
    void stop() override;
    Status build_window(const WindowConfig& config) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    Status destroy_window(std::string_view label) override;
    Status change_window(std::string_view label, const WindowChange& change) override;
    Result<WindowReading> read_window(std::string_view label) const override;
    // The bridge carries no scripts to a page: always fails.
    Status eval(std::string_view label, std::string_view script) override;
    void deliver_event(std::span<const std::string> labels, std::string_view event,
                       std::string_view payload_json) override;
    std::optional<PhysicalPosition> cursor_position() const override { return std::nullopt; }
    Result<PointerOverWindow> pointer_over(std::string_view label) const override;
    std::vector<Monitor> monitors() const override { return {}; }
    Status relaunch(const std::vector<std::string>& args) override;
    std::optional<std::string> page_address(std::string_view label) const override;

    // Until run_loop, the bridge is served by a thread of its own; run_loop takes the bridge over
    // onto the calling thread, which then runs the shell's tasks between the bridge's reads and
    // writes, so a command and its answer never wait for another thread to wake.
    bool owns_loop() const override { return true; }
    void run_loop(const std::function<void()>& drain) override;
    void wake_loop() override;
    void stop_loop() override;

    struct Impl;

private:
    std::string address_of(const WindowConfig& config) const;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mivo::shell
