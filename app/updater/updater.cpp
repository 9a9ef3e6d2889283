/*
 * Finds, downloads, verifies and installs an update of the running program, and offers these steps
 * as commands. The order is fixed: check fills found_, download needs found_ and fills verified_,
 * and install needs verified_ and clears both. check and download send their requests through
 * get_within, which confines redirects. lock_ guards found_, verified_ and installed_ and is not
 * held during network or disk work; settings_ does not change after the constructor. The
 * registered commands share one Updater, so separate calls meet in the same state.
 */
#include "app/updater/updater.hpp"

#include "app/quit_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <random>

#include "service/client/net_errors.hpp"

namespace mivo::updater {
namespace {

std::string machine_arch() {
    utsname u{};
    if (uname(&u) != 0) return "x86_64";
    std::string m = u.machine;
    // Two spellings of one machine are folded together, so {{arch}} and a platforms key such as
    // "linux-aarch64" come out the same whichever the kernel reports. Other names pass unchanged.
    if (m == "amd64") return "x86_64";
    if (m == "arm64") return "aarch64";
    return m;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a value that contains the placeholder itself
    // cannot keep the loop running forever.
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

std::optional<std::string> header(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
        if (k.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size() && same; ++i) same = std::tolower((unsigned char)k[i]) == std::tolower((unsigned char)name[i]);
        if (same) return v;
    }
    return std::nullopt;
}

std::string absolute(std::string_view from, std::string_view location) {
    if (location.starts_with("https://") || location.starts_with("http://")) return std::string(location);
    if (!location.starts_with("/") || location.starts_with("//")) return {};
    auto scheme_end = from.find("://");
    if (scheme_end == std::string_view::npos) return {};
    return std::string(from.substr(0, from.find('/', scheme_end + 3))) + std::string(location);
}

std::expected<http::Response, http::Error> fetch_with_client(const std::string& url, const BodyPieces& pieces) {
    http::ClientConfig config;
    config.max_response_bytes = 512u << 20;
    auto client = http::Client::make(config);
    if (!client) return std::unexpected(client.error());
    http::Request req;
    req.url = url;
    http::SendOptions options;
    options.on_answer_bytes = pieces;
    return client->send(req, options);
}

std::optional<std::uint64_t> content_length(const http::Response& r) {
    auto text = header(r, "content-length");
    // Nineteen digits, at most 9999999999999999999, stay below 2^64, so the sum below cannot
    // overflow. A longer, empty or non-digit value counts as unknown, and the page gets a null
    // contentLength.
    if (!text || text->empty() || text->size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
    }
    return n;
}

// Turns the pieces of the package's answer into the page's progress messages.
class ProgressPacer {
public:
    // Only references are kept, and pieces() captures this: the events, the clock and the pacer
    // must outlive the request that reports to them.
    ProgressPacer(const DownloadEvents& events, Clock& clock) : events_(events), clock_(clock) {}
    BodyPieces pieces() {
        if (!events_) return {};
        return [this](const http::Response& so_far, std::size_t bytes) { piece(so_far, bytes); };
    }
    // The whole package is in.
    void finished(const http::Response& answer) {
        if (!events_) return;
        if (!started_) start(answer);
        flush();
        events_(nlohmann::json{{"event", "Finished"}});
    }

private:
    void start(const http::Response& r) {
        started_ = true;
        auto n = content_length(r);
        events_(nlohmann::json{{"event", "Started"},
                               {"data", {{"contentLength", n ? nlohmann::json(*n) : nlohmann::json(nullptr)}}}});
        // Started opens the first interval. With it at 0 ms and pieces of 10 bytes at 0, 60 and
        // 110 ms, the page gets one Progress of 30, at 110 ms.
        last_ = clock_.awake();
    }
    void piece(const http::Response& so_far, std::size_t bytes) {
        if (so_far.status != 200) return;  // a redirect's or a refusal's body is no part of the package
        if (!started_) start(so_far);
        held_ += bytes;
        if (clock_.awake() - last_ >= kProgressEvery) flush();
    }
    void flush() {
        last_ = clock_.awake();
        if (held_ == 0) return;
        events_(nlohmann::json{{"event", "Progress"}, {"data", {{"chunkLength", held_}}}});
        held_ = 0;
    }
    const DownloadEvents& events_;
    Clock& clock_;
    bool started_ = false;
    std::uint64_t held_ = 0;
    Nanos last_{};
};

std::string text_field(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view version) {
    std::string s(endpoint);
    replace_all(s, "{{target}}", target);
    replace_all(s, "{{arch}}", arch);
    replace_all(s, "{{current_version}}", version);
    return s;
}

std::string updates_prefix(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto path = url.find('/', scheme_end + 3);
    if (path == scheme_end + 3) return {};
    return std::string(url.substr(0, path)) + "/updates/";
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto parse = [](std::string_view v, std::array<std::uint64_t, 3>& out) -> bool {
        auto cut = v.find_first_of("-+");
        std::string_view core = v.substr(0, cut);
        for (int i = 0; i < 3; ++i) {
            auto dot = core.find('.');
            std::string_view part = core.substr(0, dot);
            // As in semantic versioning, a leading zero is refused: "1.02.3" does not parse, while
            // a lone "0" is a valid part. The empty test catches "" and "1..3".
            if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
            auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
            // from_chars stops at the first non-digit, so the end test refuses "3x"; a number too
            // large for 64 bits is reported in ec.
            if (ec != std::errc() || end != part.data() + part.size()) return false;
            if (i < 2) {
                if (dot == std::string_view::npos) return false;
                core.remove_prefix(dot + 1);
            } else if (dot != std::string_view::npos) {
                return false;
            }
        }
        return true;
    };
    std::array<std::uint64_t, 3> x{}, y{};
    if (!parse(a, x) || !parse(b, y)) return std::nullopt;
    // The arrays compare number by number from the left, so 0.10.0 is above 0.9.9, which a
    // comparison as text would reverse.
    if (x < y) return -1;
    if (x > y) return 1;
    // A pre-release sorts before its release.
    bool ap = a.find('-') != std::string_view::npos && a.find('-') < a.find('+');
    // A hyphen marks a pre-release only before any plus sign: in "1.0.0+a-b" it belongs to the
    // build metadata. Without a plus sign find gives npos, which is larger than any position, so
    // the test still holds.
    bool bp = b.find('-') != std::string_view::npos && b.find('-') < b.find('+');
    if (ap != bp) return ap ? -1 : 1;
    return 0;
}

std::optional<std::string> signed_version(std::string_view comment) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    auto next_word = [&](std::string_view& rest) {
        while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest.size() && !blank(rest[n])) ++n;
        std::string_view word = rest.substr(0, n);
        rest.remove_prefix(n);
        return word;
    };
    std::string_view rest = comment;
    for (std::string_view word = next_word(rest); !word.empty(); word = next_word(rest)) {
        // Only a whole word matches, and the first match decides: "file:mivo version v0.2.254"
        // gives "0.2.254", while "version x version 0.2.254" gives none, because "x" does not
        // parse when compared with itself.
        if (word != "version") continue;
        std::string_view version = next_word(rest);
        if (version.starts_with("v")) version.remove_prefix(1);
        if (!compare_versions(version, version)) return std::nullopt;
        return std::string(version);
    }
    return std::nullopt;
}

