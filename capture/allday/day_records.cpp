/*
 * Converts the journal's records to and from JSON text and makes meeting ids. The field lists in
 * the record_info functions drive both reading and writing, so a new member needs an entry there.
 * Ids come from the random device, with a hash of the time as the fallback.
 */
#include "capture/allday/day_records.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <random>

#include "core/runtime/siphash.hpp"

namespace mivo::allday {

bool read_journal(json::TextReader& r, Journal& out) { return json::Codec<Journal>::from_text(r, out); }
bool read_facts(json::TextReader& r, Facts& out) { return json::Codec<Facts>::from_text(r, out); }
bool read_plan(json::TextReader& r, Plan& out) { return json::Codec<Plan>::from_text(r, out); }
bool read_piece(json::TextReader& r, Piece& out) { return json::Codec<Piece>::from_text(r, out); }
bool read_meeting(json::TextReader& r, Meeting& out) { return json::Codec<Meeting>::from_text(r, out); }

Result<Journal> parse_json_text_journal(std::string_view text) { return json::read_text<Journal>(text); }

void write_facts(std::string& out, const Facts& facts) { json::append(out, facts); }
void write_plan(std::string& out, const Plan& plan) { json::append(out, plan); }
void write_piece(std::string& out, const Piece& piece) { json::append(out, piece); }
void write_meeting(std::string& out, const Meeting& meeting) { json::append(out, meeting); }

// The outer object is put together by hand, so its two keys must match the names in Journal's
// record_info or the text could not be read back.
std::string write_day_journal(const Journal& journal) {
    std::string out;
    // Only an estimate to save reallocations: 10 pieces reserve 1856 bytes, and longer text still
    // fits by growing.
    out.reserve(256 + journal.plan.pieces.size() * 160);
    out += "{\"day\":";
    write_facts(out, journal.day);
    out += ",\"plan\":";
    write_plan(out, journal.plan);
    out += "}";
    return out;
}

namespace {

bool urandom_bytes(std::array<std::uint8_t, 16>& bytes) {
    // The "e" closes the file on exec, so a child process started meanwhile does not inherit it.
    std::FILE* f = std::fopen("/dev/urandom", "rbe");
    if (!f) return false;
    // A short read counts as failure, and the caller then fills all 16 bytes another way.
    bool ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    return ok;
}

// Where the random device cannot be read: two SipHash-1-3 values of the time, keyed by a per-thread
// seed whose first key moves on for every id made.
void hashed_bytes(std::array<std::uint8_t, 16>& bytes) {
    thread_local std::array<std::uint64_t, 2> seed = [] {
        std::random_device rd;
        return std::array<std::uint64_t, 2>{(std::uint64_t{rd()} << 32) | rd(), (std::uint64_t{rd()} << 32) | rd()};
    }();
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0.
    unsigned __int128 nanos = now.count() < 0 ? 0 : static_cast<unsigned __int128>(
                                                       std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    for (std::uint64_t half = 0; half < 2; ++half) {
        std::array<std::uint8_t, 24> input{};
        // The time fills the first 16 bytes, lowest byte first, and the half number the last 8.
        // Without that number both halves of the id would be equal.
        for (int i = 0; i < 16; ++i) input[i] = static_cast<std::uint8_t>(nanos >> (8 * i));
        for (int i = 0; i < 8; ++i) input[16 + i] = static_cast<std::uint8_t>(half >> (8 * i));
        std::uint64_t h = siphash13_64(seed[0], seed[1], input);
        for (int i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<std::uint8_t>(h >> (8 * i));
    }
    // Without this step, two ids made on one thread at the same clock reading would be identical.
    ++seed[0];
}

}  // namespace

std::string new_meeting_id() {
    std::array<std::uint8_t, 16> b{};
    if (!urandom_bytes(b)) hashed_bytes(b);
    // Sets the UUID's version and variant bits and keeps the rest: 0xA7 in byte 6 becomes 0x47,
    // and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 dashes,
        // the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        id.push_back(hex[b[i] >> 4]);
        id.push_back(hex[b[i] & 15]);
    }
    return id;
}

}  // namespace mivo::allday
