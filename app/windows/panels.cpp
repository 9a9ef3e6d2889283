/*
 * Shows the open and save panels and does the file work on either side of them. A panel answers
 * through a callback, which wait_choice turns into a blocking wait; wait_open_panel and
 * wait_save_panel check the path that comes back, and the picking and saving functions are built
 * on those two. A panel closed without a choice is a success holding nothing, kept apart from a
 * failure all the way up. Saves go through write_beside_and_rename, and picks are answered as JSON
 * text, with null for no choice.
 */
#include "app/windows/panels.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>
#include <cstring>
#include <algorithm>
#include <future>
#include <random>

#include "dictation/delivery/imports.hpp"
#include "dictation/delivery/unicode_text.hpp"
#include "core/json/record.hpp"
#include "core/json/utf8.hpp"
#include "core/records/permission_answers.hpp"

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/private_files.hpp"
#include "core/runtime/random_name.hpp"
#include "platform/decoder/linux/libav_decoder.hpp"
#include "service/import/sound_judge.hpp"

namespace mivo::app::windows {
namespace {

using Choice = std::optional<std::string>;

// Shows a panel through `show` and waits for its one answer on the blocking pool.
Result<Choice> wait_choice(const std::function<void(dialog::Chosen)>& show, std::string_view what) {
    // A promise and a future can only be moved, so each is held through a shared pointer, which
    // lets the lambdas that carry them be copied.
    auto promise = std::make_shared<std::promise<Choice>>();
    auto future = std::make_shared<std::future<Choice>>(promise->get_future());
    // A second set_value on one promise would throw, so only the first answer of the panel counts
    // and later ones are ignored.
    auto answered = std::make_shared<std::once_flag>();
    show([promise, answered](Choice path) {
        std::call_once(*answered, [&] { promise->set_value(std::move(path)); });
    });
    // Drops this function's own hold, so that the callback's copies are the last. If the panel
    // discards its callback unanswered, the promise then breaks and get() throws, which is read
    // below as nothing chosen; with this hold kept, the wait would never end.
    promise.reset();
    auto got = run_blocking<Choice>([future]() -> Result<Choice> {
        try {
            return future->get();
        } catch (const std::future_error&) {
            return Choice{};  // the panel went away without answering: nothing chosen
        }
    });
    // A broken promise was already turned into an empty choice, so a failure here is about the
    // waiting, not about the panel's answer.
    if (!got) return fail("the " + std::string(what) + " panel could not be waited on: " + got.error());
    return *got;
}

// A missing file and a refused one get fixed words, EACCES and EPERM alike; other error numbers
// get the system's own text.
std::string io_kind(int e) {
    switch (e) {
        case ENOENT: return "entity not found";
        case EACCES:
        case EPERM: return "permission denied";
        default: return std::strerror(e);
    }
}

}  // namespace

// The limit counts bytes, not letters: 100 Cyrillic letters of 2 bytes make 200 and pass, while
// 101 make 202 and give the English title. A title is refused whole rather than cut, so no
// character is ever split.
std::string panel_title(const std::optional<std::string>& asked, std::string_view english) {
    constexpr std::size_t kMostBytes = 200;
    if (!asked || asked->empty() || asked->size() > kMostBytes || !json::valid_utf8(*asked)) return std::string(english);
    // The bytes must be read as unsigned: where char is signed, 0xD0 would be -48, below 0x20, and
    // Cyrillic titles would be refused as control characters.
    for (unsigned char c : *asked)
        if (c < 0x20 || c == 0x7F) return std::string(english);
    return *asked;
}

Result<ChosenFile> chosen_file(const std::filesystem::path& path) {
    struct stat st{};
    // stat follows symbolic links, so the type and size are those of the file at the end, while
    // the name stays that of the chosen path. A link that leads nowhere fails here.
    if (::stat(path.c_str(), &st) != 0) return fail("the chosen file could not be read (" + io_kind(errno) + ")");
    struct stat lst{};
    if (S_ISDIR(st.st_mode) || (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && S_ISDIR(st.st_mode)))
        return fail("the chosen item is a folder, not a file");
    ChosenFile c;
    c.path = path;
    c.name = path.filename().string();
    c.bytes = std::uint64_t(st.st_size);
    return c;
}

Result<std::optional<ChosenFile>> wait_open_panel(dialog::Panels& panels, std::optional<dialog::FileFilter> filter,
                                                  std::string title) {
    // The lambda may move the title and the filter out because wait_choice calls it exactly once,
    // before it returns.
    auto choice = wait_choice(
        [&](dialog::Chosen done) { panels.open_one(std::move(title), std::move(filter), std::move(done)); }, "open");
    if (!choice) return fail(choice.error());
    if (!*choice) return std::optional<ChosenFile>{};
    if (choice->value().empty() || choice->value()[0] != '/')
        return fail("the open panel gave back somewhere unusable: not a local path");
    auto file = chosen_file(**choice);
    if (!file) return fail(file.error());
    return std::optional<ChosenFile>(std::move(*file));
}

// Both separators count, whichever comes last. "notes/" gives an empty name, and so do "." and
// "..", which name folders; callers must accept an empty result.
std::string proposed_base_name(std::string_view name) {
    auto cut = name.find_last_of("/\\");
    std::string base(cut == std::string_view::npos ? name : name.substr(cut + 1));
    if (base == "." || base == "..") base.clear();
    return base;
}

Result<std::optional<std::filesystem::path>> wait_save_panel(dialog::Panels& panels, std::string proposed_name,
                                                             std::string title) {
    proposed_name = proposed_base_name(proposed_name);  // a proposal of a name, never of a place
    auto choice = wait_choice(
        [&](dialog::Chosen done) { panels.save_one(std::move(title), std::move(proposed_name), std::move(done)); },
        "save");
    if (!choice) return fail(choice.error());
    if (!*choice) return std::optional<std::filesystem::path>{};
    // Only the form of the path is checked, since a file to be saved need not exist yet; the open
    // panel's path goes on to chosen_file instead.
    if (choice->value().empty() || choice->value()[0] != '/') return fail("the save panel gave back somewhere unusable");
    return std::optional<std::filesystem::path>(std::filesystem::path(**choice));
}

Result<std::filesystem::path> file_a_link_names(const std::filesystem::path& chosen) {
    std::filesystem::path at = chosen;
    // As many links as the system itself follows before it gives up (ELOOP).
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        // lstat looks at the link itself, not at what it names. A path that does not exist ends
        // the walk as well, so a link to a file not yet made leads to that file being created.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::error_code ec;
        auto next = std::filesystem::read_symlink(at, ec);
        if (ec) return fail("the file could not be written: " + ec.message());
        // A relative link counts from the folder it lies in, not from the working directory:
        // /a/b/x linking to ../c/y gives /a/b/../c/y.
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return fail("the file could not be written: " + std::string(std::strerror(ELOOP)));
}

Status file_not_written(int e) {
    // A used-up quota (EDQUOT) is told as a full disk, since in both cases the write failed for
    // lack of room.
    if (e == ENOSPC || e == EDQUOT) return fail("the disk is full: the file could not be written (" + std::string(std::strerror(e)) + ")");
    return fail("the file could not be written: " + std::string(std::strerror(e)));
}

// The target stays untouched until the final rename, so the order matters: the bytes, the owner
// and mode, the flush to disk, then the new name. Failures after the temporary file is opened
// remove it again.
Status write_beside_and_rename(const std::filesystem::path& chosen, std::string_view bytes) {
    // A link the person chose stays a link: the file it names is the one written.
    auto real = file_a_link_names(chosen);
    if (!real) return fail(real.error());
    const std::filesystem::path& target = *real;
    // A file that is replaced keeps its mode, and its owner where this user may give it.
    struct stat replaced{};
    const bool replacing = ::stat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    std::random_device rd;
    // The temporary file lies in the target's own folder because a rename cannot cross file
    // systems.
    auto tmp = target.parent_path() / ("." + target.filename().string() + "." + std::to_string(rd()) + ".tmp");
    // O_EXCL makes the open fail if the name is already taken, rather than write into someone
    // else's file. The mode 0644, less the umask, is what a file that replaces nothing keeps.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return file_not_written(errno);
    // Takes the error number as an argument so that errno is read before close and unlink can
    // change it.
    auto give_up = [&](int e) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return file_not_written(e);
    };
    std::size_t done = 0;
    // A write may take only part of the bytes: if 4 of 10 go, the next starts at offset 4 with 6
    // left. An interrupted write is tried again, and an empty text skips the loop and leaves an
    // empty file.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        done += std::size_t(n);
    }
    // Where owner and group cannot both be given, the group alone is tried, and a failure of that
    // is accepted; a mode that cannot be set ends the save.
    if (replacing) {
        // The owner first: giving a file away clears its set-id bits, which the mode then puts back.
        if ((replaced.st_uid != ::geteuid() || replaced.st_gid != ::getegid()) &&
            ::fchown(fd, replaced.st_uid, replaced.st_gid) != 0)
            (void)::fchown(fd, uid_t(-1), replaced.st_gid);
        // The mask drops the file-type bits and keeps the permission, set-id and sticky bits:
        // 0100640 becomes 0640.
        if (::fchmod(fd, replaced.st_mode & 07777) != 0) return give_up(errno);
    }
    // Flushed before the rename; otherwise a crash could leave the chosen name on a file whose
    // bytes never reached the disk.
    if (::fsync(fd) != 0) return give_up(errno);
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // Kept before unlink, which may overwrite errno.
        int e = errno;
        ::unlink(tmp.c_str());
        return file_not_written(e);
    }
    return {};
}