bool folder_is_users(const std::filesystem::path& file) {
    auto dir = file.parent_path();
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return false;
    // Both tests count: a folder may be writable through its group yet belong to another user, or
    // belong to this user with writing switched off. On false, install leaves the program file
    // alone.
    return st.st_uid == ::geteuid() && ::access(dir.c_str(), W_OK) == 0;
}

Status replace_program_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    std::random_device rd;
    // The temporary file shares the target's folder and so its file system, which rename needs to
    // swap the files in a single step. O_EXCL below turns a clash of random names into an error
    // instead of overwriting a file.
    auto tmp = target.parent_path() / ("." + target.filename().string() + ".update-" + std::to_string(rd()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return fail("the new program file could not be written: " + std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first, because close and unlink may change it before the message is
            // built.
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail("the new program file could not be written: " + std::string(std::strerror(e)));
        }
        done += std::size_t(n);
    }
    // The umask narrows the mode given to open (077 would leave 0700), so it is set again here.
    // fsync must come before the rename, or a power cut could leave the program's name on a file
    // whose bytes never reached the disk.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail("the new program file could not be written: " + std::string(std::strerror(e)));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail("the new program file could not take the old one's place: " + std::string(std::strerror(e)));
    }
    // Syncing the folder makes the rename itself last through a power cut. The new file is already
    // in place by now, so a failure here is not reported.
    int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// Fills the empty settings once, so the other methods call fetch and program_file without testing
// them. clock may stay null; download then picks the system clock.
Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {
    if (settings_.arch.empty()) settings_.arch = machine_arch();
    if (!settings_.fetch) settings_.fetch = fetch_with_client;
    if (!settings_.program_file) settings_.program_file = app::running_program_file;
}

