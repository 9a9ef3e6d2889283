/*
 * Turns the audio backend's endpoints into names, sorted lists and a choice of device. Choosing
 * takes the requested device if it is active in the right direction and the default one otherwise.
 * Listing for the caller runs on a detached thread that answers through a one-reply channel, so a
 * slow audio system cannot hold the caller beyond the deadline. The listening test climbs from
 * permission to actual sound and returns at the first step that fails, leaving the later flags
 * false.
 */
#include "capture/audio/devices.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "capture/audio/machine.hpp"
#include "core/runtime/one_reply.hpp"
#include "core/json/utf8.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::capture::audio {

namespace {

using json::append_utf8;

// Works by block offsets: 0xC9 becomes 0xE9 and 0x410 becomes 0x430 by adding 32, while 0x401
// becomes 0x451 by adding 80. In Latin Extended-A the cases alternate, and which parity is upper
// case changes between ranges. 0xD7 is the multiplication sign and has no lower case.
char32_t lower_char(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (c >= 0x100 && c <= 0x137 && (c % 2 == 0)) return c + 1;
    if (c >= 0x139 && c <= 0x148 && (c % 2 == 1)) return c + 1;
    if (c >= 0x14A && c <= 0x177 && (c % 2 == 0)) return c + 1;
    if (c == 0x178) return 0xFF;
    if (c >= 0x179 && c <= 0x17E && (c % 2 == 1)) return c + 1;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

}  // namespace

std::string lower_name(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the sequence length, with 0 for a byte that cannot start
        // one. Such a byte, or a sequence cut off by the end of the string, is copied unchanged
        // and the scan moves on by one byte.
        const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            out += s[i++];
            continue;
        }
        // Keeps the lead byte's payload bits, then adds six bits per following byte: D0 81 gives
        // 0x10, then 0x401, which is lowered to 0x451 and written as D1 91.
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        append_utf8(out, lower_char(c));
        i += n;
    }
    return out;
}

void sort_by_name(std::vector<records::Device>& list) {
    std::stable_sort(list.begin(), list.end(), [](const records::Device& a, const records::Device& b) {
        return lower_name(a.name) < lower_name(b.name);
    });
}

mivo::audio::AStatus open_device_enumerator(mivo::audio::Backend& be) { return be.reachable(); }

std::string device_display_name(const mivo::audio::Endpoint& e) { return e.name.empty() ? e.id : e.name; }

Result<std::vector<records::Device>> list_endpoints(mivo::audio::Backend& be, mivo::audio::Flow flow) {
    auto list = be.endpoints(flow);
    if (!list) return fail("Windows would not list its audio devices: " + list.error().text);
    std::vector<records::Device> out;
    for (const auto& e : *list) {
        // An entry without an id could not be chosen later, because pick_device reads an empty uid
        // as no choice.
        if (e.id.empty()) continue;
        out.push_back(records::Device{e.id, device_display_name(e)});
    }
    sort_by_name(out);
    return out;
}

// A failed lookup and a machine without a default both give nullopt, so a missing default does not
// fail the whole device list.
std::optional<std::string> default_device_id(mivo::audio::Backend& be, mivo::audio::Flow flow) {
    auto d = be.default_endpoint(flow, mivo::audio::Role::general);
    if (!d || d->id.empty()) return std::nullopt;
    return d->id;
}

std::optional<mivo::audio::Endpoint> find_active_device(mivo::audio::Backend& be, const std::string& uid, mivo::audio::Flow flow) {
    auto e = be.find_endpoint(uid, flow);
    if (!e || !e->active || e->flow != flow) return std::nullopt;
    return e;
}

// Asking for "A" while it is inactive gives the default device with fell_back true; asking for
// nothing gives the same device with fell_back false. The default lookup's error is passed on
// unchanged, since callers look at its kind to tell a missing device from other failures.
mivo::audio::AResult<PickedDevice> pick_device(mivo::audio::Backend& be, const std::optional<std::string>& uid, mivo::audio::Flow flow) {
    const bool asked = uid && !uid->empty();
    if (asked)
        if (auto e = find_active_device(be, *uid, flow))
            return PickedDevice{*e, device_display_name(*e), *uid, false};
    auto d = be.default_endpoint(flow, mivo::audio::Role::general);
    if (!d) return std::unexpected(d.error());
    PickedDevice p{*d, device_display_name(*d), d->id, asked};
    return p;
}

