// The simulated machine: MIVO_SIM files, packets on the virtual clock, events, faults, formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/audio/sim/sim_backend.hpp"

namespace mivo::audio::sim {
namespace {

using namespace std::chrono_literals;

TEST(AudioErrors, TextHasTheCodeInParentheses) {
    EXPECT_EQ(error_text(Error{codes::kNotFound, "Element not found."}), "Element not found. (0x80070490)");
    EXPECT_EQ(error_text(Error{0x88890004, ""}), "0x88890004");
    EXPECT_EQ(code_text(0xABCDEF01), "0xABCDEF01");
}

TEST(AudioErrors, NoBackendChosenFailsEveryDeviceCall) {
    install_backend(nullptr);
    auto e = backend().endpoints(Flow::capture);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "no audio layer was chosen");
    EXPECT_FALSE(backend().os_version().version_value("CurrentBuild"));
}

TEST(SimMachineFile, ReadsDevicesSignalsDefaultsAndEvents) {
    const auto dir = std::filesystem::temp_directory_path() / ("mivo-sim-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // A 16-bit mono WAV of four samples.
        std::ofstream w(dir / "voice.wav", std::ios::binary);
        const std::int16_t samples[4] = {0, 16384, -16384, 32767};
        auto u32 = [&](std::uint32_t v) { w.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { w.write(reinterpret_cast<const char*>(&v), 2); };
        w.write("RIFF", 4);
        u32(36 + 8);
        w.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(1);
        u32(16000);
        u32(32000);
        u16(2);
        u16(16);
        w.write("data", 4);
        u32(8);
        w.write(reinterpret_cast<const char*>(samples), 8);
    }
    {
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
    clock.advance(1600ms);
    EXPECT_EQ(be->endpoints(Flow::capture)->size(), 1u);  // "m" was removed at 1.5 s
    std::filesystem::remove_all(dir);

    for (const char* bad : {R"({"inputs":{}})", R"({"inputs":[{"name":"x"}]})",
                            R"({"events":[{"at":1,"device":"x","event":"explode"}]})", R"({"inputs":[{"id":"a","rate":-1}]})",
                            R"([1,2])", R"({"inputs":[{"id":"a","signal":{"tone":"loud"}}]})"})
        EXPECT_FALSE(parse_machine(bad)) << bad;
}

// The README's words and the short forms both give the format; another value keeps the machine and
// the device (at 32-bit float) and says which device it was.
TEST(SimMachineFile, SampleFormatsAsTheReadmeNamesThem) {
    struct Row {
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
    EXPECT_TRUE(m->notes.empty());
    EXPECT_EQ(m->events.size(), 3u);
}

class SimStream : public ::testing::Test {
protected:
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
    std::unique_ptr<AudioClient> start(const std::string& id, Flow flow, std::uint32_t flags = kStreamEventCallback) {
        be = SimBackend::create(machine, clock);
        auto ep = be->find_endpoint(id, flow);
        auto c = be->activate(*ep);
        EXPECT_TRUE(c);
        auto fmt = (*c)->mix_format();
        EXPECT_TRUE((*c)->initialize(flags, 1s, *fmt, std::nullopt));
        EXPECT_TRUE((*c)->start());
        return std::move(*c);
    }
    Machine machine;
    VirtualClock clock;
    std::shared_ptr<SimBackend> be;
};

TEST_F(SimStream, TenMillisecondPacketsOnTheClock) {
    auto c = start("mic", Flow::capture);
    EXPECT_EQ(c->take_packet()->frames, 0u);
    EXPECT_FALSE(*c->wait(0ms));
    clock.advance(10ms);
    EXPECT_TRUE(*c->wait(0ms));
    auto p = c->take_packet();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->frames, 480u);
    EXPECT_EQ(p->data.size(), 480u * 8);
    EXPECT_EQ(p->device_position, 0u);
    EXPECT_EQ(p->boot_time_100ns, static_cast<std::uint64_t>((clock.boot() - 10ms).count() / 100));
    float peak = 0;
    for (std::size_t i = 0; i < 960; ++i) {
        float v;
        std::memcpy(&v, p->data.data() + i * 4, 4);
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    EXPECT_FALSE(c->take_packet());  // a second take_packet before the release is refused
    EXPECT_TRUE(c->release_packet(480));
    clock.advance(30ms);
    EXPECT_EQ(c->take_packet()->device_position, 480u);
    EXPECT_TRUE(c->release_packet(480));
    for (auto q = c->take_packet(); q && q->frames; q = c->take_packet()) (void)c->release_packet(q->frames);
    // A wait on a quiet clock times out on the clock, not in real time.
    std::thread t([&] { clock.await_waiters(1); clock.advance(200ms); });
    EXPECT_TRUE(*c->wait(200ms));
    t.join();
}

TEST_F(SimStream, DriftShortensThePacketPeriod) {
    machine.inputs[0].drift_ppm = 1000.0;  // 0.1 % fast: 1001 packets in 1000 periods of 10 ms
    auto c = start("mic", Flow::capture);
    clock.advance(10s);
    std::uint64_t packets = 0;
    for (;;) {
        auto p = c->take_packet();
        if (!p->frames) break;
        ++packets;
        (void)c->release_packet(p->frames);
    }
    // The buffer holds 1 s: the last 100 packets, the first flagged as a discontinuity.
    EXPECT_EQ(packets, 100u);
    machine.inputs[0].drift_ppm = 0;
}

TEST_F(SimStream, LoopbackHearsOnlyWhatPlays) {
    auto loop = start("out", Flow::render, kStreamLoopback | kStreamEventCallback);
    clock.advance(100ms);
    EXPECT_EQ(loop->take_packet()->frames, 0u);  // nothing plays: no packets
    auto ep = be->find_endpoint("out", Flow::render);
    auto render = std::move(*be->activate(*ep));
    ASSERT_TRUE(render->initialize(0, 1s, *render->mix_format(), std::nullopt));
    EXPECT_EQ(*render->buffer_frames(), 48000u);
    ASSERT_TRUE(render->render_silence(48000));
    EXPECT_FALSE(render->render_silence(1));
    ASSERT_TRUE(render->start());
    EXPECT_EQ(be->running_renders("out"), 1);
    clock.advance(250ms);
    EXPECT_EQ(*render->queued_frames(), 48000u - 12000u);
    auto p = loop->take_packet();
    EXPECT_EQ(p->frames, 480u);
    (void)loop->release_packet(480);
    render.reset();
    EXPECT_EQ(be->running_renders("out"), 0);
}

TEST_F(SimStream, FaultsRemovalAndModes) {
    machine.faults.push_back(Fault{"take_packet", "mic", Error{codes::kFail, ""}, 1});
    auto c = start("mic", Flow::capture);
    clock.advance(10ms);
    EXPECT_EQ(c->take_packet().error().code, codes::kFail);
    auto p = c->take_packet();  // the fault was for one call
    ASSERT_TRUE(p);
    (void)c->release_packet(p->frames);
    be->set_mode("mic", Mode::silent);
    clock.advance(10ms);
    p = c->take_packet();
    EXPECT_TRUE(p->flags & kFlagSilent);
    EXPECT_TRUE(p->data.empty());
    (void)c->release_packet(p->frames);
    be->set_stamps("mic", Stamps::error_flag);
    clock.advance(10ms);
    p = c->take_packet();
    EXPECT_TRUE(p->flags & kFlagTimestampError);
    (void)c->release_packet(p->frames);
    be->remove_device("mic");
    EXPECT_EQ(c->take_packet().error().code, codes::kDeviceInvalidated);
    EXPECT_FALSE(be->find_endpoint("mic", Flow::capture)->active);
    EXPECT_EQ(be->default_endpoint(Flow::capture, Role::console).error().code, codes::kNotFound);
}

}  // namespace
}  // namespace mivo::audio::sim