Result<std::string> pick_file(dialog::Panels& panels, service::PickedFiles& picked, std::string title) {
    auto chosen = wait_open_panel(panels, std::nullopt, std::move(title));
    if (!chosen) return fail(chosen.error());
    if (!*chosen) return std::string("null");
    picked.add((*chosen)->path);
    return json::write(records::PickedFile{(*chosen)->path.string(), (*chosen)->name, (*chosen)->bytes});
}

Result<bool> save_text(dialog::Panels& panels, const std::string& name, const std::string& text, std::string title) {
    auto where = wait_save_panel(panels, name, std::move(title));
    if (!where) return fail(where.error());
    if (!*where) return false;
    if (auto st = write_beside_and_rename(**where, text); !st) return fail(st.error());
    return true;
}

Result<std::filesystem::path> imports_folder(const Result<std::filesystem::path>& data) {
    if (!data) return fail("no data folder for мив: " + data.error());
    auto folder = imports_dir(*data);
    std::error_code ec;
    make_private_folders(folder, ec);
    if (ec) return fail(folder.string() + ": " + ec.message());
    return folder;
}

void prune_old_imports(const std::filesystem::path& folder, std::int64_t now_ms) {
    // now_ms counts from the Unix epoch, while file times use file_clock, whose epoch may differ,
    // so the time is converted before they are compared.
    const std::chrono::sys_time<std::chrono::nanoseconds> now{std::chrono::milliseconds(now_ms)};
    dictation::prune_old_files(folder, std::chrono::file_clock::from_sys(now));
}

