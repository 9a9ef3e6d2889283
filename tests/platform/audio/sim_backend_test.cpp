// The simulated machine: MIVO_SIM files, packets on the virtual clock, events, faults, formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/audio/sim/sim_backend.hpp"

namespace mivo::audio::sim {
namespace {

using namespace std::chrono_literals;

TEST(AudioErrors, NoBackendChosenFailsEveryDeviceCall) {
    // The object stands in for a real backend, so callers need no null check: its calls return an
    // error of kind unreachable with a text that can be shown.
    const auto none = no_backend();
    auto e = none->endpoints(Flow::capture);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), (Error{Error::Kind::unreachable, "no audio layer was chosen"}));
    EXPECT_FALSE(none->open_process_loopback(1, LoopbackMode::include_tree, 1ms));
    EXPECT_FALSE(none->os_version().version_value("CurrentBuild"));
}

TEST(SimMachineFile, ReadsDevicesSignalsDefaultsAndEvents) {
    // The process id in the name keeps two test processes that run at the same time out of each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("mivo-sim-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // A 16-bit mono WAV of four samples.
        std::ofstream w(dir / "voice.wav", std::ios::binary);
        const std::int16_t samples[4] = {0, 16384, -16384, 32767};
        // Both helpers write the number's bytes as they lie in memory, which matches WAV's
        // little-endian fields on a little-endian machine.
        auto u32 = [&](std::uint32_t v) { w.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { w.write(reinterpret_cast<const char*>(&v), 2); };
        w.write("RIFF", 4);
        // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk, 8 of
        // the data chunk's header and 8 of samples, 44 together.
        u32(36 + 8);
        w.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(1);
        u32(16000);
        // Bytes per second: 16000 frames of one 2-byte sample.
        u32(32000);
        u16(2);
        u16(16);
        w.write("data", 4);
        u32(8);
        w.write(reinterpret_cast<const char*>(samples), 8);
    }
    {
        // The WAV is named without a folder, so it has to be found beside the machine file. The
        // inner scope closes the stream, which puts the text on disk before it is loaded.
        std::ofstream f(dir / "machine.json");
        f << R"({"inputs":[{"id":"m","name":"Mic","rate":16000,"channels":1,"signal":{"wav":"voice.wav"},"bus":"bluetooth"},
                           {"id":"q","name":"Quiet","rate":44100,"channels":2,"signal":{"silence":true},"sampleFormat":"s16"}],
               "outputs":[{"id":"o","name":"Out","rate":48000,"channels":2,"signal":{"tone":1000,"dbfs":-6}}],
               "defaultInput":"q","defaultOutput":"o",
               "events":[{"at":1.5,"device":"m","event":"remove"},{"at":0.5,"device":"q","event":"zeros"}]})";
    }
    auto m = load_machine_file(dir / "machine.json");
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->inputs.size(), 2u);
    EXPECT_EQ(m->inputs[0].signal.kind, Signal::Kind::wav);
    EXPECT_EQ(m->inputs[0].signal.wav.size(), 4u);
    // 16-bit samples are scaled by 32768, so 16384 becomes 0.5.
    EXPECT_FLOAT_EQ(m->inputs[0].signal.wav[1], 0.5f);
    EXPECT_EQ(m->inputs[0].connection, "bthenum");
    EXPECT_EQ(m->inputs[1].type, SampleType::int16);
    EXPECT_EQ(m->outputs[0].signal.kind, Signal::Kind::tone);
    EXPECT_EQ(m->outputs[0].signal.dbfs, -6.0);
    EXPECT_EQ(m->default_input, "q");
    ASSERT_EQ(m->events.size(), 2u);

    VirtualClock clock;
    auto be = SimBackend::create(*m, clock);
    EXPECT_EQ(be->endpoints(Flow::capture)->size(), 2u);
    // One step passes both scripted times, although the file lists 1.5 s before 0.5 s. The "zeros"
    // event leaves "q" in the list, so one input remains.
    clock.advance(1600ms);
    EXPECT_EQ(be->endpoints(Flow::capture)->size(), 1u);  // "m" was removed at 1.5 s
    std::filesystem::remove_all(dir);

    // Mistakes that fail the whole file, unlike those that leave a note: inputs that are no array,
    // a device without an id, an unknown event, a negative rate, a top level that is no object,
    // and a tone that is no number.
    for (const char* bad : {R"({"inputs":{}})", R"({"inputs":[{"name":"x"}]})",
                            R"({"events":[{"at":1,"device":"x","event":"explode"}]})", R"({"inputs":[{"id":"a","rate":-1}]})",
                            R"([1,2])", R"({"inputs":[{"id":"a","signal":{"tone":"loud"}}]})"})
        EXPECT_FALSE(parse_machine(bad)) << bad;
}

