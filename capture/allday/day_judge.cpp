/*
 * Turns the capture's reports into entries of the day plan, and those entries into verdicts.
 * Intake adds entries and fills the scan queue. The queue's judge and the closing sweep then
 * follow the same course: scan without the lock, derive a verdict and a length, and store both
 * through plan_pieces under the lock. Pieces should reach the plan in time order, because it
 * measures silence from the last piece kept.
 */
#include "capture/allday/day_judge.hpp"

#include <algorithm>
#include <chrono>

#include "capture/allday/day_placement.hpp"

namespace mivo::allday {
namespace fs = std::filesystem;

namespace {

bool any_speech(const std::vector<std::int32_t>& scores) {
    return std::any_of(scores.begin(), scores.end(), [](std::int32_t s) { return s >= kSpeechScore; });
}

// A day without a scanner looks like a scan without an answer, so its pieces count as speech.
std::optional<records::Scanned> scan(Days& days, const fs::path& path) {
    if (!days.scanner) return std::nullopt;
    return days.scanner->scan(path);
}

}  // namespace

Verdict verdict_of(const std::optional<records::Scanned>& answer) {
    if (!answer) return Verdict::Speech;
    if (!answer->duration_sec) return Verdict::Unreadable;
    if (!answer->left || !answer->right) return Verdict::Speech;
    const auto& left = *answer->left;
    const auto& right = *answer->right;
    // Speech on one side settles it, even if the other side is empty. One score of 20 is enough;
    // 19 is not.
    if (any_speech(left) || any_speech(right)) return Verdict::Speech;
    const double d = *answer->duration_sec;
    const bool is_short = d < kShortPieceSec;  // NaN is not short
    // An empty side makes a 1.5 s piece speech but a 30 s piece unreadable.
    if ((left.empty() && is_short) || (right.empty() && is_short)) return Verdict::Speech;
    if (left.empty() || right.empty()) return Verdict::Unreadable;
    return Verdict::Silent;
}

void take_capture_news(Days& days, const CaptureNews& news) {
    if (news.poisoned) return;
    auto g = days.lock();
    DayState& d = *g;
    for (const auto& text : news.problems) add_fault(d, text);
    if (news.halves) d.day.halves = *news.halves;
    for (const FinishedPiece& f : news.finished) {
        // A piece that began and ended between two intakes has no entry yet. Its start is worked
        // back: an end of 1000 and a length of 30 give 970.
        if (!find_piece(d.plan, f.index)) plan_push_entry(d.plan, f.index, f.ended_at - f.duration_sec, kPieceRate);
        // The number never goes down: after piece 7 it is at least 8. The highest value stays as
        // it is, since adding 1 would wrap it to 0.
        d.day.next_index = std::max(d.day.next_index, f.index == UINT32_MAX ? f.index : f.index + 1);
        d.scan_queue.push_back(f);
    }
    if (news.has_writer && !find_piece(d.plan, news.current) && !d.stopping) {
        const double start = news.finished.empty() ? unix_now_secs(days.env.the_clock()) : news.finished.back().ended_at;
        plan_push_entry(d.plan, news.current, start, kPieceRate);
        d.day.next_index = std::max(d.day.next_index, news.current == UINT32_MAX ? news.current : news.current + 1);
    }
    write_day_journal(d);
}

void judge_queued_pieces(Days& days) {
    for (;;) {
        FinishedPiece piece;
        {
            auto g = days.lock();
            if (g->scan_queue.empty()) return;
            piece = std::move(g->scan_queue.front());
            g->scan_queue.pop_front();
        }
        // The plan may change during the scan, which is why plan_pieces looks the piece up again
        // by its number.
        const std::optional<records::Scanned> answer = scan(days, piece.path);
        const Verdict verdict = verdict_of(answer);
        std::optional<double> length = answer ? answer->duration_sec : std::nullopt;
        // The length comes from the scan, else from the file, else from the capture's own report.
        if (!length) length = piece_length(piece.path);
        if (!length) length = piece.duration_sec;
        auto g = days.lock();
        plan_pieces(g->plan, piece.index, piece.ended_at, length, verdict, [&] { return days.env.make_id(); });
        place_closed_meetings(*g);
        write_day_journal(*g);
    }
}

void wait_for_judge(Days& days) {
    for (;;) {
        {
            // The lock is released before the sleep; otherwise the judge could not take it to
            // clear the flag.
            auto g = days.lock();
            if (!g->judging) return;
        }
        days.env.the_clock().sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<std::pair<std::uint32_t, fs::path>> list_unjudged_pieces(const DayState& days) {
    std::vector<std::pair<std::uint32_t, fs::path>> out;
    for (const Piece& p : days.plan.pieces)
        if (p.verdict == Verdict::Writing) out.emplace_back(p.index, day_piece_path(days, p.index));
    return out;
}

void scan_new_pieces(Days& days) {
    std::vector<std::pair<std::uint32_t, fs::path>> candidates;
    {
        auto g = days.lock();
        candidates = list_unjudged_pieces(*g);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [index, path] : candidates) {
        std::error_code ec;
        const fs::file_status st = fs::status(path, ec);
        // Tested before ec, because a missing file can set ec as well.
        if (st.type() == fs::file_type::not_found) {
            auto g = days.lock();
            forget_pieces(g->plan.pieces, {index});
            continue;
        }
        if (ec) continue;  // cannot look at it now (no permission, say): it stays "writing" for a later sweep
        if (piece_holds_no_audio(path)) {
            auto g = days.lock();
            drop_piece_without_audio(*g, index, path);
            write_day_journal(*g);
            continue;
        }
        const std::optional<records::Scanned> answer = scan(days, path);
        const Verdict verdict = verdict_of(answer);
        std::optional<double> length = answer ? answer->duration_sec : std::nullopt;
        if (!length) length = piece_length(path);
        auto g = days.lock();
        // No capture report is at hand in the sweep, so the end comes from the file, and the
        // length may stay none.
        const double ended_at = piece_file_time(path, days.env.the_clock());
        plan_pieces(g->plan, index, ended_at, length, verdict, [&] { return days.env.make_id(); });
        write_day_journal(*g);
    }
}

void day_scan_finished(Days& days) {
    auto g = days.state.lock();
    if (!g.poisoned()) g->judging = false;
}

}  // namespace mivo::allday
