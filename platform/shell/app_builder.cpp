/*
 * Collects an application's parts through chained setters, then turns them into an App in one
 * build step. The setters only store or append to the shared Parts; nothing is checked or started
 * until build(). There the plugin names are checked first, then the parts go into App::Impl, the
 * backend starts with that Impl as its host, and the plugins' setup hooks run last, since they are
 * handed the App. An error on the way returns at once and destroys the App made so far.
 */
#include "platform/shell/app_builder.hpp"

#include <exception>
#include <optional>

#include "platform/shell/app_impl.hpp"

namespace mivo::shell {

struct AppBuilder::Parts {
    std::string identifier = "app.mivo.desktop";
    std::vector<std::string> args;
    // Kept optional so that an explicitly empty list differs from none given: only the latter
    // falls back to args in build().
    std::optional<std::vector<std::string>> restart_args;
    std::vector<Plugin> plugins;
    std::vector<std::string> global_scripts;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    CommandHandler invoke;
    SetupHook setup;
    std::vector<WindowEventHandler> window_handlers;
    std::shared_ptr<CommandGate> gate;
    std::vector<WindowConfig> windows;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
// Defined here because destroying the unique_ptr needs the complete Parts, which the header only
// declares.
AppBuilder::~AppBuilder() = default;
// The source builder is left with a null parts_, so its setters and build() must not be called
// afterwards.
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::identifier(std::string id) {
    parts_->identifier = std::move(id);
    return *this;
}
AppBuilder& AppBuilder::args(std::vector<std::string> args) {
    parts_->args = std::move(args);
    return *this;
}
AppBuilder& AppBuilder::restart_args(std::vector<std::string> args) {
    parts_->restart_args = std::move(args);
    return *this;
}
AppBuilder& AppBuilder::plugin(Plugin plugin) {
    parts_->plugins.push_back(std::move(plugin));
    return *this;
}
AppBuilder& AppBuilder::global_script(std::string script) {
    parts_->global_scripts.push_back(std::move(script));
    return *this;
}
AppBuilder& AppBuilder::manage_any(std::type_index type, std::shared_ptr<void> value) {
    parts_->states.emplace_back(type, std::move(value));
    return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    parts_->invoke = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
    parts_->setup = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    parts_->window_handlers.push_back(std::move(handler));
    return *this;
}
AppBuilder& AppBuilder::command_gate(std::shared_ptr<CommandGate> gate) {
    parts_->gate = std::move(gate);
    return *this;
}
AppBuilder& AppBuilder::window(WindowConfig config) {
    parts_->windows.push_back(std::move(config));
    return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(std::shared_ptr<Backend> backend) {
    if (!backend) return fail("no shell backend was given");
    auto& p = *parts_;
    for (std::size_t i = 0; i < p.plugins.size(); ++i) {
        const auto& name = p.plugins[i].name;
        // ':' and '|' separate the pieces of "plugin:<name>|<command>", so a name such as "a|b"
        // would make the command ambiguous.
        if (name.empty() || name == "core" || name.find_first_of(":|") != std::string::npos)
            return fail("the plugin name \"" + name + "\" is reserved or malformed");
        // Compares with the earlier plugins only: the third is checked against the first two, so
        // each pair is compared once.
        for (std::size_t j = 0; j < i; ++j)
            if (p.plugins[j].name == name) return fail("the plugin " + name + " is registered twice");
    }

    auto impl = std::make_unique<App::Impl>();
    impl->identifier = p.identifier;
    impl->args = p.args;
    impl->restart_args = p.restart_args.value_or(p.args);
    impl->plugins = p.plugins;
    impl->invoke = p.invoke;
    impl->setup = p.setup;
    impl->window_handlers = p.window_handlers;
    impl->gate = p.gate;
    impl->start_windows = p.windows;
    impl->backend = backend;
    // The App takes the managed states over: they end with it, not with this builder.
    for (auto& [type, value] : p.states) impl->states.emplace(type, std::move(value));
    // Drops the moved-from entries. For two values of one type, emplace keeps the first. The other
    // parts were copied, but a second build() would start without these states.
    p.states.clear();

    std::vector<std::string> scripts = p.global_scripts;
    for (const auto& plugin : p.plugins)
        if (!plugin.init_script.empty()) scripts.push_back(plugin.init_script);

    // Ownership moves into the App on the next line; this pointer still reaches the same Impl.
    App::Impl* raw = impl.get();
    std::unique_ptr<App> app(new App(std::move(impl)));
    if (auto st = backend->start(*raw, std::move(scripts)); !st) return fail("the shell could not start: " + st.error());

    // Runs the App's own copies of the hooks, not the builder's.
    for (auto& plugin : raw->plugins) {
        if (app->exit_code()) break;
        if (!plugin.setup) continue;
        Status st;
        // An exception from a hook becomes a failed Status, so build() reports it with the
        // plugin's name like a returned failure.
        try {
            st = plugin.setup(*app);
        } catch (const std::exception& e) {
            st = fail(e.what());
        } catch (...) {
            st = fail("unknown failure");
        }
        if (!st) return fail("the plugin " + plugin.name + " failed to start: " + st.error());
    }
    return app;
}

}  // namespace mivo::shell