// The README's words and the short forms both give the format; another value keeps the machine and
// the device (at 32-bit float) and says which device it was.
TEST(SimMachineFile, SampleFormatsAsTheReadmeNamesThem) {
    struct Row {
        // Raw JSON, quotes included, because it is pasted into the file's text as it stands; that
        // is how the last row can give the bare number 16.
        const char* format;
        SampleType type;
        std::uint16_t bits;
        bool noted;
    } rows[] = {
        {R"("float32")", SampleType::float32, 32, false}, {R"("int16")", SampleType::int16, 16, false},
        {R"("f32")", SampleType::float32, 32, false},     {R"("s16")", SampleType::int16, 16, false},
        {R"("int24")", SampleType::float32, 32, true},     {"16", SampleType::float32, 32, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.format);
        auto m = parse_machine(std::string(R"({"inputs":[{"id":"desk","name":"Desk","sampleFormat":)") + r.format +
                               R"(},{"id":"usb","name":"USB"}],"defaultInput":"desk"})");
        ASSERT_TRUE(m) << m.error();
        ASSERT_EQ(m->inputs.size(), 2u);
        EXPECT_EQ(m->inputs[0].type, r.type);
        EXPECT_EQ(m->inputs[0].bits, r.bits);
        EXPECT_EQ(m->default_input, "desk");
        // The note repeats the value as the JSON had it, so the rows end in `not "int24"` and `not
        // 16`. The second device names no format and adds no note.
        if (r.noted) {
            ASSERT_EQ(m->notes.size(), 1u);
            EXPECT_EQ(m->notes[0], std::string(R"(device desk: "sampleFormat" is "float32" or "int16", not )") + r.format +
                                       "; it delivers 32-bit float");
        } else {
            EXPECT_TRUE(m->notes.empty());
        }
    }
}

// Keys the machine does not know and default devices it does not have are said, one line each; the
// machine runs on without them.
TEST(SimMachineFile, UnknownKeysAndMissingDefaultDevicesAreSaid) {
    struct Row {
        const char* file;
        // Compared as a whole, so the order counts too: in the last row the note on defaultOutput
        // comes before the one on defaultInput, and in the first the unknown keys are in
        // alphabetical order, not the file's.
        std::vector<std::string> notes;
        std::optional<std::string> input, output;
    } rows[] = {
        {R"({"inputz":[{"id":"a"}],"defaultinput":"a","events":[]})",
         {R"(the simulated machine has keys it does not know, left aside: "defaultinput", "inputz" (it knows inputs, outputs, defaultInput, defaultOutput and events))"},
         std::nullopt, std::nullopt},
        {R"({"inputs":[{"id":"a","chanels":2,"name":"A"}]})",
         {R"(device a has keys the simulated machine does not know, left aside: "chanels")"}, "a", std::nullopt},
        {R"({"inputs":[{"id":"a"},{"id":"b"}],"outputs":[{"id":"o"}],"defaultInput":"c","defaultOutput":"o"})",
         {R"("defaultInput" names no input of the machine ("c"); the default input is a)"}, "a", "o"},
        {R"({"defaultInput":"mic","defaultOutput":7})",
         {R"("defaultOutput" is a device id, not 7)", R"("defaultInput" names no input of the machine ("mic"); it has no default input)"},
         std::nullopt, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        auto m = parse_machine(r.file);
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->notes, r.notes);
        // Without a usable defaultInput the first input takes its place: "a" in the second row,
        // where the key is absent and no note is made, and in the third, where it names "c". With
        // no inputs there is no default.
        EXPECT_EQ(m->default_input, r.input);
        EXPECT_EQ(m->default_output, r.output);
    }
    auto array = parse_machine("[1,2]");
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error(), R"(the simulated machine must be a JSON object ({"inputs":[…],"outputs":[…],…}))");
}

