// A sink over a disk that runs out of room, for the tests of what the page layer does with writes a
// full disk refuses.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "codec/ogg_opus/byte_sink.hpp"

namespace mivo::codec::testing {

// A disk with room for `room` more bytes: a write beyond it writes what fits, the next one fails, as a
// full file system does. Giving bytes back makes room again.
struct Disk {
    std::vector<std::uint8_t> bytes;
    std::size_t room = SIZE_MAX;
    int refusals = 0;
};

class FullDiskSink final : public ByteSink {
public:
    explicit FullDiskSink(Disk& disk) : disk_(disk) {}
    Result<std::size_t> write_some(std::span<const std::uint8_t> data) override {
        if (disk_.room == 0) {
            ++disk_.refusals;
            return fail("No space left on device");
        }
        const std::size_t n = std::min(data.size(), disk_.room);
        disk_.bytes.insert(disk_.bytes.end(), data.begin(), data.begin() + static_cast<long>(n));
        if (disk_.room != SIZE_MAX) disk_.room -= n;
        return n;
    }
    Status cut_to(std::uint64_t length) override {
        if (length < disk_.bytes.size()) {
            if (disk_.room != SIZE_MAX) disk_.room += disk_.bytes.size() - length;
            disk_.bytes.resize(length);
        }
        return {};
    }

private:
    Disk& disk_;
};

}  // namespace mivo::codec::testing