Result<records::DeviceLists> read_device_lists(mivo::audio::Backend& be) {
    if (auto s = open_device_enumerator(be); !s)
        return fail("Windows would not say what devices this machine has: " + s.error().text);
    const auto build = windows_build(be.os_version());
    records::DeviceLists lists;
    auto inputs = list_endpoints(be, mivo::audio::Flow::capture);
    if (!inputs) return fail(inputs.error());
    lists.inputs = std::move(*inputs);
    // From this build on, the system half first tries to capture every program without an output
    // device, so outputs and default_output stay unset. An unreadable build number takes the other
    // branch and lists them.
    if (build && *build >= 22000) {
        lists.default_input = default_device_id(be, mivo::audio::Flow::capture);
    } else {
        auto outputs = list_endpoints(be, mivo::audio::Flow::render);
        if (!outputs) return fail(outputs.error());
        lists.outputs = std::move(*outputs);
        lists.default_input = default_device_id(be, mivo::audio::Flow::capture);
        lists.default_output = default_device_id(be, mivo::audio::Flow::render);
    }
    return lists;
}

Result<records::DeviceLists> list_devices_body(std::shared_ptr<mivo::audio::Backend> be) {
    using Reply = OneReply<Result<records::DeviceLists>>;
    auto ch = Reply::make();
    auto sender = std::make_shared<Reply::Sender>(ch);
    // The lambda holds its own references to the backend and the sender, because the detached
    // thread may still be reading after this function has timed out and returned.
    auto thread = try_spawn_named("mivo-devices", [be, sender] { sender->send(read_device_lists(*be)); });
    if (!thread) return fail("no thread to read the devices on: " + thread.error());
    thread->detach();
    // Drops this function's share of the sender. Otherwise a reader that ended without sending
    // would look like a timeout instead of a closed channel.
    sender.reset();
    std::optional<Result<records::DeviceLists>> answer;
    Clock& clock = be->clock();
    switch (ch->wait_until(clock, Clock::deadline_after(clock.awake(), std::chrono::seconds(2)), answer)) {
        case Reply::Outcome::reply: return std::move(*answer);
        case Reply::Outcome::timed_out: return fail("Windows did not say what devices it has within two seconds");
        case Reply::Outcome::closed: break;
    }
    // The reader ended without an answer (it failed on its own).
    return fail("Windows stopped answering before it said what devices it has");
}

ListenResult try_listen_mic(mivo::audio::Backend& be, std::chrono::milliseconds ms, const std::optional<std::string>& uid) {
    ListenResult r;
    // Checked before any device is touched, so a privacy switch is reported as such and not as a
    // microphone that was not found.
    if (auto p = microphone_privacy_state(be)) {
        r.privacy = p;
        return r;
    }
    if (!open_device_enumerator(be)) return r;
    auto picked = pick_device(be, uid, mivo::audio::Flow::capture);
    if (!picked) return r;
    r.found = true;
    if (auto m = be.muted(picked->device)) r.muted = *m;
    auto fmt = be.capture_format(picked->device);
    if (!fmt || !format_in_range(*fmt)) return r;
    auto stream = be.open_capture(picked->device, *fmt, std::chrono::seconds(1));
    if (!stream) return r;
    // Sound: a packet with data in which, for 32-bit samples, any word is non-zero apart from its
    // top bit (so +0.0 and -0.0 are silence), and for other formats any byte is non-zero.
    class Ears final : public mivo::audio::CaptureSink {
    public:
        explicit Ears(const mivo::audio::MixFormat& f) : format_(f) {}
        void packet(const mivo::audio::Packet& p) override {
            if (heard.load() || p.data.empty()) return;
            // Uses the smaller of the promised and the delivered size, so the scan stays inside
            // the packet: 480 frames of 8 bytes make 3840 bytes at most.
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(p.frames) * format_.block_align(), p.data.size());
            bool sound = false;
            if (format_.bits_per_sample == 32) {
                for (std::size_t i = 0; i + 4 <= n && !sound; i += 4) {
                    std::uint32_t w;
                    std::memcpy(&w, p.data.data() + i, 4);
                    sound = (w & 0x7FFFFFFFu) != 0;
                }
            } else {
                for (std::size_t i = 0; i < n && !sound; ++i) sound = p.data[i] != std::byte{0};
            }
            if (sound) heard.store(true);
        }
        void ended(const mivo::audio::Error&) override {}
        std::atomic<bool> heard{false};

    private:
        mivo::audio::MixFormat format_;
    } ears(*fmt);
    if (!(*stream)->start(ears)) return r;
    r.started = true;
    Clock& clock = be.clock();
    // The wait ends at the first sound. It checks every 20 ms, so a silent test can run slightly
    // past the requested time.
    const Nanos begin = clock.awake();
    while (!ears.heard.load() && clock.awake() - begin < ms) clock.sleep_for(std::chrono::milliseconds(20));
    (*stream)->stop();
    // Read after the stop, so that sound arriving during the last sleep still counts.
    r.heard = ears.heard.load();
    return r;
}

}  // namespace mivo::capture::audio
