// Packages signed by Debian's minisign; the feed and the package come from a server played by the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "app/updater/updater.hpp"
#include "tests/app/app_fixture.hpp"

extern char** environ;

namespace mivo::updater {
namespace {

namespace fs = std::filesystem;

// Reads the file as bytes. One that can't be opened gives an empty string, so a missing file shows
// up as a failed comparison, not as an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A minisign key pair made by the minisign program in a folder of its own under d. The files stay
// on disk, since sign() and pub_file() read them again, and they go when the fixture removes its
// folder.
struct Keys {
    fs::path dir;
    explicit Keys(const fs::path& d, const std::string& name) : dir(d / name) {
        fs::create_directories(dir);
        // -W leaves the secret key without a password, and standard input is /dev/null, so the
        // command can't stop to wait for someone to type.
        std::string cmd = "minisign -G -W -f -p '" + (dir / "pub").string() + "' -s '" + (dir / "sec").string() +
                          "' >/dev/null 2>&1 </dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string pub_file() const { return slurp(dir / "pub"); }
    // The signature of `bytes` as minisign writes it; `legacy` signs the file itself, not its hash.
    std::string sign(const std::string& bytes, bool legacy = false,
                     const std::string& comment = "file:mivo version 0.2.254") const {
        // The stream on the next line is a temporary, closed at the end of its statement, so the
        // bytes are in the file before minisign reads it. Calls on one Keys share these file names
        // and overwrite each other's files; a caller keeps the returned text, not the file.
        auto file = dir / "package";
        { std::ofstream(file, std::ios::binary) << bytes; }
        // The comment becomes a single-quoted shell word: tabs and spaces in it reach minisign
        // unchanged, but it must not hold a single quote. -t makes it the trusted comment, which
        // is signed as well.
        std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (dir / "sec").string() +
                          "' -m '" + file.string() + "' -x '" + (dir / "package.minisig").string() + "' -t '" +
                          comment + "' >/dev/null 2>&1 </dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return slurp(dir / "package.minisig");
    }
};

// Base64 with padding. Three bytes are packed into 24 bits and cut into four 6-bit indexes into t;
// "hi" is 0x6869, which gives the indexes 26, 6 and 36 and one '=', so "aGk=".
std::string b64(const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap round for a string shorter than two
    // bytes. The loop leaves i at the first byte of the unfinished group, with none, one or two
    // bytes to go.
    for (; i + 2 < s.size(); i += 3) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// Gives each test a temporary folder with two key pairs, a program file to update and a site that
// answers by address. The Updaters it makes hold callbacks into this object and a pointer to its
// clock, so they must not outlive it; changes to site, piece or program reach them at once,
// because the callbacks read the members on each call.
struct Fixture : ::testing::Test {
    fs::path dir;
    std::unique_ptr<Keys> keys, other;
    std::map<std::string, http::Response> site;  // by address
    std::vector<std::string> asked;
    fs::path program;
    const std::string feed = "https://updates.example/updates/linux/x86_64/0.2.253";
    const std::string package = "#!/bin/sh\necho new mivo\n";
    VirtualClock clock;
    // Size of a body piece and the virtual time before each. By default the 24 bytes of the
    // package come as six pieces, the last at 180 ms. The size must not be 0, or the delivery loop
    // would never move on.
    std::size_t piece = 4;
    std::chrono::milliseconds piece_time{30};

    void SetUp() override {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("mivo-updater-" + std::to_string(rd()));
        fs::create_directories(dir / "bin");
        keys = std::make_unique<Keys>(dir, "ours");
        other = std::make_unique<Keys>(dir, "theirs");
        program = dir / "bin" / "mivo";
        { std::ofstream(program) << "old"; }
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static http::Response answer(std::uint16_t status, std::string body = {}, http::Headers headers = {}) {
        http::Response r;
        r.status = status;
        r.body = std::move(body);
        r.headers = std::move(headers);
        return r;
    }
    // Fills the feed and the package address, replacing what either held. A test that wants
    // another answer for the package must set it after this call. The whole signature file goes
    // into the JSON as base64.
    void serve_update(const std::string& version, const std::string& package_url, const std::string& signature) {
        nlohmann::json j{{"version", version}, {"notes", "Faster."}, {"pub_date", "2026-12-01T10:00:00Z"},
                         {"url", package_url}, {"signature", b64(signature)}};
        site[feed] = answer(200, j.dump());
        site[package_url] = answer(200, package);
    }
    Updater make(std::string pubkey = {}) { return Updater(settings(std::move(pubkey))); }
    // With no key given, the fixture's own public key file is used, in base64. The endpoint's
    // placeholders, filled with the version and arch below and the target linux, give the address
    // in feed.
    UpdaterSettings settings(std::string pubkey = {}) {
        UpdaterSettings s;
        s.endpoint = "https://updates.example/updates/{{target}}/{{arch}}/{{current_version}}";
        s.pubkey = pubkey.empty() ? b64(keys->pub_file()) : pubkey;
        s.current_version = "0.2.253";
        s.arch = "x86_64";
        // Notes the address before looking it up, so unknown addresses are kept too; one that site
        // doesn't hold gets 404. The complete answer is returned in the end whether or not pieces
        // were told.
        s.fetch = [this](const std::string& url,
                         const BodyPieces& pieces) -> std::expected<http::Response, http::Error> {
            asked.push_back(url);
            auto it = site.find(url);
            if (it == site.end()) return answer(404);
            // The body arrives in pieces of `piece` bytes, `piece_time` apart on the virtual clock.
            if (pieces) {
                // The piece callback gets the status and headers with an empty body, and the size
                // of each piece; the bytes themselves come with the return value.
                http::Response so_far = it->second;
                so_far.body.clear();
                for (std::size_t at = 0; at < it->second.body.size(); at += piece) {
                    // The clock moves before the piece is told, so the first arrives at
                    // piece_time, not at 0. The last one is what remains: 24 bytes in tens are
                    // told as 10, 10 and 4.
                    clock.advance(piece_time);
                    pieces(so_far, std::min(piece, it->second.body.size() - at));
                }
            }
            return it->second;
        };
        s.clock = &clock;
        s.program_file = [this]() -> Result<fs::path> { return program; };
        return s;
    }
};

TEST_F(Fixture, ASignedPackageIsInstalledOverTheProgramFile) {
    // minisign can sign a hash of the file or, with -l, the file itself; both forms have to
    // install. The program is put back to "old" for each, so the second round can't pass on the
    // first one's result.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "signed over the file" : "signed over its hash");
        { std::ofstream(program) << "old"; }
        serve_update("0.2.254", "https://downloads.example/mivo-0.2.254", keys->sign(package, legacy));
        auto u = make();
        auto found = u.check();
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_EQ(*found, (nlohmann::json{{"version", "0.2.254"}, {"currentVersion", "0.2.253"},
                                          {"date", "2026-12-01T10:00:00Z"}, {"body", "Faster."}}));
        EXPECT_EQ(asked.front(), feed);  // the placeholders are filled
        auto st = u.download();
        ASSERT_TRUE(st.has_value()) << st.error();
        st = u.install();
        ASSERT_TRUE(st.has_value()) << st.error();
        EXPECT_EQ(slurp(program), package);
        struct stat info{};
        ASSERT_EQ(::stat(program.c_str(), &info), 0);
        // The old file was made by an ofstream and had no execute bits, so the mode can't have
        // been taken over from it; the install has to set it.
        EXPECT_EQ(info.st_mode & 0777, 0755u);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "bin"), fs::directory_iterator()), 1);  // no leftovers
    }
}

TEST_F(Fixture, WhatDoesNotVerifyIsRefusedAndNothingIsInstalled) {
    std::string good = keys->sign(package);
    std::string tampered_comment = good;
    // Both texts are 15 characters long, so nothing else in the signature file moves. The
    // package's own signature still holds; what breaks is the second one, which covers the trusted
    // comment.
    tampered_comment.replace(tampered_comment.find("version 0.2.254"), 15, "version 9.9.999");
    struct Row {
        const char* name;
        std::string signature;
        std::string served;  // the package bytes the server hands out
        std::string pubkey;  // empty: ours
        std::string failure;
    } rows[] = {
        {"another key", other->sign(package), package, {}, "the update was signed with another key"},
        {"a tampered package", good, package + " ", {}, "the update's signature does not match the package"},
        {"a tampered trusted comment", tampered_comment, package, {},
         "the update's trusted comment does not match its signature"},
        {"not a signature", "hello", package, {}, "the update's signature is not a minisign signature"},
        {"the configured key is another", good, package, b64(other->pub_file()), "the update was signed with another key"},
        {"a configured key that is no key", good, package, "bm90IGEga2V5", "the update key is not a minisign public key"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        serve_update("0.2.254", "https://downloads.example/p", r.signature);
        site["https://downloads.example/p"] = answer(200, r.served);
        auto u = make(r.pubkey);
        // check() succeeds in each row, even with an unusable key: key and signature are judged in
        // download().
        ASSERT_TRUE(u.check().has_value());
        auto st = u.download();
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error(), r.failure);
        EXPECT_FALSE(u.has_verified_package());
        auto in = u.install();
        ASSERT_FALSE(in.has_value());
        EXPECT_EQ(in.error(), "no verified update is ready to install");
        EXPECT_EQ(slurp(program), "old");
    }
}

// A feed that names a newer version but serves an older package, validly signed for that older
// version, installs nothing; so does a package whose signature names no version, or one signed
// for a version that is not newer than the running one.
TEST_F(Fixture, OnlyThePackageSignedForTheFeedsNewerVersionInstalls) {
    struct Row {
        const char* name;
        std::string feed_version;
        // Goes to minisign as the trusted comment, so it is signed along with the package; the
        // version is read from here and compared with the feed's.
        std::string comment;
        std::string failure;  // empty: installed
    } rows[] = {
        {"an older package under a newer version", "9.9.9", "file:mivo version 0.1.0",
         "the update's signature is for version 0.1.0, not the 9.9.9 the update server offered, so it is not installed"},
        {"the feed's version written with a v", "v0.2.254", "file:mivo version v0.2.254", ""},
        {"no version in the comment", "0.2.254", "file:mivo 0.2.254",
         "the update's signature names no version, so it is not installed"},
        {"a version that is no version", "0.2.254", "file:mivo version latest",
         "the update's signature names no version, so it is not installed"},
        {"minisign's own comment", "0.2.254", "timestamp:1764583200\tfile:mivo-0.2.254\thashed",
         "the update's signature names no version, so it is not installed"},
        {"the running version again", "0.2.254", "file:mivo version 0.2.253",
         "the update's signature is for version 0.2.253, not the 0.2.254 the update server offered, so it is not installed"},
        {"a tab before the version", "0.2.254", "timestamp:1764583200\tfile:mivo\tversion\t0.2.254", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        { std::ofstream(program) << "old"; }
        serve_update(r.feed_version, "https://downloads.example/p", keys->sign(package, false, r.comment));
        auto u = make();
        auto found = u.check();
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_FALSE(found->is_null());
        auto st = u.download();
        if (r.failure.empty()) {
            ASSERT_TRUE(st.has_value()) << st.error();
            ASSERT_TRUE(u.install().has_value());
            EXPECT_EQ(slurp(program), package);
            continue;
        }
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error(), r.failure);
        EXPECT_FALSE(u.has_verified_package());
        EXPECT_EQ(u.install().error(), "no verified update is ready to install");
        EXPECT_EQ(slurp(program), "old");
    }
    // The word version has to stand alone and be followed by a version: at the end of the text, or
    // as versions, it gives nothing.
    EXPECT_EQ(signed_version("file:mivo version 0.2.254"), "0.2.254");
    EXPECT_EQ(signed_version("version"), std::nullopt);
    EXPECT_EQ(signed_version("file:mivo versions 1.0.0"), std::nullopt);
}

TEST_F(Fixture, RedirectsAreFollowedOnlyUnderTheFeedsPrefix) {
    serve_update("0.2.254", "https://downloads.example/p", keys->sign(package));
    // Copied before the erase, then served from the new address. The Location has no host, so it
    // is resolved against the feed's address.
    auto body = site[feed];
    site.erase(feed);
    site[feed] = answer(302, {}, {{"Location", "/updates/moved"}});
    site["https://updates.example/updates/moved"] = body;
    auto u = make();
    auto found = u.check();
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->at("version"), "0.2.254");

