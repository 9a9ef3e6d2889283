/*
 * Gives mivo: links a handler in the person's own data folder unless an installed entry already
 * starts this program. register_url_scheme gathers paths from the environment into a SchemeSetup,
 * and register_url_scheme_with carries out the steps on that setup. It asks
 * installed_entry_handles_scheme first, and a yes ends the work with nothing written. Otherwise
 * scheme_entry_text builds the entry, which must be on disk before xdg-mime is run with its name.
 * exec_program takes off the string escapes before the quotes, the reverse of the order in which
 * exec_argument puts them on.
 */
#include "platform/shell/url_scheme.hpp"

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/runtime/child_descriptors.hpp"
#include "platform/shell/app_icon.hpp"
#include "platform/shell/relaunch.hpp"
#include "platform/shell/runtime_folder.hpp"

extern char** environ;

namespace mivo::shell {
namespace {

// An Exec argument: quoted, with ", `, $ and \ escaped inside the quotes, then the string
// escape of the desktop entry format (\ doubled) and % doubled for the field codes.
std::string exec_argument(const std::string& arg) {
    // Quoting has to come before doubling: the other way round, the backslashes that quoting adds
    // would stay single and be eaten as string escapes. /a$b becomes "/a\$b" in the first pass and
    // "/a\\$b" in the second, and a single backslash in the path ends up as four.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out.push_back(c);
    }
    return out;
}

// Tries the folders of a colon list in order and answers the first match. Empty and relative
// elements are skipped, so the working directory plays no part: of "bin::/usr/bin" just /usr/bin
// is searched.
std::optional<std::filesystem::path> find_in(std::string_view path, std::string_view name) {
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        // Without a further colon this takes all that is left, so the last folder is tried before
        // the loop ends.
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
            struct stat st {};
            // The regular-file test is needed because a folder that may be entered passes X_OK as
            // well.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    return find_in(path, name);
}

// The program an Exec line starts: its first argument, quoted ("...", a backslash before each ",
// `, $ and backslash inside) or up to the first blank, after the entry format's own escapes (a
// doubled backslash for one).
std::optional<std::string> exec_program(std::string_view exec) {
    std::string line;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) {
            char n = exec[++i];
            line.push_back(n == 's' ? ' ' : n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n);
        } else {
            line.push_back(exec[i]);
        }
    }
    std::string out;
    // Second layer: "/a\$b" %u gives /a$b here, and what follows the closing quote is ignored.
    if (!line.empty() && line.front() == '"') {
        for (std::size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) out.push_back(line[++i]);
            else if (line[i] == '"') return out;
            else out.push_back(line[i]);
        }
        return std::nullopt;  // no closing quote
    }
    auto end = line.find_first_of(" \t");
    out = line.substr(0, end);
    if (out.empty()) return std::nullopt;
    return out;
}

// The value of `key` in the entry's [Desktop Entry] group; none when the entry has no such key.
std::optional<std::string> entry_value(const std::string& text, std::string_view key) {
    // Keys of other groups, such as those of a desktop action, must not count, so the flag is set
    // anew at each group header. The first matching line wins.
    bool in_group = false;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.front() == '[') {
            in_group = line == "[Desktop Entry]";
            continue;
        }
        // A matching start is not enough, since a longer key may begin the same way. Looking for
        // "Exec", the line "ExecX=1" passes here but is dropped below, because the next character
        // is no equals sign.
        if (!in_group || line.size() <= key.size() || line.substr(0, key.size()) != key) continue;
        auto rest = line.substr(key.size());
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '=') continue;
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        return std::string(rest);
    }
    return std::nullopt;
}

// A desktop entry's text; none when it cannot be read or is larger than an entry can sensibly be.
std::optional<std::string> read_entry(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(std::istreambuf_iterator<char>(in), {});
    // Exactly 65536 bytes still pass. A larger entry counts as unreadable, so
    // installed_entry_handles_scheme goes on to the next folder.
    if (in.bad() || text.size() > (1u << 16)) return std::nullopt;
    return text;
}

// Compares the files the paths lead to, not their spelling, so a symbolic link to the program
// counts as the program. An error, such as a missing file, counts as different.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Runs the command without a shell; answers its exit status (127 when it could not start,
// 128 + the signal when one ended it).
int run_command(const std::vector<std::string>& argv) {
    // The pointers refer to the strings in argv, which must stay unchanged until the spawn. argv
    // must not be empty, and its first element must be a path, because posix_spawn does not search
    // PATH.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    close_all_but_standard(actions);
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return 127;
    int status = 0;
    // A signal can interrupt the wait. Without the retry the child's status would be lost and the
    // child left unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    // Exit status 3 is answered as 3, an end by signal 9 as 137.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

std::string failure_line(std::string_view what, unsigned code) {
    return "mivo: could not register the mivo: scheme (" + std::string(what) + "): " + std::to_string(code) + "\n";
}

}  // namespace

