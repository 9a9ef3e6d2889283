// A copy of the program for the restart test: at start it installs the update that its folder offers
// through the updater's command, as the main page's "download_and_install" does, and the command
// restarts it.
// Usage: <program> <folder> [arguments...]. The folder holds "key.pub" (the minisign public-key file)
// and "package" with "package.minisig" (the new program and its signature). Every start appends
// "old" and its arguments to <folder>/runs; a start that finds a line there already (the old program
// started again) ends with code 3 and installs nothing. Code 4: the install failed (the reason on
// standard error).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/program_end.hpp"
#include "app/tray_after_update_marker.hpp"
#include "app/updater/updater.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/app_builder.hpp"
#include "platform/shell/browser/browser_backend.hpp"
#include "platform/shell/relaunch.hpp"

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mivo;
    (void)shell::started_program_file();  // as the program's entry does
    if (argc < 2) return 2;
    const std::filesystem::path folder = argv[1];
    const std::vector<std::string> args(argv, argv + argc);
    const bool again = !slurp(folder / "runs").empty();
    {
        std::ofstream runs(folder / "runs", std::ios::app);
        runs << "old";
        for (int i = 2; i < argc; ++i) runs << ' ' << argv[i];
        runs << '\n';
    }
    if (again) return 3;

    const std::string feed = "https://updates.example/updates/linux/x86_64/0.2.253";
    const std::string package_url = "https://updates.example/updates/packages/mivo-0.2.254";
    const nlohmann::json description{{"version", "0.2.254"}, {"url", package_url},
                                     {"signature", slurp(folder / "package.minisig")}};
    updater::UpdaterSettings settings;
    settings.endpoint = "https://updates.example/updates/{{target}}/{{arch}}/{{current_version}}";
    settings.pubkey = slurp(folder / "key.pub");
    settings.current_version = "0.2.253";
    settings.arch = "x86_64";
    settings.fetch = [&](const std::string& url, const updater::BodyPieces&) -> std::expected<http::Response, http::Error> {
        http::Response r;
        r.status = 404;
        if (url == feed || url == package_url) r.status = 200;
        if (url == feed) r.body = description.dump();
        if (url == package_url) r.body = slurp(folder / "package");
        return r;
    };
    auto updater = std::make_shared<updater::Updater>(std::move(settings));
    auto table = shell::table_of({updater::updater_command_list()});
    if (!table) return 5;
    auto registry = std::make_shared<shell::CommandRegistry>(*table);
    // The program's end after the install, as the program's start binds it.
    auto end = std::make_shared<app::ProgramEnd>(app::come_back_to_tray);
    if (!updater::register_updater_commands(*registry, updater, {nullptr, end})) return 5;

    shell::BrowserOptions options;
    options.runtime_folder = folder / "run";
    options.announce = [](std::string_view) {};
    shell::AppBuilder builder;
    builder.identifier("app.mivo.restart-test").args(args);
    builder.setup([updater, registry, end](shell::App& app) -> Status {
        end->bind(&app);
        if (auto found = updater->check(); !found || found->is_null())
            return fail("no update was found: " + (found ? found->dump() : found.error()));
        const std::string key = "plugin:updater|download_and_install";
        shell::Responder responder(key, [&app](shell::Answer a) {
            if (a.kind != shell::Answer::Kind::failure) return;
            std::fprintf(stderr, "%s\n", a.failure.c_str());
            app.exit(4);
        });
        auto read = shell::read_args(registry->table().find(key)->spec, "main", json::CallArgs());
        if (!read) return fail(read.error());
        // As the dispatcher runs a blocking command: on the blocking pool.
        if (!blocking_pool().submit([&app, registry, key, read = *read, responder] {
                (*registry->body(key))(app, read, responder);
            }))
            return fail("the blocking pool is not running");
        return {};
    });
    auto app = builder.build(std::make_shared<shell::BrowserBackend>(std::move(options)));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 5;
    }
    const int code = (*app)->run();
    end->bind(nullptr);
    std::exit(code);
}