    site[feed] = answer(302, {}, {{"Location", "https://evil.example/updates/moved"}});
    // The first check left two addresses here. Cleared, the list shows that the second asked for
    // the feed alone and not for the redirect's target.
    asked.clear();
    auto away = make().check();
    ASSERT_FALSE(away.has_value());
    EXPECT_EQ(away.error(), "the update check failed: the update server sent the request away from its updates");
    EXPECT_EQ(asked.size(), 1u);

    // The right host is not enough: the path has to stay under /updates/ too.
    site[feed] = answer(302, {}, {{"Location", "/elsewhere"}});
    EXPECT_FALSE(make().check().has_value());
}

TEST_F(Fixture, DownloadProgressIsPacedOnTheClock) {
    const std::string url = "https://downloads.example/updates/p";
    auto started = [](nlohmann::json n) { return nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", n}}}}; };
    auto progress = [](std::uint64_t n) { return nlohmann::json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}}; };
    const nlohmann::json finished = {{"event", "Finished"}};
    ASSERT_EQ(package.size(), 24u);
    struct Row {
        const char* what;
        std::size_t piece;
        int piece_ms;
        bool length_header;
        bool redirect_first;
        // Time between reports counts from the first piece. With 4 bytes every 30 ms that is at 30
        // ms, and the piece at 150 ms is the first at least 100 ms later: five pieces, 20 bytes,
        // are told together and the last 4 before the end. In pieces of 10 at 100, 200 and 300 ms,
        // the second reports 20 and the third 4.
        std::vector<nlohmann::json> expected;
    } rows[] = {
        // Pieces at 30, 60, ... 180 ms: one report 100 ms after the start, the rest before the end.
        {"slow pieces", 4, 30, true, false, {started(24), progress(20), progress(4), finished}},
        {"no length told", 4, 30, false, false, {started(nullptr), progress(20), progress(4), finished}},
        {"every piece late", 10, 100, true, false, {started(24), progress(20), progress(4), finished}},
        {"all at once", 100, 0, true, false, {started(24), progress(24), finished}},
        // The redirect's own body is not part of the package.
        {"after a redirect", 24, 0, true, true, {started(24), progress(24), finished}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // serve_update puts the package at the address the feed names, so the two lines that
        // follow must come after it: one sets the Content-Length or leaves it out, the other turns
        // the old address into a redirect.
        serve_update("0.2.254", r.redirect_first ? url + "-old" : url, keys->sign(package));
        site[url] = answer(200, package, r.length_header ? http::Headers{{"Content-Length", "24"}} : http::Headers{});
        if (r.redirect_first) site[url + "-old"] = answer(302, "moved along", {{"Location", "/updates/p"}});
        piece = r.piece;
        piece_time = std::chrono::milliseconds(r.piece_ms);
        auto u = make();
        ASSERT_TRUE(u.check().has_value());
        std::vector<nlohmann::json> heard;
        auto st = u.download([&](const nlohmann::json& m) { heard.push_back(m); });
        ASSERT_TRUE(st.has_value()) << st.error();
        EXPECT_EQ(heard, r.expected);
    }

    // A refused download tells nothing; one that does not verify has arrived whole first.
    site[url] = answer(404);
    serve_update("0.2.254", url, keys->sign(package));
    site[url] = answer(404, "not here");
    auto u = make();
    ASSERT_TRUE(u.check().has_value());
    std::vector<nlohmann::json> heard;
    EXPECT_FALSE(u.download([&](const nlohmann::json& m) { heard.push_back(m); }).has_value());
    EXPECT_TRUE(heard.empty());
    serve_update("0.2.254", url, other->sign(package));
    auto wrong = make();
    ASSERT_TRUE(wrong.check().has_value());
    EXPECT_FALSE(wrong.download([&](const nlohmann::json& m) { heard.push_back(m); }).has_value());
    ASSERT_FALSE(heard.empty());
    // Finished says that the bytes have arrived, not that they were accepted: this download failed
    // after it.
    EXPECT_EQ(heard.back(), finished);
}

