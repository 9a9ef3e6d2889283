// The shared upload texts and routines: failure texts of refused requests and their cuts, the
// audio query and its numbers, header and id forms, stretch paths and numbers, the file list of
// a recording, byte ranges of files, and the rule for paths from the pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "service/client/local_paths.hpp"
#include "service/client/upload_file_reads.hpp"
#include "service/client/upload_texts.hpp"
#include "tests/service/standin_harness.hpp"

namespace mivo::service {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// One row of the table below: status and body go in, kind and the whole text are expected back.
struct HttpErrorCase {
    std::uint16_t status;
    std::string body;
    FailureKind kind;
    std::string text;
};

// The rows 399 and 499 sit at the edges of the 4xx range: 399 still counts as Failed, 499 as
// Rejected. Inside that range 413 has a kind of its own, and 409 is split by its body.
TEST(UploadHttpError, KindsAndTextsByStatus) {
    // Holds the exact phrase that mentions_other_account looks for. It turns a 409 from Conflict
    // into Rejected, with the status line in front of the text, but does not change the kind of a
    // 413.
    const std::string other = "this recording belongs to another account";
    const std::vector<HttpErrorCase> cases = {
        {413, other, FailureKind::TooLarge, "upload rejected: HTTP 413 Payload Too Large: " + other},
        {409, other, FailureKind::Rejected, "upload rejected: HTTP 409 Conflict: " + other},
        {409, "start over", FailureKind::Conflict, "start over"},
        {409, "", FailureKind::Conflict, ""},
        {400, "bad", FailureKind::Rejected, "upload rejected: HTTP 400 Bad Request: bad"},
        {401, "who", FailureKind::Rejected, "upload rejected: HTTP 401 Unauthorized: who"},
        {499, "", FailureKind::Rejected, "upload rejected: HTTP 499 <unknown status code>"},
        // A redirect gives its status line alone: whatever the server wrote beside it goes to the log.
        {399, "x", FailureKind::Failed, "upload failed: HTTP 399 <unknown status code>"},
        {302, "moved", FailureKind::Failed, "upload failed: HTTP 302 Found"},
        {307, "moved", FailureKind::Failed, "upload failed: HTTP 307 Temporary Redirect"},
        {308, "<a href=\"https://h/p?token=1\">here</a>", FailureKind::Failed, "upload failed: HTTP 308 Permanent Redirect"},
        // An answer without words (an empty body, or one of markup alone) ends at its status.
        {307, "", FailureKind::Failed, "upload failed: HTTP 307 Temporary Redirect"},
        {502, "<html><body></body></html>", FailureKind::Failed, "upload failed: HTTP 502 Bad Gateway"},
        {503, "busy", FailureKind::Failed, "upload failed: HTTP 503 Service Unavailable: busy"},
    };
    for (const auto& c : cases) {
        const auto f = upload_http_error(c.status, c.body);
        EXPECT_EQ(f.kind, c.kind) << c.status;
        EXPECT_EQ(f.text, c.text) << c.status;
    }
}

TEST(UploadHttpError, BodiesAreCutAtCharacterBoundaries) {
    const std::string prefix = "upload failed: HTTP 500 Internal Server Error: ";
    // The limit is inclusive: 300 bytes pass unmarked, while 301 lose one byte and gain the
    // ellipsis.
    EXPECT_EQ(upload_http_error(500, std::string(300, 'a')).text, prefix + std::string(300, 'a'));
    EXPECT_EQ(upload_http_error(500, std::string(301, 'a')).text, prefix + std::string(300, 'a') + "…");
    // "é" takes bytes 300 and 301: it is left out whole.
    EXPECT_EQ(upload_http_error(500, std::string(299, 'a') + "é" + "zz").text, prefix + std::string(299, 'a') + "…");

    // A conflict quotes its body alone, cut at 200; one naming another account is quoted whole.
    const std::string long_body = std::string(224, 'b') + " belongs to another account";
    // The phrase starts after 225 bytes, past the 200 a conflict may quote, so it has to be looked
    // for before any cut. The whole body is 251 bytes, which is still under the general limit of
    // 300.
    EXPECT_EQ(upload_http_error(409, long_body).text, "upload rejected: HTTP 409 Conflict: " + long_body);
    EXPECT_EQ(upload_http_error(409, std::string(250, 'c')).text, std::string(200, 'c') + "…");
}

TEST(UploadHttpError, TheServicesWordsComeWithoutMarkupOrControlsAndBounded) {
    // A 500 whose body is a 10 MiB page of colours, NULs and markup.
    std::string page = "<html>\x1b[31m";
    // The length is given because a bare "\0" would be taken as an empty C string and add nothing.
    page += std::string("\0", 1);
    while (page.size() < (10u << 20)) page += "<b>on fire</b>\x1b[0m\n";
    const std::string prefix = "upload failed: HTTP 500 Internal Server Error: ";
    const std::string text = upload_http_error(500, page).text;
    // Tags, colour codes and the line break between two repeats shrink to a single space. Only the
    // first 80 bytes are printed on a failure, to keep a wrong text of megabytes out of the test
    // log.
    EXPECT_TRUE(text.starts_with(prefix + "on fire on fire")) << text.substr(0, 80);
    // 300 bytes of words plus 3 for the ellipsis, which is three bytes long in UTF-8.
    EXPECT_LE(text.size(), prefix.size() + 300 + 3);
    // The bytes are read as unsigned because the ellipsis is E2 80 A6: as signed chars these would
    // be negative and fail the test against 0x20.
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c != 0x7f && c != '<') << text;
    // A refusal whose JSON carries a script, and a conflict's page.
    EXPECT_EQ(upload_http_error(400, R"({"error":"<script>alert(1)</script>not allowed"})").text,
              "upload rejected: HTTP 400 Bad Request: not allowed");
    EXPECT_EQ(upload_http_error(409, "<p>start\x1b[2J over</p>").kind, FailureKind::Conflict);
    // The escape sequence goes as a whole. Dropping the ESC byte alone would leave "start[2J
    // over".
    EXPECT_EQ(upload_http_error(409, "<p>start\x1b[2J over</p>").text, "start over");
}

