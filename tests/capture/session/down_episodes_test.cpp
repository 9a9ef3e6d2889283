// Half deaths, down episodes and the down-time report of the run summary.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "capture/session/down_episodes.hpp"

namespace mivo::capture {
namespace {

using namespace std::chrono_literals;

// The em dash between the parts of the failure and report texts.
const std::string kDash = "\u2014";

// Fills one slot, 0 for the microphone or 1 for the meeting's sound, and leaves the other without
// a failure. `after_open` separates a half that died in mid-meeting from one that failed to open,
// which is counted differently.
HalfHealth failing(int half, std::string text, bool after_open = true) {
    HalfHealth h;
    h.slots[static_cast<std::size_t>(half)] = HalfSlot{std::move(text), after_open, FailureClass::failed};
    return h;
}

class SessionDown : public ::testing::Test {
protected:
    // Must be declared before `s`: members are initialised in this order, and the session takes
    // its start from the clock.
    VirtualClock clock;
    // The session begins at the clock's first instant, so an episode's start in seconds equals
    // what a test has advanced so far.
    RecordingSession s = new_recording_session(SessionStart{}, clock.boot(), clock);
    Instant now() const { return clock.boot(); }

    // The half last delivered `ago` before now, then failed mid-meeting.
    void die(int half, std::chrono::seconds ago = 2s, std::string text = "it went away") {
        (half == 0 ? s.mic_advanced_at : s.sys_advanced_at) = now() - ago;
        session_note_half_health(s, failing(half, std::move(text)), now());
    }
    // The two flags pick the half to close; the other one is left as it is.
    void back(int half) { session_close_stall(s, half == 0, half == 1, now()); }
    // Ends the episodes still open at the present time as `still_down`; later deaths open none.
    void stop() { session_stop_accounting(s, clock); }
};

TEST_F(SessionDown, DeathOpensEpisodeAndSetsFailureText) {
    clock.advance(10s);
    die(0, 3s, "device unplugged");
    EXPECT_TRUE(s.mic_down);
    EXPECT_EQ(s.mic_down_since, now());
    EXPECT_EQ(s.halves_died, 1u);
    ASSERT_TRUE(s.episodes.mic_episode.has_value());
    // Kept as seconds since the session began, unlike `mic_down_since`, which is an instant.
    EXPECT_DOUBLE_EQ(s.episodes.mic_episode->start, 10.0);
    EXPECT_DOUBLE_EQ(s.episodes.mic_episode->age_at_start, 3.0);
    // Stays empty until something goes for the half, which the report words as "never went for
    // it".
    EXPECT_FALSE(s.episodes.mic_episode->first_answer.has_value());
    EXPECT_FALSE(s.episodes.sys_episode.has_value());
    EXPECT_EQ(s.last_failure_text, "the microphone stopped delivering mid-meeting: device unplugged");
}

TEST_F(SessionDown, MicDiesTwiceWithinFiftySeconds) {
    clock.advance(10s);
    die(0);
    // No watchdog runs here, so the test sets the mark itself. Quick deaths are measured from this
    // mark: set at 10 s, with the next death at 55 s, the gap is 45 s and counts as quick.
    s.mic_died_at = now();  // the watchdog sets out to reopen it
    clock.advance(5s);
    back(0);
    EXPECT_EQ(s.halves_back, 1u);
    clock.advance(40s);
    die(0);
    EXPECT_EQ(s.halves_died, 2u);
    EXPECT_EQ(s.mic_quick_deaths, 1u);
    s.mic_died_at = now();
    back(0);
    // The limit is exclusive. A gap of exactly 60 s is not quick, and it also puts the count back
    // to 0 rather than leaving it at 1.
    clock.advance(60s);  // 60 whole seconds is no longer quick
    die(0);
    EXPECT_EQ(s.mic_quick_deaths, 0u);
}

TEST_F(SessionDown, SoundDeathResetsBlindTriesOnlyWhenNotQuick) {
    // A starting value above 0, so that keeping the tries and resetting them can be told apart.
    s.sys_blind_tries = 3;
    s.sys_died_at = now();
    // 30 s after the mark is a quick death, which leaves the blind tries at 3. The later death
    // comes at least 90 s after any earlier one, and clears both counters.
    clock.advance(30s);
    die(1);
    EXPECT_EQ(s.sys_quick_deaths, 1u);
    EXPECT_EQ(s.sys_blind_tries, 3u);
    back(1);
    clock.advance(90s);
    die(1);
    EXPECT_EQ(s.sys_quick_deaths, 0u);
    EXPECT_EQ(s.sys_blind_tries, 0u);
}

TEST_F(SessionDown, FailureForHalfAlreadyDownIsDropped) {
    die(0, 2s, "first");
    // A copy, so the whole slot can be compared after the second failure and not just its text.
    const HalfSlot kept = s.mic_failure;
    clock.advance(3s);
    session_note_half_health(s, failing(0, "second"), now());
    EXPECT_EQ(s.mic_failure, kept);
    EXPECT_EQ(s.halves_died, 1u);
    // The episode still starts at 0, not at the 3 s of the second failure; a later start would
    // shorten the down time.
    EXPECT_DOUBLE_EQ(s.episodes.mic_episode->start, 0.0);
}

TEST_F(SessionDown, FailureToOpenMarksDownWithoutDeath) {
    // With `after_open` false the half is marked down and keeps its text, but it never delivered,
    // so there is no death, no episode and no mid-meeting sentence.
    session_note_half_health(s, failing(1, "no such device", false), now());
    EXPECT_TRUE(s.sys_down);
    EXPECT_EQ(s.sys_failure.failure_text, "no such device");
    EXPECT_EQ(s.halves_died, 0u);
    EXPECT_FALSE(s.episodes.sys_episode.has_value());
    EXPECT_FALSE(s.last_failure_text.has_value());
}

TEST_F(SessionDown, BothHalvesDieAtOnce) {
    HalfHealth h;
    // Both slots go in with one call, which must count two deaths and build one sentence with the
    // microphone first. The failure class makes no difference to the count: one is `failed`, the
    // other `denied`.
    h.slots[0] = HalfSlot{"a", true, FailureClass::failed};
    h.slots[1] = HalfSlot{"b", true, FailureClass::denied};
    session_note_half_health(s, h, now());
    EXPECT_EQ(s.halves_died, 2u);
    EXPECT_TRUE(s.episodes.mic_episode && s.episodes.sys_episode);
    EXPECT_EQ(s.last_failure_text, "both halves stopped delivering mid-meeting: the microphone " + kDash +
                                       " a; the meeting's sound " + kDash + " b");
}

TEST_F(SessionDown, NoCaptureMeansNoFailures) {
    // Having no health to read and having health without failures both leave the session
    // untouched.
    session_check_halves(s, std::nullopt, now());
    session_check_halves(s, HalfHealth{}, now());
    EXPECT_FALSE(s.mic_down || s.sys_down);
    EXPECT_EQ(s.halves_died, 0u);
}

TEST_F(SessionDown, DeathAfterStopAccountingCountsButOpensNothing) {
    clock.advance(5s);
    stop();
    die(1);
    // The death is still counted after the stop, but an episode opened now would have nothing left
    // to close it, so none is opened and the report stays empty.
    EXPECT_EQ(s.halves_died, 1u);
    EXPECT_FALSE(s.episodes.sys_episode.has_value());
    EXPECT_EQ(down_time_report(s), "");
}

TEST_F(SessionDown, BackWhileUpCountsNothing) {
    back(0);
    // Only a half that was down can come back; closing a stall on a working one must not raise the
    // count.
    EXPECT_EQ(s.halves_back, 0u);
}

TEST_F(SessionDown, BackWithoutEpisodeStillCountsHalfBack) {
    // A half that failed to open has no episode. Its return is counted all the same, but there is
    // no length to keep, so `longest_mic` stays empty.
    session_note_half_health(s, failing(0, "refused", false), now());
    back(0);
    EXPECT_FALSE(s.mic_down);
    EXPECT_EQ(s.halves_back, 1u);
    EXPECT_FALSE(s.longest_mic.has_value());
}

TEST_F(SessionDown, LongSleepIsNotDownTime) {
    clock.advance(10s);
    die(0);
    clock.advance(2s);
    clock.sleep_machine(100s);
    ::testing::internal::CaptureStderr();
    // Stands between the sleep and back() so that the session takes in the sleep before the
    // episode's length is settled.
    machine_sleep_seconds(s, clock);
    ::testing::internal::GetCapturedStderr();
    clock.advance(1s);
    back(0);
    ASSERT_TRUE(s.longest_mic.has_value());
    // 2 s before the sleep and 1 s after it count; the 100 s in between do not.
    EXPECT_NEAR(s.longest_mic->duration, 3.0, 1e-9);
}

TEST_F(SessionDown, LaterLongerEpisodeUntilStopIsBothLongestAndLast) {
    clock.advance(10s);
    die(0);
    clock.advance(12s);
    back(0);
    clock.advance(20s);
    die(0);
    clock.advance(30s);
    stop();
    ASSERT_TRUE(s.longest_mic && s.last_mic);
    EXPECT_DOUBLE_EQ(s.longest_mic->duration, 30.0);
    EXPECT_EQ(s.longest_mic->ended, EpisodeEnd::still_down);
    // The 30 s episode beats the earlier 12 s one and was also the one open at the stop. Since
    // both records are the same episode, the report tells it once, without a "; then" part.
    EXPECT_EQ(*s.last_mic, *s.longest_mic);
    // The stop takes the open episode out once its length is kept.
    EXPECT_FALSE(s.episodes.mic_episode.has_value());
    // 2.00s of silence is the default `ago` of die(). At 30 s the episode is long enough for the
    // detail after the dash, and its counters are all 0 because no reopening was tried.
    EXPECT_EQ(down_time_report(s),
              "microphone down 30.00s until \u0421\u043f\u0440\u0438, never back: silent 2.00s before the machine said so, "
              "\u043c\u0438\u0432 never went for it, 0.00s opening replacements " + kDash +
                  " while down: 0 test-opens (probe) sent, 0 answered, 0 of them no (slowest 0.00s), 0 checks found the "
                  "last test-open still out; checks not asking: none; 0 real reopens, 0 without the test-open's yes, 0 "
                  "that did not bring it back");
}

TEST_F(SessionDown, ShorterLastEpisodeFollowsTheLongest) {
    clock.advance(10s);
    die(1, 1s);
    clock.advance(40s);
    back(1);
    clock.advance(10s);
    die(1, 1s);
    clock.advance(5s);
    stop();
    ASSERT_TRUE(s.longest_sys && s.last_sys);
    EXPECT_DOUBLE_EQ(s.longest_sys->duration, 40.0);
    EXPECT_EQ(s.longest_sys->ended, EpisodeEnd::came_back);
    // Shorter than the 40 s one, so it does not replace the longest but is kept beside it as the
    // last.
    EXPECT_DOUBLE_EQ(s.last_sys->duration, 5.0);
    // The longest comes first with its detail, and the last follows after "; then". At exactly 5 s
    // that one has none.
    EXPECT_EQ(down_time_report(s),
              "meeting's sound down 40.00s: silent 1.00s before the machine said so, \u043c\u0438\u0432 never went for "
              "it, 0.00s opening replacements " + kDash +
                  " while down: 0 test-opens (probe) sent, 0 answered, 0 of them no (slowest 0.00s), 0 checks found the "
                  "last test-open still out; checks not asking: none; 0 real reopens, 0 without the test-open's yes, 0 "
                  "that did not bring it back; then down 5.00s until \u0421\u043f\u0440\u0438, never back: silent "
                  "1.00s before the machine said so, \u043c\u0438\u0432 never went for it, 0.00s opening replacements");
}

TEST_F(SessionDown, ReportJoinsHalvesMicrophoneFirst) {
    // The meeting's sound dies first on purpose: the order in the report is fixed and does not
    // follow the order of the deaths.
    die(1);
    die(0);
    clock.advance(3s);
    stop();
    const std::string report = down_time_report(s);
    const auto sep = report.find(" | ");
    ASSERT_NE(sep, std::string::npos);
    EXPECT_EQ(report.rfind("microphone down 3.00s", 0), 0u);
    // Skips the three characters of the separator; 26 is the length of the expected text.
    EXPECT_EQ(report.substr(sep + 3, 26), "meeting's sound down 3.00s");
}

// The two halves' episodes overlap; the microphone comes back, the meeting's sound never does.
TEST_F(SessionDown, OverlappingEpisodesOneNeverEnds) {
    clock.advance(10s);
    die(0, 1s, "mic gone");
    clock.advance(10s);
    die(1, 1s, "sound gone");
    // Only the sound died just now, but the microphone is still down, so the sentence names both
    // and takes the microphone's text from the failure kept 10 s earlier.
    EXPECT_EQ(s.last_failure_text, "both halves stopped delivering mid-meeting: the microphone " + kDash +
                                       " mic gone; the meeting's sound " + kDash + " sound gone");
    clock.advance(10s);
    back(0);
    clock.advance(20s);
    stop();
    EXPECT_EQ(s.halves_died, 2u);
    EXPECT_EQ(s.halves_back, 1u);
    ASSERT_TRUE(s.longest_mic && s.longest_sys && s.last_sys);
    // The microphone was down from 10 s to 30 s, and the sound from 20 s to the stop at 50 s. Each
    // half is timed by itself, so the 10 s of overlap are in both lengths.
    EXPECT_DOUBLE_EQ(s.longest_mic->duration, 20.0);
    EXPECT_EQ(s.longest_mic->ended, EpisodeEnd::came_back);
    // The microphone's one episode had ended before the stop, so there is no separate last one.
    // The sound's was open at the stop and is therefore set as its last too.
    EXPECT_FALSE(s.last_mic.has_value());
    EXPECT_DOUBLE_EQ(s.longest_sys->duration, 30.0);
    EXPECT_EQ(s.longest_sys->ended, EpisodeEnd::still_down);
    const std::string report = down_time_report(s);
    EXPECT_EQ(report.rfind("microphone down 20.00s: silent 1.00s before the machine said so, ", 0), 0u) << report;
    EXPECT_NE(report.find(" | meeting's sound down 30.00s until \u0421\u043f\u0440\u0438, never back: "),
              std::string::npos)
        << report;
    // Neither half has a second episode to tell: one has no last, the other's last is its longest.
    EXPECT_EQ(report.find("; then"), std::string::npos) << report;
}

TEST_F(SessionDown, NoEpisodesGiveEmptyReport) {
    clock.advance(100s);
    stop();
    EXPECT_EQ(down_time_report(s), "");
    EXPECT_FALSE(s.longest_mic || s.longest_sys || s.last_mic || s.last_sys);
}

TEST(SessionHalfStats, StepsChangeOnlyPresentAndSelectedEpisodes) {
    DownEpisodes e;
    e.mic_episode = DownEpisode{};
    e.mic_episode->start = 10.0;
    // Both halves are selected although only the microphone has an episode; the missing one must
    // be passed over, not created.
    half_stats_count_try(e, true, true, false, 1.5);
    // The failed try is counted, but its NaN time must not displace the 1.5 s already kept as the
    // longest.
    half_stats_count_try(e, true, true, true, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(e.mic_episode->tries, 2u);
    EXPECT_EQ(e.mic_episode->failures, 1u);
    EXPECT_EQ(e.mic_episode->longest_try, 1.5);
    EXPECT_FALSE(e.sys_episode.has_value());

    half_stats_count_and_stamp(e, true, false, 14.0);
    // Raises the count but leaves the first stamp alone: 14 - 10 = 4 s stays, where the second
    // call would give 10.
    half_stats_count_and_stamp(e, true, false, 20.0);
    EXPECT_EQ(e.mic_episode->probes, 2u);
    EXPECT_EQ(e.mic_episode->first_answer, 4.0);
    // Selects only the sound, which has no episode, so the microphone's count must not move.
    half_stats_count_and_stamp(e, false, true, 1.0);
    EXPECT_EQ(e.mic_episode->probes, 2u);

    half_stats_count_reason(e, Half::mic, 3);
    // `not_now` has five places, 0 to 4, so reason 5 is ignored. The next two calls name a half
    // that does not exist and one without an episode; they change nothing either.
    half_stats_count_reason(e, Half::mic, 5);
    half_stats_count_reason(e, static_cast<Half>(2), 0);
    half_stats_count_reason(e, Half::system, 0);
    EXPECT_EQ(e.mic_episode->not_now, (std::array<std::uint32_t, 5>{0, 0, 0, 1, 0}));

    // The last flag chooses the counter: true adds to `answered`, false to `unanswered`.
    half_stats_count_result(e, true, false, true);
    half_stats_count_result(e, true, false, false);
    half_stats_add_seconds(e, true, true, 0.25);
    half_stats_count_sound_event(e, true);
    EXPECT_EQ(e.mic_episode->answered, 1u);
    EXPECT_EQ(e.mic_episode->unanswered, 1u);
    EXPECT_EQ(e.mic_episode->reopen_secs, 0.25);
    // A sound event belongs to the meeting's sound alone. With no such episode it is dropped, not
    // put on the microphone.
    EXPECT_EQ(e.mic_episode->sound_events, 0u);

    e.sys_episode = DownEpisode{};
    // A start that is not a number must give way to the noted time, or each length worked out from
    // it would be NaN as well.
    e.sys_episode->start = std::numeric_limits<double>::quiet_NaN();
    // Both starts become 7, the microphone's moving back from 10. The ages are given microphone
    // first, so the sound gets 2.0, and its first answer is 7 - 7 = 0.
    half_stats_note_first(e, 7.0, true, true, HalfAges{1.0, 2.0});
    EXPECT_EQ(e.mic_episode->start, 7.0);
    EXPECT_EQ(e.sys_episode->start, 7.0);
    EXPECT_EQ(e.sys_episode->age_at_start, 2.0);
    EXPECT_EQ(e.sys_episode->first_answer, 0.0);
    half_stats_count_sound_event(e, true);
    half_stats_count_sound_event(e, false);
    EXPECT_EQ(e.sys_episode->sound_events, 1u);
}

struct SummaryCase {
    const char* name;
    KeptEpisode episode;
    std::string want;
};
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

KeptEpisode episode(double duration, EpisodeEnd ended) {
    KeptEpisode k;
    k.duration = duration;
    k.ended = ended;
    k.age_at_start = 0.5;
    k.reopen_secs = 2.25;
    return k;
}

// Gives the counters values that can be followed into the text: `answered` 3 is printed as sent,
// `tries` 2 as answered, `failures` 1 as "of them no", `unanswered` 4 as still out, `probes` 2 as
// real reopens and `sound_events` 1 as those without the test-open's yes.
KeptEpisode busy(EpisodeEnd ended) {
    KeptEpisode k = episode(12.5, ended);
    k.first_answer = 1.5;
    k.longest_try = 0.75;
    k.answered = 3;
    k.tries = 2;
    k.failures = 1;
    k.unanswered = 4;
    // The position is the reason: 0 another rebuild, 1 paused, 2 the stop on its way, 3 waiting
    // between tries, 4 still looked delivering. Reasons with a count of 0 are left out of the
    // list, and if none is left it reads "none".
    k.not_now = {0, 0, 0, 3, 1};
    k.probes = 2;
    k.sound_events = 1;
    return k;
}

class SessionProbeSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SessionProbeSummary, Text) { EXPECT_EQ(probe_summary_text(GetParam().episode), GetParam().want); }

const std::string kHead = ": silent 0.50s before the machine said so, ";
// The two busy cases differ only in their end. If the half came back, one of its 2 reopens did it
// and 1 is reported as not bringing it back; if it stayed down, both are. The case names become
// parts of test names, so they hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Session, SessionProbeSummary,
    ::testing::Values(
        SummaryCase{"exactly_five_seconds_no_detail", episode(5.0, EpisodeEnd::came_back),
                    "down 5.00s" + kHead + "\u043c\u0438\u0432 never went for it, 2.25s opening replacements"},
        SummaryCase{"still_down_short", episode(0.0, EpisodeEnd::still_down),
                    "down 0.00s until \u0421\u043f\u0440\u0438, never back" + kHead +
                        "\u043c\u0438\u0432 never went for it, 2.25s opening replacements"},
        SummaryCase{"came_back_after_two_reopens", busy(EpisodeEnd::came_back),
                    "down 12.50s" + kHead +
                        "\u043c\u0438\u0432 went for it 1.50s after it died, 2.25s opening replacements \u2014 while "
                        "down: 3 test-opens (probe) sent, 2 answered, 1 of them no (slowest 0.75s), 4 checks found the "
                        "last test-open still out; checks not asking: 3 waiting between tries, 1 it still looked "
                        "delivering; 2 real reopens, 1 without the test-open's yes, 1 that did not bring it back"},
        SummaryCase{"still_down_after_two_reopens", busy(EpisodeEnd::still_down),
                    "down 12.50s until \u0421\u043f\u0440\u0438, never back" + kHead +
                        "\u043c\u0438\u0432 went for it 1.50s after it died, 2.25s opening replacements \u2014 while "
                        "down: 3 test-opens (probe) sent, 2 answered, 1 of them no (slowest 0.75s), 4 checks found the "
                        "last test-open still out; checks not asking: 3 waiting between tries, 1 it still looked "
                        "delivering; 2 real reopens, 1 without the test-open's yes, 2 that did not bring it back"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionProbeSummaryDetail, StartsJustAboveFiveSeconds) {
    // 5.01 s is just past the limit; exactly 5 s gives no detail.
    KeptEpisode k = episode(5.01, EpisodeEnd::came_back);
    k.not_now = {1, 2, 3, 0, 0};
    const std::string text = probe_summary_text(k);
    EXPECT_NE(text.find(" \u2014 while down: "), std::string::npos);
    EXPECT_NE(text.find("checks not asking: 1 another rebuild ran, 2 paused, 3 \u0421\u043f\u0440\u0438 on its way; "),
              std::string::npos)
        << text;
    // The half came back with no reopen at all. Taking one off for the success must stop at 0, as
    // an unsigned count would otherwise wrap to a huge number.
    EXPECT_NE(text.find("0 real reopens, 0 without the test-open's yes, 0 that did not bring it back"), std::string::npos);
}

struct FailureTextCase {
    const char* name;
    HalfSlot mic;
    HalfSlot sys;
    // Empty where neither half failed in mid-meeting, which is different from a sentence with an
    // empty reason.
    std::optional<std::string> want;
};
void PrintTo(const FailureTextCase& c, std::ostream* os) { *os << c.name; }

class SessionMidMeetingText : public ::testing::TestWithParam<FailureTextCase> {};

TEST_P(SessionMidMeetingText, Sentence) {
    EXPECT_EQ(mid_meeting_failure_text(GetParam().mic, GetParam().sys), GetParam().want);
}

// A half is named only if it has a text and its `after_open` flag is set. An empty string is still
// a text, so the sentence then ends after the colon, while the flag alone gives nothing. A half
// that failed to open is left out even when the other one died.
INSTANTIATE_TEST_SUITE_P(
    Session, SessionMidMeetingText,
    ::testing::Values(
        FailureTextCase{"neither", {}, {}, std::nullopt},
        FailureTextCase{"mic_failed_to_open_sys_mid_meeting", {"denied", false, FailureClass::denied}, {"gone", true},
                        "the meeting's sound stopped delivering mid-meeting: gone"},
        FailureTextCase{"mic_only", {"gone", true}, {}, "the microphone stopped delivering mid-meeting: gone"},
        FailureTextCase{"empty_text_still_counts", {"", true}, {}, "the microphone stopped delivering mid-meeting: "},
        FailureTextCase{"flag_without_text", {std::nullopt, true}, {}, std::nullopt},
        FailureTextCase{"both", {"x", true}, {"y", true},
                        "both halves stopped delivering mid-meeting: the microphone \u2014 x; the meeting's sound "
                        "\u2014 y"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mivo::capture
