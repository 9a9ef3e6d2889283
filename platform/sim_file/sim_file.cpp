/*
 * Loads the text of a simulated machine and vets it before it is handed on. read_sim_file has
 * three outcomes: success without a text when no file is named, success with the text, or a
 * failure sentence. Its checks run from cheap to costly: kind and size, then reading, then
 * parsing. The sentences carry no full stop, which lets tell_sim_file_problem add its own ending.
 */
#include "platform/sim_file/sim_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json/text_reader.hpp"
#include "core/runtime/log.hpp"

namespace mivo::sim_file {
namespace {

// A machine file is a few kilobytes; a file far larger than any is no machine.
constexpr off_t kMostBytes = 64 << 20;

std::string system_text(int error) { return std::strerror(error); }

// What a JSON value is, for a sentence that says what the file holds instead of an object.
std::string_view kind_of(const json::Value& v) {
    if (v.is_array()) return "a JSON array";
    if (v.is_string()) return "a JSON text";
    if (v.is_number()) return "a JSON number";
    if (v.is_boolean()) return "a JSON true or false";
    // read_sim_file asks only about values that are no object, so after the four kinds above null
    // is what remains.
    return "a JSON null";
}

}  // namespace

Result<std::optional<std::string>> read_sim_file(const char* value) {
    if (!value || !*value) return std::optional<std::string>{};
    const std::string path = value;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail("MIVO_SIM names " + path + ", which cannot be opened (" + system_text(errno) + ")");
    if (S_ISDIR(st.st_mode)) return fail("MIVO_SIM names the folder " + path + ", not a simulated machine's file");
    // This has to come before the open, which on a named pipe would wait for a writer.
    if (!S_ISREG(st.st_mode)) return fail("MIVO_SIM names " + path + ", which is not a file");
    // The limit is 67108864 bytes, and a file of exactly that size passes.
    if (st.st_size > kMostBytes) return fail("MIVO_SIM names " + path + ", which is far larger than any simulated machine");
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail("the simulated machine " + path + " cannot be read (" + system_text(errno) + ")");
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // errno is kept before close, which may change it. An n of zero is the end of the file,
        // not an error.
        const int error = n < 0 ? errno : 0;
        ::close(fd);
        if (error != 0) return fail("the simulated machine " + path + " cannot be read (" + system_text(error) + ")");
        break;
    }
    json::Value v;
    std::string error;
    if (!json::parse_value_text(text, v, error)) return fail("the simulated machine " + path + " is no JSON: " + error);
    if (!v.is_object())
        return fail("the simulated machine " + path + " holds " + std::string(kind_of(v)) +
                    ", not the JSON object it must be ({\"inputs\":[…],\"outputs\":[…],…})");
    // Parsing served only as a check: the caller gets the file's text unchanged, not the parsed
    // value.
    return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::string>> read_sim_file_from_environment() { return read_sim_file(std::getenv("MIVO_SIM")); }

void tell_sim_file_problem(std::string_view problem) {
    static std::atomic<bool> told{false};
    // exchange sets the flag and answers its old value in one step, so when two threads arrive
    // together just one sees false and writes the line.
    if (told.exchange(true)) return;
    log_warning("sim", std::string(problem) + "; the simulated machine is empty");
}

}  // namespace mivo::sim_file