// The words are taken from "error" first, then from "message", whatever their order in the body,
// and an error object gives its own message. Where none of these is text, as in {"error":7}, the
// body is quoted as it came.
TEST(UploadHttpError, AJsonAnswerGivesTheServicesOwnWordsCleaned) {
    struct Case {
        const char* what;
        std::uint16_t status;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {"an error text with markup and escapes written as JSON escapes", 400,
         R"({"error":"<img src=x onerror=alert(1)>\u001b[2J\u001b[31mboom\u0007"})",
         "upload rejected: HTTP 400 Bad Request: boom"},
        {"a message text", 422, R"({"message":"the file is not audio","code":7})",
         "upload rejected: HTTP 422 Unprocessable Entity: the file is not audio"},
        {"an error text before a message", 400, R"({"message":"second","error":"first"})",
         "upload rejected: HTTP 400 Bad Request: first"},
        {"the message of an error object", 403, R"({"error":{"message":"quota\nused up","id":3}})",
         "upload rejected: HTTP 403 Forbidden: quota used up"},
        {"a server error", 503, R"({"error":"\u001b]0;owned\u0007down for maintenance"})",
         "upload failed: HTTP 503 Service Unavailable: down for maintenance"},
        {"a conflict", 409, R"({"error":"<b>start</b> over"})", "start over"},
        {"JSON without such words is quoted as text", 400, R"({"code":7})",
         R"(upload rejected: HTTP 400 Bad Request: {"code":7})"},
        {"an error that is no text is quoted as text", 400, R"({"error":7})",
         R"(upload rejected: HTTP 400 Bad Request: {"error":7})"},
        {"not JSON", 400, "plain <i>words</i>", "upload rejected: HTTP 400 Bad Request: plain words"},
    };
    for (const Case& c : cases) {
        // Several rows share status 400, so a failure is labelled with the row's description.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(upload_http_error(c.status, c.body).text, c.text);
    }
    // The service's words are cut like any body: 300 bytes, 200 for a conflict.
    const std::string said = R"({"error":")" + std::string(400, 'w') + R"("})";
    // All 300 bytes are "w", so the cut counts from the extracted words and not from the JSON
    // around them.
    EXPECT_EQ(upload_http_error(400, said).text, "upload rejected: HTTP 400 Bad Request: " + std::string(300, 'w') + "…");
    EXPECT_EQ(upload_http_error(409, said).text, std::string(200, 'w') + "…");
    EXPECT_EQ(server_error_text(500, said), "upload failed: HTTP 500 Internal Server Error: " + std::string(300, 'w') + "…");
}

// The search is case-sensitive, needs the full phrase and finds it at any depth, here after 1000
// other bytes.
TEST(UploadHttpError, OtherAccountMustBeWrittenExactly) {
    EXPECT_FALSE(mentions_other_account("Belongs to another account"));
    EXPECT_TRUE(mentions_other_account(std::string(1000, 'x') + "belongs to another account"));
    EXPECT_FALSE(mentions_other_account("belongs to another"));
}

// No exponent is ever expected: 1e-7 and 1e21 are written out in full. The digits stop where the
// text reads back as the same double, so 1/3 ends after 16 of them.
TEST(AudioQuery, NumbersInShortestPlainDecimal) {
    const std::vector<std::pair<double, std::string>> cases = {
        {3600, "3600"},        {61.25, "61.25"}, {0.1, "0.1"},     {0.0000001, "0.0000001"},
        {1e21, "1000000000000000000000"}, {-2.5, "-2.5"}, {0, "0"}, {123456.789, "123456.789"},
        {1.0 / 3.0, "0.3333333333333333"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(plain_decimal(v), text) << v;
}

TEST(AudioQuery, MembersInOrder) {
    records::UploadRequest r;
    r.interruptions = 2;
    r.duration_sec = 3600;
    r.client = "desk app";
    EXPECT_EQ(audio_upload_query(r), "interruptions=2&durationSec=3600&client=desk%20app");
    r.interruptions = -1;
    // An unset optional leaves its key out of the query altogether, rather than sending it empty
    // or as 0.
    r.duration_sec.reset();
    r.client = "a+b*~";
    // The plus is escaped because query readers commonly take a bare one for a space. The star is
    // escaped too, while the tilde stays.
    EXPECT_EQ(audio_upload_query(r), "interruptions=-1&client=a%2Bb%2A~");
    // wallClockSec is set before durationSec here yet comes after it in the query: the order is
    // fixed by audio_upload_query, not by the caller.
    r.wall_clock_sec = 12.5;
    r.duration_sec = 0.25;
    EXPECT_EQ(audio_upload_query(r), "interruptions=-1&durationSec=0.25&wallClockSec=12.5&client=a%2Bb%2A~");
}

TEST(HeaderForms, NameHeaderAndMintedIds) {
    // Parentheses stay as they are, and so does the star two lines on, which the audio query turns
    // into %2A. The two encodings cannot stand in for each other.
    EXPECT_EQ(encode_name_header("Q3 plan (final).pdf"), "Q3%20plan%20(final).pdf");
    // Encoding goes byte by byte: "é" is C3 A9 in UTF-8 and gives two escapes.
    EXPECT_EQ(encode_name_header("é"), "%C3%A9");
    EXPECT_EQ(encode_name_header("az-_.!~*'()09"), "az-_.!~*'()09");
    // A raw line break would end the header line, and the rest of the file name would be read as a
    // new one.
    EXPECT_EQ(encode_name_header("a\r\nb"), "a%0D%0Ab");

    // The form is 8-4-4-4-12 hex digits in either case. The misplaced hyphen, the leading space
    // and the "g" below all keep the length at 36, so a check of length alone would let them
    // through.
    EXPECT_TRUE(is_minted_id("123e4567-e89b-12d3-a456-426614174000"));
    EXPECT_TRUE(is_minted_id("123E4567-E89B-12D3-A456-426614174000"));
    EXPECT_FALSE(is_minted_id("123e456-7e89b-12d3-a456-426614174000"));  // hyphen one place off
    EXPECT_FALSE(is_minted_id("123e4567e89b12d3a456426614174000"));
    EXPECT_FALSE(is_minted_id("{123e4567-e89b-12d3-a456-426614174000}"));
    EXPECT_FALSE(is_minted_id(" 23e4567-e89b-12d3-a456-426614174000"));
    EXPECT_FALSE(is_minted_id("123g4567-e89b-12d3-a456-426614174000"));
}

TEST(HeaderForms, BaseTrimAndAddressRule) {
    EXPECT_EQ(trim_base("https://api.example//"), "https://api.example");
    // Every trailing slash goes, so a base made of slashes ends up empty, and check_base refuses
    // an empty address.
    EXPECT_EQ(trim_base("///"), "");
    EXPECT_TRUE(check_base("https://api.example", "upload failed: "));
    EXPECT_TRUE(check_base("http://127.0.0.1:8080", "upload failed: "));
    // The second argument is put in front of the refusal, so the caller chooses how the message
    // begins.
    auto refused = check_base("http://api.example", "upload failed: ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "upload failed: the service address must use https (plain http only to this computer): http://api.example");
    EXPECT_FALSE(check_base("", "x"));
}

// Only the last extension is dropped, so m1.ogg and m1.part.ogg get separate folders. The folder
// lies under "segments" beside the recording, and a relative path stays relative.
TEST(StretchPaths, FoldersAndNumbers) {
    EXPECT_EQ(stretch_folder("/d/rec/m1.ogg"), fs::path("/d/rec/segments/m1"));
    EXPECT_EQ(stretch_folder("/d/rec/m1.part.ogg"), fs::path("/d/rec/segments/m1.part"));
    EXPECT_EQ(stretch_folder("/d/rec/m1"), fs::path("/d/rec/segments/m1"));
    EXPECT_EQ(stretch_folder("m42.ogg"), fs::path("segments/m42"));
    // Neither ".." nor "/" has a file name from which a folder could be named.
    EXPECT_EQ(stretch_folder("/d/rec/.."), std::nullopt);
    EXPECT_EQ(stretch_folder("/"), std::nullopt);
    // The byte FF never occurs in valid UTF-8, so this name gives no folder either.
    EXPECT_EQ(stretch_folder(std::string("/d/\xff.ogg")), std::nullopt);

    // Three outcomes are told apart: a number, 0 for a name that is no usable number, and none for
    // "merged" in exactly that case or a path without a name. 4294967295 is the largest 32-bit
    // value, and one more gives 0 instead of wrapping.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> numbers = {
        {"7.ogg", 7u},      {"+7.ogg", 7u},   {"007.ogg", 7u},           {"merged.ogg", std::nullopt},
        {"Merged.ogg", 0u}, {"-7.ogg", 0u},   {"4294967296.ogg", 0u},    {"4294967295.ogg", 4294967295u},
        {"x.ogg", 0u},      {"+.ogg", 0u},    {"1700000000000.ogg", 0u}, {"/d/..", std::nullopt}};
    for (const auto& [p, n] : numbers) EXPECT_EQ(stretch_number(p), n) << p;
}

TEST(StretchPaths, RecordingFileList) {
    TempDir dir;
    const fs::path rec = dir.path() / "R.ogg";
    write_file(rec, "r");
    // Alone while there is no stretch folder.
    EXPECT_EQ(*list_recording_files(rec.string()), std::vector<fs::path>{rec});

    const fs::path seg = dir.path() / "segments" / "R";
    // Four of these must drop out: x, Merged and 4294967296 because their number is 0, notes.txt
    // because of its extension. 1.OGG stays, as the case of the extension does not matter.
    for (const char* n : {"2.ogg", "10.ogg", "1.OGG", "+3.ogg", "x.ogg", "notes.txt", "Merged.ogg", "4294967296.ogg"})
        write_file(seg / n, "s");
    auto files = list_recording_files(rec.string());
    ASSERT_TRUE(files);
    // The recording leads, then the stretches follow by number. Sorted as text, +3 and 10 would
    // come before 2.
    EXPECT_EQ(*files, (std::vector<fs::path>{rec, seg / "1.OGG", seg / "2.ogg", seg / "+3.ogg", seg / "10.ogg"}));

    write_file(seg / "merged.ogg", "m");
    // The merged file stands for everything: neither the numbered stretches nor R.ogg itself is
    // listed beside it.
    EXPECT_EQ(*list_recording_files(rec.string()), std::vector<fs::path>{seg / "merged.ogg"});

    // Without an extension the recording goes alone, stretch folder or not.
    const fs::path bare = dir.path() / "R";
    // segments/R still exists and holds merged.ogg, so only the missing extension keeps the list
    // to this one path. The path itself was never written, so listing does not require the file to
    // exist.
    EXPECT_EQ(*list_recording_files(bare.string()), std::vector<fs::path>{bare});

    // A stretch "folder" that is a file cannot be listed.
    write_file(dir.path() / "segments" / "Q", "not a folder");
    auto refused = list_recording_files((dir.path() / "Q.ogg").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot read the pieces of " + (dir.path() / "Q.ogg").string() + ": Not a directory");
}

TEST(StretchPaths, RelocatedUnderHome) {
    const char* old = std::getenv("HOME");
    // Copied at once, because the pointer from getenv may no longer hold the old value after
    // setenv changes the variable.
    const std::string saved = old ? old : "";
    ::setenv("HOME", "/b/new/", 1);
    // What stands before /Library is replaced by HOME, whose trailing slash is not doubled. A path
    // already under HOME, or one without a Library folder, gives nothing.
    EXPECT_EQ(relocated_path("/a/old/Library/rec/x.ogg"), std::optional<std::string>("/b/new/Library/rec/x.ogg"));
    EXPECT_EQ(relocated_path("/b/new/Library/rec/x.ogg"), std::nullopt);
    EXPECT_EQ(relocated_path("/a/rec/x.ogg"), std::nullopt);
    ::setenv("HOME", "/", 1);
    EXPECT_EQ(relocated_path("/u/Library/x"), std::optional<std::string>("/Library/x"));
    ::unsetenv("HOME");
    EXPECT_EQ(relocated_path("/u/Library/x"), std::nullopt);
    // The checks above are EXPECT and not ASSERT, so a failure still reaches this line and later
    // tests keep their HOME. If it was unset at the start, the unsetenv above has already restored
    // that.
    if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(PieceFiles, RangesAreCheckedAgainstTheRealFile) {
    TempDir dir;
    const fs::path f = dir.path() / "p.ogg";
    write_file(f, "0123456789");
    EXPECT_EQ(*read_piece_file(f.string(), 3, 4), "3456");
    EXPECT_EQ(*read_piece_file(f.string(), 10, 0), "");
    // Zero bytes can be read at any offset, even 50 in a file of 10.
    EXPECT_EQ(*read_piece_file(f.string(), 50, 0), "");
    const std::string eof = "cannot read " + f.string() + ": early eof";
    EXPECT_EQ(read_piece_file(f.string(), 10, 1).error(), eof);
    // 8 + 3 = 11 is one byte past the end, and the read is refused instead of returning the two
    // bytes that are there.
    EXPECT_EQ(read_piece_file(f.string(), 8, 3).error(), eof);
    // A length from the service far beyond the file (or wrapping around) is refused before any
    // buffer is made.
    EXPECT_EQ(read_piece_file(f.string(), 0, std::uint64_t{1} << 62).error(), eof);
    // Added in 64 bits, this offset and length wrap around to 1, which would seem to lie inside
    // the file. The check must not rely on that sum.
    EXPECT_EQ(read_piece_file(f.string(), UINT64_MAX, 2).error(), eof);
    // 2 + 8 = 10 ends exactly at the end of the file, which is allowed.
    EXPECT_EQ(check_piece_range(f.string(), 2, 8), Status{});
    EXPECT_EQ(read_piece_file((dir.path() / "gone").string(), 0, 1).error(),
              "no audio at " + (dir.path() / "gone").string() + ": No such file or directory");
    // A folder is refused even for zero bytes, so an empty range does not skip the look at what
    // the path is.
    EXPECT_EQ(read_piece_file(dir.path().string(), 0, 0).error(), "cannot read " + dir.path().string() + ": Is a directory");
}

TEST(PathRule, InsideTheDataFolderOrPicked) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    write_file(data / "recordings" / "m.ogg", "x");
    write_file(dir.path() / "elsewhere" / "doc.pdf", "x");
    EXPECT_TRUE(check_recording_path(data, (data / "recordings" / "m.ogg").string()));
    // The file does not have to exist yet; its place alone decides.
    EXPECT_TRUE(check_recording_path(data, (data / "recordings" / "not-yet.ogg").string()));
    // The text begins with the data folder, but the two steps up lead out of it, so comparing the
    // start of the string would not be enough.
    const std::string sneaky = (data / "recordings" / ".." / ".." / "elsewhere" / "doc.pdf").string();
    EXPECT_EQ(check_recording_path(data, sneaky).error(), "refused: " + sneaky + " lies outside Mivo's data folder");
    // The data folder itself does not count as a path inside it.
    EXPECT_FALSE(check_recording_path(data, data.string()));
    EXPECT_FALSE(check_recording_path(data, ""));
    // A link inside the data folder that leads out of it does not count as inside.
    fs::create_symlink(dir.path() / "elsewhere", data / "link");
    EXPECT_FALSE(check_recording_path(data, (data / "link" / "doc.pdf").string()));

    PickedFiles picked;
    const std::string doc = (dir.path() / "elsewhere" / "doc.pdf").string();
    EXPECT_FALSE(check_attachment_path(data, picked, doc));
    picked.add(doc);
    EXPECT_TRUE(check_attachment_path(data, picked, doc));
    EXPECT_TRUE(check_attachment_path(data, picked, sneaky));  // the same file, however it is written
    EXPECT_FALSE(check_attachment_path(data, picked, (dir.path() / "elsewhere" / "other.pdf").string()));
}

// An imported sound file is sent from where the person picked it, and only that file: a name
// written another way reaches it, a link to it too, but a file beside it does not, nor a link
// that now stands at the picked name, nor anything once the run's picks are forgotten.
TEST(PathRule, AnUploadTakesTheDataFolderOrTheFilePickedInThisRun) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path music = dir.path() / "Music";
    write_file(data / "recordings" / "m.ogg", "x");
    write_file(music / "talk.m4a", "x");
    write_file(music / "other.m4a", "x");
    write_file(dir.path() / "secret.txt", "x");
    fs::create_symlink(music / "talk.m4a", dir.path() / "alias.m4a");
    PickedFiles picked;
    picked.add(music / "talk.m4a");
    const auto refusal = [](const fs::path& p) {
        return "refused: " + p.string() + " is neither inside Mivo's data folder nor a file picked in this run";
    };
    // The table covers the accepted ways to reach a file first, then the refused ones, among them
    // the folder that holds the pick: picking a file does not open its folder.
    struct Row {
        fs::path path;
        std::optional<UploadSource> source;  // none: refused
    } rows[] = {
        {data / "recordings" / "m.ogg", UploadSource::DataFolder},
        {music / "talk.m4a", UploadSource::Picked},
        {music / ".." / "Music" / "talk.m4a", UploadSource::Picked},
        {dir.path() / "alias.m4a", UploadSource::Picked},
        {music / "other.m4a", std::nullopt},
        {dir.path() / "secret.txt", std::nullopt},
        {music, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) {
        auto got = check_upload_path(data, picked, r.path.string());
        if (r.source) {
            EXPECT_EQ(got, *r.source) << r.path;
        } else {
            // ASSERT leaves the test here if the path was accepted, since there would then be no
            // error for the next line to read.
            ASSERT_FALSE(got) << r.path;
            EXPECT_EQ(got.error(), refusal(r.path)) << r.path;
        }
    }
    // The picked name now leads to another file.
    fs::remove(music / "talk.m4a");
    // Both names now end at secret.txt, the alias by way of talk.m4a. The pick is judged by where
    // a path leads, so even the very name that was picked is refused.
    fs::create_symlink(dir.path() / "secret.txt", music / "talk.m4a");
    EXPECT_FALSE(check_upload_path(data, picked, (music / "talk.m4a").string()));
    EXPECT_FALSE(check_upload_path(data, picked, (dir.path() / "alias.m4a").string()));
    fs::remove(music / "talk.m4a");
    write_file(music / "talk.m4a", "y");
    // A plain file stands at the picked name again and is accepted without a new pick, though its
    // content is now "y" and not "x": the pick holds for the place, not for the bytes.
    EXPECT_EQ(check_upload_path(data, picked, (music / "talk.m4a").string()), UploadSource::Picked);
    picked.clear();
    EXPECT_FALSE(check_upload_path(data, picked, (music / "talk.m4a").string()));
    // Recordings, pushes and discards stay inside the data folder whatever was picked.
    picked.add(music / "talk.m4a");
    EXPECT_FALSE(check_recording_path(data, (music / "talk.m4a").string()));
}

}  // namespace
}  // namespace mivo::service