// Returns the first answer that is not one of the five redirects, whatever its status, so callers
// test for 200 themselves. The starting address is not compared with prefix, only each redirect's
// target; an empty prefix refuses every redirect.
Result<http::Response> Updater::get_within(const std::string& url, const std::string& prefix,
                                           const BodyPieces& pieces) {
    std::string at = url;
    for (int hop = 0;; ++hop) {
        auto answer = settings_.fetch(at, pieces);
        if (!answer) return fail(told_net_error("updater", answer.error()));
        int code = answer->status;
        if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return std::move(*answer);
        // hop counts the redirects already followed: with a limit of 5, up to six requests are
        // sent, and a sixth redirect is an error.
        if (hop == kRedirectLimit) return fail("the update server sent too many redirects");
        auto location = header(*answer, "location");
        if (!location) return fail("the update server did not say where to go");
        std::string next = absolute(at, *location);
        if (prefix.empty() || next.empty() || !next.starts_with(prefix))
            return fail("the update server sent the request away from its updates");
        at = std::move(next);
    }
}

// Each failure returns before the lock is taken, so a failed check leaves an earlier found_ and
// verified_ as they were.
Result<nlohmann::json> Updater::check() {
    std::string url = fill_endpoint(settings_.endpoint, settings_.target, settings_.arch, settings_.current_version);
    auto answer = get_within(url, updates_prefix(url));
    if (!answer) return fail("the update check failed: " + answer.error());
    if (answer->status == 204) {
        std::lock_guard lk(lock_);
        found_.reset();
        verified_.reset();
        return nlohmann::json(nullptr);
    }
    if (answer->status != 200)
        return fail("the update check failed: the update server answered " + std::to_string(answer->status) + " (" +
                    url + ")");
    auto feed = nlohmann::json::parse(answer->body, nullptr, false);
    if (!feed.is_object()) return fail("the update server's answer is not an update description");
    FoundUpdate u;
    u.version = text_field(feed, "version");
    if (u.version.starts_with("v")) u.version.erase(0, 1);
    u.current_version = settings_.current_version;
    u.date = text_field(feed, "pub_date");
    u.body = text_field(feed, "notes");
    u.url = text_field(feed, "url");
    u.signature = text_field(feed, "signature");
    if (auto platforms = feed.find("platforms"); platforms != feed.end() && platforms->is_object()) {
        // An entry such as "linux-x86_64" replaces both top-level fields, even with empty text, so
        // the address of one is not mixed with the signature of the other.
        auto it = platforms->find(settings_.target + "-" + settings_.arch);
        if (it != platforms->end() && it->is_object()) {
            u.url = text_field(*it, "url");
            u.signature = text_field(*it, "signature");
        }
    }
    auto order = compare_versions(u.version, settings_.current_version);
    if (!order) return fail("the update server's version is not a version: " + u.version);
    if (u.url.empty() || u.signature.empty()) return fail("the update server named no package for this machine");
    std::lock_guard lk(lock_);
    // Bytes verified for an earlier find must not be installed under the version found now.
    verified_.reset();
    if (*order <= 0) {
        found_.reset();
        return nlohmann::json(nullptr);
    }
    found_ = u;
    return nlohmann::json{{"version", u.version}, {"currentVersion", u.current_version}, {"date", u.date}, {"body", u.body}};
}

Status Updater::download(const DownloadEvents& events) {
    std::optional<FoundUpdate> u;
    {
        std::lock_guard lk(lock_);
        u = found_;
    }
    if (!u) return fail("no update was found to download");
    // Read before the request, so an unusable key fails without a download.
    auto key = read_public_key(settings_.pubkey);
    if (!key) return fail(key.error());
    ProgressPacer pacer(events, settings_.clock ? *settings_.clock : system_clock());
    auto answer = get_within(u->url, updates_prefix(u->url), pacer.pieces());
    if (!answer) return fail("the update could not be downloaded: " + answer.error());
    if (answer->status != 200)
        return fail("the update could not be downloaded: the server answered " + std::to_string(answer->status));
    if (answer->body_failure)
        return fail("the update could not be downloaded: " + told_net_error("updater", *answer->body_failure));
    // Finished says only that the bytes are in; the signature and version checks below can still
    // fail the download.
    pacer.finished(*answer);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(answer->body.data()), answer->body.size());
    auto verified = verify_minisign(bytes, u->signature, *key);
    if (!verified) return fail(verified.error());
    // The feed's words are not signed; the trusted comment is. A package signed for another
    // version (an older one a feed still holds) is refused.
    auto version = signed_version(*verified);
    if (!version) return fail("the update's signature names no version, so it is not installed");
    if (*version != u->version)
        return fail("the update's signature is for version " + *version + ", not the " + u->version +
                    " the update server offered, so it is not installed");
    if (auto order = compare_versions(*version, settings_.current_version); !order || *order <= 0)
        return fail("the update's version " + *version + " is not newer than this copy's " + settings_.current_version +
                    ", so it is not installed");
    std::lock_guard lk(lock_);
    verified_ = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    return {};
}