TEST(SimMachineFile, TheExampleMachineReads) {
    auto m = load_machine_file(std::filesystem::path(MIVO_SOURCE_DIR) / "platform/audio/sim/example-machine.json");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->inputs.size(), 2u);
    EXPECT_EQ(m->inputs[1].connection, "bthenum");
    EXPECT_EQ(m->inputs[1].type, SampleType::int16);
    // No notes means that the example uses known keys and sample formats, and that its defaults
    // name devices it has.
    EXPECT_TRUE(m->notes.empty());
    EXPECT_EQ(m->events.size(), 3u);
}

// What a capture pushed: each packet with a copy of its bytes, and how it ended.
class Heard final : public CaptureSink {
public:
    // Owns its bytes, so a test can read them after packet() has returned. An empty `data` with
    // `frames` above zero is a silent packet, and an empty `heard_at` is one without a time stamp.
    struct Copy {
        std::vector<std::byte> data;
        std::uint32_t frames = 0;
        std::uint64_t position = 0;
        std::optional<Nanos> heard_at;
    };
    // Packets are pushed from the capture's thread while the test reads from its own, so the
    // methods here share one lock.
    void packet(const Packet& p) override {
        std::lock_guard g(m_);
        packets_.push_back(Copy{std::vector<std::byte>(p.data.begin(), p.data.end()), p.frames, p.position, p.heard_at});
    }
    void ended(const Error& why) override {
        std::lock_guard g(m_);
        end_ = why;
    }
    // Hands over what has come since the last call and leaves the list empty, so a test can count
    // the packets of one step of the clock.
    std::vector<Copy> take() {
        std::lock_guard g(m_);
        return std::exchange(packets_, {});
    }
    // Unlike take(), this leaves the value in place. It stays empty after a plain stop(), which is
    // not reported as an end.
    std::optional<Error> end() {
        std::lock_guard g(m_);
        return end_;
    }

private:
    std::mutex m_;
    std::vector<Copy> packets_;
    std::optional<Error> end_;
};

class SimStream : public ::testing::Test {
protected:
    // Describes the machine but creates no backend yet, so a test can still change a device, such
    // as its drift, before start() creates one.
    void SetUp() override {
        Device mic;
        mic.id = "mic";
        mic.name = "Mic";
        mic.signal = Signal::tone(1000.0, -6.0);
        machine.inputs.push_back(mic);
        Device out;
        out.id = "out";
        out.name = "Out";
        out.signal = Signal::silence();
        machine.outputs.push_back(out);
        machine.default_input = "mic";
        machine.default_output = "out";
    }
    void TearDown() override {
        for (auto& s : streams) s->stop();
    }
    // A started capture of the device into `sink`.
    CaptureStream& start(const std::string& id, Flow flow, Heard& sink) {
        // A backend that the test has made itself is kept, along with its watchers and faults; a
        // second capture joins the same machine.
        if (!be) be = SimBackend::create(machine, clock);
        auto ep = be->find_endpoint(id, flow);
        auto fmt = be->capture_format(*ep);
        EXPECT_TRUE(fmt);
        auto s = be->open_capture(*ep, *fmt, 1s);
        EXPECT_TRUE(s);
        EXPECT_TRUE((*s)->start(sink));
        streams.push_back(std::move(*s));
        be->settle();
        // The reference stays good when later captures make the vector grow, because the stream
        // lives on the heap and only its pointer moves.
        return *streams.back();
    }
    // Settling after the clock has moved lets the captures catch up, so the packets that fell due
    // are in the sink when the test looks.
    void advance(Nanos d) {
        clock.advance(d);
        be->settle();
    }
    Machine machine;
    VirtualClock clock;
    std::shared_ptr<SimBackend> be;
    Heard heard, other;  // outlive the captures that fill them
    std::vector<std::unique_ptr<CaptureStream>> streams;
};