// The download command's progress goes, as the event its call names, through the application's
// events it was lent to the calling window's pages only; a call that names none tells nobody.
TEST_F(Fixture, TheDownloadCommandsProgressReachesOnlyTheCallingWindow) {
    const std::string url = "https://downloads.example/updates/p";
    serve_update("0.2.254", url, keys->sign(package));
    site[url] = answer(200, package, http::Headers{{"Content-Length", "24"}});
    piece = 24;
    auto updater = std::make_shared<Updater>(settings());
    ASSERT_TRUE(updater->check().has_value());
    app::testing::SimApp sim;
    shell::WindowConfig pill;
    pill.label = "pill";
    ASSERT_TRUE(sim.app->build_window(pill).has_value());
    auto events = std::make_shared<app::AppEvents>();
    app::testing::EventsBound bound(events, *sim.app);
    auto table = shell::table_of({updater_command_list()});
    ASSERT_TRUE(table.has_value());
    shell::CommandRegistry registry(*table);
    ASSERT_TRUE(register_updater_commands(registry, updater, {events, nullptr}).has_value());
    const std::string key = "plugin:updater|download";
    for (const nlohmann::json& call : {nlohmann::json{{"onEvent", "mivo://download"}}, nlohmann::json::object()}) {
        SCOPED_TRACE(call.dump());
        sim.sim->clear_events();
        auto args = shell::read_args(registry.table().find(key)->spec, "main", json::CallArgs(call));
        ASSERT_TRUE(args.has_value()) << args.error();
        // Stays empty until the responder is called; the assertion after the call needs the answer
        // to be there when the body returns.
        std::optional<shell::Answer> answered;
        (*registry.body(key))(*sim.app, *args, shell::Responder(key, [&](shell::Answer a) { answered = std::move(a); }));
        ASSERT_TRUE(answered.has_value());
        EXPECT_NE(answered->kind, shell::Answer::Kind::failure) << answered->failure;
        const std::vector<nlohmann::json> heard = sim.events("main", "mivo://download");
        if (call.contains("onEvent")) {
            ASSERT_FALSE(heard.empty());
            EXPECT_EQ(heard.front()["event"], "Started");
            EXPECT_EQ(heard.back(), (nlohmann::json{{"event", "Finished"}}));
        } else {
            EXPECT_TRUE(heard.empty());
        }
        EXPECT_TRUE(sim.events("pill", "mivo://download").empty());
    }
}