std::optional<std::string> scheme_entry_text(const std::string& program) {
    // An entry is read line by line, so a newline in the path would end the Exec line and turn the
    // rest into a line of its own. The bytes are taken as unsigned so that those of UTF-8 letters,
    // 0x80 and up, do not turn negative and fall below 0x20.
    for (unsigned char c : program)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Mivo\n";
    text += "Icon=" + std::string(kAppIconName) + "\n";
    // /opt/mivo gives Exec="/opt/mivo" %u. The %u stays outside exec_argument, which would double
    // its percent sign and make it plain text instead of the place for the link.
    text += "Exec=" + exec_argument(program) + " %u\n";
    text += "MimeType=x-scheme-handler/mivo;\n";
    text += "NoDisplay=true\n";
    text += "Terminal=false\n";
    return text;
}

bool installed_entry_handles_scheme(const std::filesystem::path& program,
                                    const std::vector<std::filesystem::path>& data_dirs, std::string_view path_env) {
    for (const auto& dir : data_dirs) {
        auto entry = dir / "applications" / std::string(kInstalledEntryName);
        auto text = read_entry(entry);
        if (!text) continue;
        // The first entry of that name is the one the desktop uses: it hides those of later folders.
        auto types = entry_value(*text, "MimeType");
        auto exec = entry_value(*text, "Exec");
        if (!types || !exec) return false;
        bool handles = false;
        // Whole list elements are compared, so a longer type that merely begins with
        // x-scheme-handler/mivo does not match. In "text/plain;x-scheme-handler/mivo;" the second
        // element matches, and the closing semicolon leaves an empty rest that ends the loop.
        std::string_view rest(*types);
        while (!rest.empty()) {
            auto semi = rest.find(';');
            if (rest.substr(0, semi) == "x-scheme-handler/mivo") handles = true;
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
        auto started = exec_program(*exec);
        if (!handles || !started) return false;
        std::optional<std::filesystem::path> file;
        // A slash marks a path, taken as it stands; a bare name is looked up in path_env, not in
        // the PATH of this process.
        if (started->find('/') != std::string::npos) file = std::filesystem::path(*started);
        else file = find_in(path_env, *started);
        return file && same_file(*file, program);
    }
    return false;
}

bool register_url_scheme_with(const SchemeSetup& setup) {
    if (installed_entry_handles_scheme(setup.program, setup.data_dirs, setup.path_env)) return true;
    auto report = [&](std::string_view what, unsigned code) {
        std::string line = failure_line(what, code);
        if (setup.error_line) setup.error_line(line);
        else std::fputs(line.c_str(), stderr);
    };
    // The text comes before any change on disk, so a path that cannot be written in an entry
    // leaves no folder behind.
    auto text = scheme_entry_text(setup.program.string());
    if (!text) return false;
    std::filesystem::path entry = setup.applications / std::string(kSchemeEntryName);
    std::error_code ec;
    std::filesystem::create_directories(setup.applications, ec);
    if (ec) {
        report(entry.string(), unsigned(ec.value()));
        return false;
    }
    if (int err = write_file_atomically(entry, *text, 0644); err != 0) {
        report(entry.string(), unsigned(err));
        return false;
    }
    // Without xdg-mime the written entry alone counts as success.
    if (setup.xdg_mime) {
        // Each element reaches the program as one argument with no shell between, so a path with
        // blanks needs no quoting here.
        std::vector<std::string> argv = {setup.xdg_mime->string(), "default", std::string(kSchemeEntryName),
                                         "x-scheme-handler/mivo"};
        if (int status = run_command(argv); status != 0) {
            report("xdg-mime default mivo.desktop x-scheme-handler/mivo", unsigned(status));
            return false;
        }
    }
    return true;
}

void register_url_scheme() {
    const auto& program = started_program_file();
    if (!program || program->empty()) return;
    auto home = user_data_home();
    if (!home) return;
    SchemeSetup setup;
    setup.program = *program;
    setup.applications = *home / "applications";
    setup.xdg_mime = find_in_path("xdg-mime");
    // The data folders of the XDG base directory rules: the person's own first, then the system's.
    setup.data_dirs.push_back(*home);
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // An empty XDG_DATA_DIRS is treated like an unset one. The order of the list is kept, because
    // the first folder with a readable installed entry decides.
    std::string_view rest = dirs && *dirs ? std::string_view(dirs) : std::string_view("/usr/local/share:/usr/share");
    while (!rest.empty()) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') setup.data_dirs.emplace_back(std::string(dir));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    // Without a PATH path_env stays empty: an installed entry with a bare program name then finds
    // no file, while one with a full path can still match.
    if (const char* path = std::getenv("PATH")) setup.path_env = path;
    register_url_scheme_with(setup);
}

}  // namespace mivo::shell