// The machine tells its watcher of each change its controls make, the streams that start and stop
// on it included; a machine whose script brings events on the clock cannot tell of those, and says so.
TEST_F(SimStream, TheWatcherIsToldOfEachChangeUnlessEventsAreScripted) {
    be = SimBackend::create(machine, clock);
    int told = 0;
    ASSERT_TRUE(be->watch_changes([&] { ++told; }));
    // Time alone is no change: an hour passes on a machine without a script and the watcher hears
    // nothing.
    clock.advance(1h);
    EXPECT_EQ(told, 0);
    be->remove_device("mic");
    EXPECT_EQ(told, 1);
    be->return_device("mic");
    be->set_default(Flow::capture, std::nullopt);
    EXPECT_EQ(told, 3);
    // The start and the stop together raise the count by one, from 3 to 4. The device is found by
    // its id, so the cleared default does not matter.
    start("mic", Flow::capture, heard).stop();
    EXPECT_EQ(told, 4);
    Machine scripted = machine;
    // A single event ahead is enough for the watch to be refused.
    scripted.events.push_back(Event{5.0, "mic", "remove"});
    auto other_be = SimBackend::create(scripted, clock);
    EXPECT_FALSE(other_be->watch_changes([&] { ++told; }));
}

TEST_F(SimStream, TenMillisecondPacketsOnTheClock) {
    CaptureStream& c = start("mic", Flow::capture, heard);
    EXPECT_TRUE(heard.take().empty());
    // Read before the clock moves: a packet is stamped with the time its first frame was heard,
    // which is 10 ms before the packet arrives.
    const Nanos started = clock.boot();
    advance(10ms);
    auto got = heard.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frames, 480u);
    // 10 ms at 48 kHz is 480 frames, and a frame is two channels of 4-byte floats, so 8 bytes. The
    // loop below reads the same packet as 960 samples.
    EXPECT_EQ(got[0].data.size(), 480u * 8);
    EXPECT_EQ(got[0].position, 0u);
    EXPECT_EQ(got[0].heard_at, started);
    float peak = 0;
    for (std::size_t i = 0; i < 960; ++i) {
        float v;
        std::memcpy(&v, got[0].data.data() + i * 4, 4);
        peak = std::max(peak, std::fabs(v));
    }
    // -6 dBFS is 10^(-6/20), about 0.501 of full scale.
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    advance(30ms);
    got = heard.take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].position, 480u);
    EXPECT_EQ(got[2].position, 1440u);
    // Counted over the backend's life, not since the last take(): one packet from the first step
    // and three from the second.
    EXPECT_EQ(be->calls("packet"), 4u);
    // Once stopped, nothing more arrives; a second stop does nothing.
    c.stop();
    c.stop();
    advance(100ms);
    EXPECT_TRUE(heard.take().empty());
    EXPECT_FALSE(heard.end());
    // settle() returns how many captures still run, so zero shows that the stopped one has gone.
    EXPECT_EQ(be->settle(), 0u);
}

TEST_F(SimStream, ACaptureThatWakesLateSkipsWhatItsBufferCouldNotHold) {
    machine.inputs[0].drift_ppm = 1000.0;  // 0.1 % fast: 1001 packets in 1000 periods of 10 ms
    start("mic", Flow::capture, heard);
    // One big step plays the late wake-up. At 0.1 % fast, 1001 packets fall due, at positions 0 to
    // 1000 × 480.
    advance(10s);
    // The buffer holds 1 s: the last 100 packets.
    const auto got = heard.take();
    ASSERT_EQ(got.size(), 100u);
    // Positions count the skipped packets too, so the gap can be seen: the 100 kept run from 901 ×
    // 480 to 1000 × 480.
    EXPECT_EQ(got.back().position, 1000u * 480u);
}