bool Updater::has_verified_package() const {
    std::lock_guard lk(const_cast<std::mutex&>(lock_));
    return verified_.has_value();
}

Status Updater::install() {
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard lk(lock_);
        if (!verified_) return fail("no verified update is ready to install");
        // Copied so that the disk work runs without the lock. verified_ itself stays until
        // success, so a failed install can be tried again without a new download.
        bytes = *verified_;
    }
    auto program = settings_.program_file();
    if (!program) return fail(program.error());
    if (!folder_is_users(*program)) return fail(std::string(kPackageManagerInstalls));
    if (auto st = replace_program_file(*program, bytes); !st) return st;
    std::lock_guard lk(lock_);
    if (found_) installed_ = found_->version;
    verified_.reset();
    found_.reset();
    return {};
}

std::string Updater::installed_version() const {
    std::lock_guard lk(const_cast<std::mutex&>(lock_));
    return installed_;
}

namespace {

constexpr shell::Arg<std::optional<std::string>> kOnEvent{"onEvent"};
constexpr shell::Arg<std::optional<bool>> kRestartAfterInstall{"restartAfterInstall"};

// The download's progress as the calling window's event, when the call named one.
DownloadEvents progress_to(const std::shared_ptr<app::AppEvents>& events, const shell::Args& a) {
    const std::optional<std::string>& channel = a[kOnEvent];
    if (!channel || channel->empty() || !events) return {};
    return [events, channel = *channel, window = a.window](const nlohmann::json& message) {
        events->emit_to(window, channel, message);
    };
}

// The new program file is in place: start it, or end here. A main window the person had closed
// stays closed in the new program.
void install_and_restart(const UpdaterParts& parts, Updater& updater, const shell::Args& a, const shell::Responder& r) {
    if (auto st = updater.install(); !st) return r.fail(st.error());
    // The page is answered before after_install, which may end the program. An absent
    // restartAfterInstall counts as true.
    r.ok(nullptr);
    if (parts.end) parts.end->after_install(a[kRestartAfterInstall].value_or(true), updater.installed_version());
}

std::string key_of(std::string_view name) { return "plugin:updater|" + std::string(name); }

}  // namespace

// These names have to agree with the ones register_updater_commands adds. Only the two downloading
// commands take the window, because their progress events are sent to it.
shell::CommandList updater_command_list() {
    namespace arg = shell::arg;
    using R = shell::Route;
    return {"updater", "updater", {
        {"check", {}, R::task_no_args},
        {"download", {arg::window(), arg::opt_text("onEvent")}, R::task},
        {"install", {arg::opt_record<bool>("restartAfterInstall")}, R::task},
        {"download_and_install", {arg::window(), arg::opt_text("onEvent"), arg::opt_record<bool>("restartAfterInstall")},
         R::task},
    }};
}

// The command bodies share ownership of the updater, so what check finds is there for a later
// download. Registration stops at the first name the registry refuses, and the commands added
// before it are not taken back here.
Status register_updater_commands(shell::CommandRegistry& registry, std::shared_ptr<Updater> updater, UpdaterParts parts) {
    auto check = [updater](shell::App&, const shell::Args&, const shell::Responder& r) {
        auto found = updater->check();
        if (!found) return r.fail(found.error());
        r.ok(*found);
    };
    auto download = [updater, parts](shell::App&, const shell::Args& a, const shell::Responder& r) {
        if (auto st = updater->download(progress_to(parts.events, a)); !st) return r.fail(st.error());
        r.ok(nullptr);
    };
    auto install = [updater, parts](shell::App&, const shell::Args& a, const shell::Responder& r) {
        install_and_restart(parts, *updater, a, r);
    };
    auto download_and_install = [updater, parts](shell::App&, const shell::Args& a, const shell::Responder& r) {
        // This does not run check itself: without an update found earlier, download fails here and
        // nothing is installed.
        if (auto st = updater->download(progress_to(parts.events, a)); !st) return r.fail(st.error());
        install_and_restart(parts, *updater, a, r);
    };
    for (auto& [name, body] : std::initializer_list<std::pair<std::string_view, shell::CommandBody>>{
             {"check", check}, {"download", download}, {"install", install},
             {"download_and_install", download_and_install}})
        if (auto st = registry.add(key_of(name), body, shell::Blocks::yes); !st) return st;
    return {};
}

}  // namespace mivo::updater
