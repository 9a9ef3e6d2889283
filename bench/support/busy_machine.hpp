// A busy machine for the benches that must hold up under load: busy loops on the cores this
// process may run on, and a disk writer that keeps writing and flushing a file. Each is a child
// process that never outlives the bench.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace mivo::bench {

// The cores this process may run on (its affinity), at least 1.
inline int allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

class BusyMachine {
public:
    BusyMachine() = default;
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;
    ~BusyMachine() { stop(); }

    // `loops` busy loops at the bench's own priority.
    void add_loops(int loops) {
        for (int i = 0; i < loops; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile std::uint64_t x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) children_.push_back(pid);
        }
    }

    // A writer of 1 MiB blocks into `file`, each made durable (fdatasync), starting over at 256 MiB
    // so that the disk never fills; the file goes with the writer.
    void add_disk_writer(const std::filesystem::path& file) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) ::_exit(1);
            std::vector<char> block(1 << 20);
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
            for (int n = 0;; ++n) {
                if (n == 256) {
                    n = 0;
                    (void)::ftruncate(fd, 0);
                    (void)::lseek(fd, 0, SEEK_SET);
                }
                if (::write(fd, block.data(), block.size()) < 0) ::_exit(1);
                (void)::fdatasync(fd);
            }
        }
        if (pid > 0) {
            children_.push_back(pid);
            files_.push_back(file);
        }
    }

    void stop() {
        for (pid_t pid : children_) ::kill(pid, SIGKILL);
        for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
        children_.clear();
        std::error_code ec;
        for (const auto& f : files_) std::filesystem::remove(f, ec);
        files_.clear();
    }

private:
    std::vector<pid_t> children_;
    std::vector<std::filesystem::path> files_;
};

}  // namespace mivo::bench