TEST_F(SimStream, LoopbackHearsOnlyWhatPlays) {
    start("out", Flow::render, heard);
    advance(100ms);
    EXPECT_TRUE(heard.take().empty());  // nothing plays: no packets
    // The hold keeps a render running on the output, which gives the loopback something to hear
    // until the handle is reset.
    auto hold = be->hold_output(*be->find_endpoint("out", Flow::render));
    ASSERT_TRUE(hold);
    ASSERT_TRUE(*hold);
    EXPECT_EQ(be->running_renders("out"), 1);
    advance(50ms);
    EXPECT_EQ(heard.take().size(), 5u);
    hold->reset();
    EXPECT_EQ(be->running_renders("out"), 0);
    advance(50ms);
    EXPECT_TRUE(heard.take().empty());
}

TEST_F(SimStream, FaultsRemovalAndModes) {
    start("mic", Flow::capture, heard);
    be->set_mode("mic", Mode::silent);
    advance(10ms);
    auto got = heard.take();
    ASSERT_EQ(got.size(), 1u);
    // Silence comes as a frame count without bytes, so a reader must go by `frames` and not by the
    // size of the data.
    EXPECT_TRUE(got[0].data.empty());
    EXPECT_EQ(got[0].frames, 480u);
    be->set_mode("mic", Mode::signal);
    be->set_stamps("mic", Stamps::none);
    advance(10ms);
    got = heard.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].heard_at);
    be->remove_device("mic");
    be->settle();
    EXPECT_EQ(heard.end(), (Error{Error::Kind::device_gone, "the device was unplugged"}));
    EXPECT_EQ(be->settle(), 0u);  // its thread has ended
    // A removed device can still be looked up by its id but is no longer active. It was the only
    // input, so there is none left to become the default.
    EXPECT_FALSE(be->find_endpoint("mic", Flow::capture)->active);
    EXPECT_EQ(be->default_endpoint(Flow::capture, Role::general).error().kind, Error::Kind::no_device);

    // A scripted failure ends a running capture when its next packet is due.
    be->add_fault(Fault{"packet", "out", Error{Error::Kind::failed, "the sound card stopped"}, 1});
    // Without the hold the idle output would bring no packets, and the fault waits for one to fall
    // due. The capture therefore opens and starts well and fails 10 ms later.
    auto hold = be->hold_output(*be->find_endpoint("out", Flow::render));
    // A second sink is used because `heard` already holds the end of the microphone's capture.
    start("out", Flow::render, other);
    advance(10ms);
    EXPECT_TRUE(other.take().empty());
    EXPECT_EQ(other.end(), (Error{Error::Kind::failed, "the sound card stopped"}));
}

TEST_F(SimStream, OpeningChecksTheDeviceAndTheFormat) {
    be = SimBackend::create(machine, clock);
    // Taken while the device is present and used again after its removal, to show that an old
    // endpoint gives device_gone rather than a stale format or stream.
    const Endpoint mic = *be->find_endpoint("mic", Flow::capture);
    auto fmt = be->capture_format(mic);
    ASSERT_TRUE(fmt);
    EXPECT_EQ(*fmt, (MixFormat{48'000, 2, SampleType::float32, 32}));
    // This local hides the fixture's sink of the same name. It differs from the device's format in
    // the rate alone, and that is enough to be refused: nothing is resampled.
    MixFormat other = *fmt;
    other.rate = 44'100;
    EXPECT_EQ(be->open_capture(mic, other, 1s).error().kind, Error::Kind::unsupported);
    // The fault is tied to the "start" step, so opening still succeeds and the denial appears when
    // the stream is started.
    be->add_fault(Fault{"start", "mic", Error{Error::Kind::denied, "access to the microphone was denied"}, 1});
    auto s = be->open_capture(mic, *fmt, 1s);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->start(heard).error().kind, Error::Kind::denied);
    be->remove_device("mic");
    EXPECT_EQ(be->capture_format(mic).error().kind, Error::Kind::device_gone);
    EXPECT_EQ(be->open_capture(mic, *fmt, 1s).error().kind, Error::Kind::device_gone);
    EXPECT_EQ(be->open_process_loopback(7, LoopbackMode::include_tree, 1s).error().kind, Error::Kind::unsupported);
}

}  // namespace
}  // namespace mivo::audio::sim