std::string fresh_import_name() {
    return random_hex(12) + ".m4a";
}

Result<std::string> pick_audio(dialog::Panels& panels, const std::vector<std::string>& extensions,
                               const std::vector<std::string>& videos, const ImportParts& parts, std::string title) {
    dialog::FileFilter filter{std::string(kAudioFilterName), extensions};
    filter.extensions.insert(filter.extensions.end(), videos.begin(), videos.end());
    auto chosen = wait_open_panel(panels, std::move(filter), std::move(title));
    if (!chosen) return fail(chosen.error());
    if (!*chosen) return std::string("null");
    const ChosenFile& file = **chosen;
    auto ext = dictation::lower_extension(file.name);
    const decoder::DecodeSound decode = parts.decode ? parts.decode : decoder::DecodeSound(decoder::decode_with_libav);
    // Whatever is not in `videos` takes this way, even an extension in neither list, and the
    // decoding then decides. An extension in both lists counts as a video.
    if (std::find(videos.begin(), videos.end(), ext) == videos.end()) {
        // A sound file is sent as it is, from where it lies, once it decodes: it joins this run's
        // picked files.
        using Judged = service::SoundResult<std::optional<double>>;
        // The stamp is filled in on the pool and read here afterwards; the shared pointer keeps it
        // alive for both.
        auto judged_at = std::make_shared<FileStamp>();
        auto sec = run_blocking<Judged>([decode, path = file.path, judged_at]() -> Result<Judged> {
            return service::judge_sound_file(path, decode, judged_at.get());
        });
        // Two layers of failure: the outer one means the job gave no verdict, the inner one is the
        // verdict on the sound.
        if (!sec) return fail("the sound could not be waited on: " + sec.error());
        if (!*sec) {
            const auto& why = sec->error();
            if (why.kind == service::SoundTrackFailure::Kind::Failed) return fail("the chosen file could not be read: " + why.text);
            return fail(service::sound_track_error_text(why));
        }
        // Its upload sends it only as it was judged.
        (parts.picked ? *parts.picked : service::picked_files()).add(file.path, *judged_at);
        return json::write(records::PickedAudio{file.path.string(), file.name, file.bytes, std::nullopt, **sec});
    }

    // A video: its sound track is copied into a new file of the imports folder.
    auto folder = imports_folder(parts.data_folder ? parts.data_folder() : data_dir());
    if (!folder) return fail(folder.error());
    Clock& clock = parts.clock ? *parts.clock : system_clock();
    // Old imports are cleared before the new copy is made, and only when a video is imported.
    prune_old_imports(*folder, clock.wall_ms());
    auto dest = *folder / fresh_import_name();
    CopySoundTrack copy = parts.copy_track ? parts.copy_track : CopySoundTrack(service::copy_sound_track);
    using Copied = service::SoundResult<service::SoundTrackCopy>;
    auto copied = run_blocking<Copied>([copy, decode, source = file.path.string(), d = dest.string()]() -> Result<Copied> {
        return service::copy_judged_sound_track(source, d, copy, decode);
    });
    if (!copied) return fail("the sound track could not be waited on: " + copied.error());
    if (!*copied) return fail(service::sound_track_error_text(copied->error()));
    // The path and size are the copy's, but the name is the picked file's: for talk.mp4 the path
    // ends in .m4a and the name stays talk.mp4.
    return json::write(records::PickedAudio{dest.string(), file.name, (*copied)->bytes, std::string("audio/mp4"),
                                            (*copied)->duration_sec});
}

Result<bool> save_kept_audio(dialog::Panels& panels, const Result<std::filesystem::path>& data,
                             const KeptAudioReader& read, const std::string& id, const std::string& name,
                             std::string title) {
    if (!data) return fail("no local data folder: " + data.error());
    using Bytes = std::vector<std::uint8_t>;
    // The reader's failure travels as a value inside the pool's result, so that it can be passed
    // on in its own words while a failure of the pool gets "audio thread: " in front.
    auto kept = run_blocking<Result<Bytes>>([&read, folder = *data, id]() -> Result<Result<Bytes>> {
        return read(folder, id);
    });
    if (!kept) return fail("audio thread: " + kept.error());
    if (!*kept) return fail(kept->error());
    auto where = wait_save_panel(panels, name, std::move(title));
    if (!where) return fail(where.error());
    if (!*where) return false;
    // The bytes are viewed, not copied, so `kept` has to live until the write is done.
    const Bytes& bytes = **kept;
    auto st = write_beside_and_rename(**where, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!st) return fail(st.error());
    return true;
}

}  // namespace mivo::app::windows