// check() answers null, not an error, when there is nothing newer: a 204, the same version or an
// older one. 0.2.99 is older than 0.2.253 because the parts compare as numbers, 99 < 253, though
// as text it would sort after.
TEST_F(Fixture, NoUpdateAnswers) {
    site[feed] = answer(204);
    EXPECT_TRUE(make().check()->is_null());
    serve_update("0.2.253", "https://downloads.example/p", keys->sign(package));
    EXPECT_TRUE(make().check()->is_null());  // the same version
    serve_update("0.2.99", "https://downloads.example/p", keys->sign(package));
    EXPECT_TRUE(make().check()->is_null());  // older
    site[feed] = answer(500);
    EXPECT_FALSE(make().check().has_value());
    site[feed] = answer(200, "not json");
    EXPECT_FALSE(make().check().has_value());
    // A new Updater that has not checked yet: download() needs an update found by check() on the
    // same object.
    auto u = make();
    EXPECT_EQ(u.download().error(), "no update was found to download");
}

TEST_F(Fixture, AFolderThatIsNotTheUsersLeavesUpdatesToThePackageManager) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write every folder";
    serve_update("0.2.254", "https://downloads.example/p", keys->sign(package));
    auto u = make();
    ASSERT_TRUE(u.check().has_value());
    ASSERT_TRUE(u.download().has_value());
    // Without write permission no file in bin can be created, renamed or removed. Set after the
    // download has succeeded, so it is the install that meets it.
    fs::permissions(dir / "bin", fs::perms::owner_read | fs::perms::owner_exec);
    auto st = u.install();
    // Given back before the assertions, which may leave the test at once; TearDown couldn't empty
    // the folder otherwise.
    fs::permissions(dir / "bin", fs::perms::owner_all);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), kPackageManagerInstalls);
    EXPECT_EQ(slurp(program), "old");
}

// The whole way a person takes: a copy of a program installs a signed package over its own file and
// restarts, and what starts is the new program, not the old one again.
TEST_F(Fixture, TheRestartAfterAnInstallStartsTheNewProgram) {
    const fs::path copy = dir / "bin" / "mivo";
    fs::copy_file(MIVO_RESTART_COPY, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all);
    // The new program notes that it ran, with the arguments the old one was started with.
    const std::string next = "#!/bin/sh\necho \"new $2\" >> \"$1/runs\"\n";
    { std::ofstream(dir / "package", std::ios::binary) << next; }
    { std::ofstream(dir / "package.minisig", std::ios::binary) << keys->sign(next); }
    fs::copy_file(keys->dir / "pub", dir / "key.pub");

    const std::string folder = dir.string();
    const char* argv[] = {copy.c_str(), folder.c_str(), "--from-tray", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, copy.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = -1;
    // Up to 600 waits of 50 ms, 30 s in all. waitpid with WNOHANG gives 0 while the program runs
    // and leaves status at -1, which is how the check below knows that the time ran out.
    for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the program did not end within 30 s";
    }
    // Read as soon as this pid has ended, so both lines must be written by then. A second old line
    // would mean that the old program was started again.
    EXPECT_EQ(slurp(dir / "runs"), "old --from-tray\nnew --from-tray\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(slurp(copy), next);
}

// The install's restartAfterInstall is read as the table reads a boolean: missing or null restarts,
// anything but a boolean is refused before anything is installed.
TEST(UpdaterPieces, TheInstallsRestartIsABooleanOrNothing) {
    auto table = shell::table_of({updater_command_list()});
    ASSERT_TRUE(table.has_value());
    const shell::TableCommand* install = (*table)->find("plugin:updater|install");
    ASSERT_NE(install, nullptr);
    constexpr shell::Arg<std::optional<bool>> kRestart{"restartAfterInstall"};
    struct Case {
        const char* args;
        bool read;
        // Compared only for the rows that read; nullopt there means that the caller said nothing,
        // which is not the same as false.
        std::optional<bool> restart;
    } cases[] = {
        {R"({})", true, std::nullopt},
        {R"({"restartAfterInstall":null})", true, std::nullopt},
        {R"({"restartAfterInstall":false})", true, false},
        {R"({"restartAfterInstall":true})", true, true},
        {R"({"restartAfterInstall":"false"})", false, std::nullopt},
        {R"({"restartAfterInstall":0})", false, std::nullopt},
        {R"({"restartAfterInstall":{}})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = shell::read_args(install->spec, "main", json::CallArgs(nlohmann::json::parse(c.args)));
        ASSERT_EQ(read.has_value(), c.read) << c.args;
        if (read) EXPECT_EQ((*read)[kRestart], c.restart) << c.args;
        else EXPECT_NE(read.error().find("invalid args `restartAfterInstall` for command `install`"), std::string::npos)
            << read.error();
    }
}

TEST(UpdaterPieces, VersionsEndpointAndPrefix) {
    struct Row {
        const char *a, *b;
        // -1, 0 or 1 for a before, equal to or after b; nullopt when either is no version, as with
        // two parts or a leading zero. A pre-release comes before its release.
        std::optional<int> order;
    } rows[] = {{"0.2.253", "0.2.254", -1}, {"0.2.253", "0.3.0", -1}, {"0.2.253", "0.2.99", 1},
                {"0.2.253", "0.2.253", 0},  {"1.0.0-rc.1", "1.0.0", -1}, {"0.2", "0.2.0", std::nullopt},
                {"01.2.3", "1.2.3", std::nullopt}, {"x", "1.2.3", std::nullopt}};
    for (const auto& r : rows) EXPECT_EQ(compare_versions(r.a, r.b), r.order) << r.a << " " << r.b;
    EXPECT_EQ(fill_endpoint("https://h/updates/{{target}}/{{arch}}/{{current_version}}", "linux", "x86_64", "0.2.253"),
              "https://h/updates/linux/x86_64/0.2.253");
    EXPECT_EQ(updates_prefix("https://h.example:8443/updates/linux/x"), "https://h.example:8443/updates/");
    EXPECT_EQ(updates_prefix("nonsense"), "");
}

TEST(Minisign, PublicKeyForms) {
    const std::string file =
        "untrusted comment: minisign public key B74702A2D3426DE3\n"
        "RWTjbULTogJHt6KiooNizof2V4YTCGph2atAMrCSLqYXwBq6HnrRwhCa\n";
    // One key in three accepted forms: the two-line file, that file in base64, and the key line
    // alone.
    auto a = read_public_key(file);
    auto b = read_public_key(b64(file));
    auto c = read_public_key("RWTjbULTogJHt6KiooNizof2V4YTCGph2atAMrCSLqYXwBq6HnrRwhCa");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->key, b->key);
    EXPECT_EQ(a->key, c->key);
    EXPECT_EQ(a->key_id[0], 0xE3);  // the id is stored little-endian
    EXPECT_FALSE(read_public_key("").has_value());
    EXPECT_FALSE(read_public_key("untrusted comment: x\nRWQ=\n").has_value());
}

}  // namespace
}  // namespace mivo::updater
