// Runs the built h265dec program as a user would and checks what it prints,
// writes and exits with.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "stream_builder.h"

namespace h265dec {
namespace test {
namespace {

namespace fs = std::filesystem;

const char* const kProgram = H265DEC_CLI_PATH;
const char* const kFakeModule = H265DEC_FAKE_MODULE_PATH;
const char* const kNotAModule = H265DEC_NOT_A_MODULE_PATH;

struct RunResult {
    bool exited = false;  // false: killed by a signal or timed out
    int status = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// One scratch folder per test, removed afterwards.
class Scratch {
public:
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "h265dec-cli-XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    fs::path operator/(const std::string& name) const { return dir_ / name; }

private:
    fs::path dir_;
};

struct RunOptions {
    std::string stdinFile;  // empty: an empty standard input
    std::vector<std::pair<std::string, std::string>> env;
};

RunResult RunHost(const std::vector<std::string>& args, const RunOptions& options = {}) {
    Scratch scratch;
    const std::string outPath = (scratch / "stdout").string();
    const std::string errPath = (scratch / "stderr").string();
    std::vector<std::string> argvStore = {kProgram};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
        const int in = options.stdinFile.empty() ? open("/dev/null", O_RDONLY)
                                                 : open(options.stdinFile.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(kProgram, argv.data());
        _exit(127);
    }
    RunResult r;
    if (pid < 0) return r;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            r.err = "timed out\n";
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.exited = WIFEXITED(wstatus);
    r.status = r.exited ? WEXITSTATUS(wstatus) : -1;
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    // A sanitizer build reports through the exit status too, which may look
    // like an ordinary 1.
    if (r.err.find("Sanitizer") != std::string::npos ||
        r.err.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << "sanitizer report from h265dec:\n" << r.err;
    return r;
}

std::string Describe(const RunResult& r) {
    std::ostringstream s;
    if (r.exited) {
        s << "exit " << r.status;
    } else {
        s << "no exit (signal " << r.signal << ")";
    }
    s << "\n--- stderr ---\n" << r.err;
    return s.str();
}

// ---------------------------------------------------------------------------
// Fixtures

fs::path Fixture(const std::string& file) { return fs::path(H265DEC_FIXTURES_DIR) / file; }

#define REQUIRE_FIXTURE(name)                                                          \
    do {                                                                               \
        if (!fs::exists(Fixture(std::string(name) + ".hevc")) ||                       \
            !fs::exists(Fixture(std::string(name) + ".md5")))                          \
            GTEST_SKIP() << "fixture " << (name) << " is not there yet";               \
    } while (0)

struct FrameMd5 {
    int width = 0;
    int height = 0;
    std::string md5;
};

// "<index> <W>x<H> <md5>" lines; the index must count from 0.
std::vector<FrameMd5> ParseMd5Lines(const std::string& text) {
    std::vector<FrameMd5> out;
    for (const std::string& line : Lines(text)) {
        std::istringstream in(line);
        size_t index = 0;
        std::string size;
        FrameMd5 m;
        in >> index >> size >> m.md5;
        EXPECT_EQ(index, out.size()) << line;
        EXPECT_EQ(std::sscanf(size.c_str(), "%dx%d", &m.width, &m.height), 2) << line;
        out.push_back(m);
    }
    return out;
}

size_t PictureBytes(const FrameMd5& m) {
    return static_cast<size_t>(m.width) * static_cast<size_t>(m.height) +
           2 * static_cast<size_t>(m.width / 2) * static_cast<size_t>(m.height / 2);
}

// Raw I420 output must be the expected pictures back to back.
void ExpectRawPictures(const std::string& raw, const std::vector<FrameMd5>& expected) {
    size_t pos = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const size_t n = PictureBytes(expected[i]);
        ASSERT_LE(pos + n, raw.size()) << "picture " << i << " missing";
        EXPECT_EQ(Md5Hex(reinterpret_cast<const uint8_t*>(raw.data()) + pos, n), expected[i].md5) << "picture " << i;
        pos += n;
    }
    EXPECT_EQ(pos, raw.size()) << "bytes after the last picture";
}

// ---------------------------------------------------------------------------
// Usage and I/O errors: exit 2 and a message.

struct UsageCase {
    std::string name;
    std::vector<std::string> args;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageTest, ExitsWithTwoAndSaysWhy) {
    Scratch scratch;
    const std::string input = (scratch / "in.hevc").string();
    WriteFile(input, Str(Cat({Sc4(), NonVcl(kVps), Sc4(), NonVcl(kSps), Sc4(), NonVcl(kPps),
                              Sc3(), Slice(kIdrWRadl, true)})));
    const std::string textFile = (scratch / "notes.txt").string();
    WriteFile(textFile, "not a shared library\n");
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args) {
        if (a == "@in") {
            args.push_back(input);
        } else if (a == "@dir") {
            args.push_back((scratch / "").string());
        } else if (a == "@text") {
            args.push_back(textFile);
        } else if (a == "@missing") {
            args.push_back((scratch / "missing.hevc").string());
        } else if (a == "@nodir") {
            args.push_back((scratch / "no-such-dir" / "out.yuv").string());
        } else if (a == "@fake") {
            args.push_back(kFakeModule);
        } else if (a == "@nomodule") {
            args.push_back(kNotAModule);
        } else {
            args.push_back(a);
        }
    }
    const RunResult r = RunHost(args);
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_NE(r.err.find("h265dec"), std::string::npos) << Describe(r);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Host, UsageTest,
    ::testing::Values(
        UsageCase{"NoArguments", {}},
        UsageCase{"UnknownCommand", {"play", "@in"}},
        UsageCase{"NoInput", {"decode"}},
        UsageCase{"TwoInputs", {"decode", "@in", "@in"}},
        UsageCase{"UnknownOption", {"decode", "@in", "--fast"}},
        UsageCase{"ThreadsNegative", {"decode", "@in", "--threads", "-1"}},
        UsageCase{"MuxerUnknown", {"decode", "@in", "-o", "x", "--muxer", "avi"}},
        UsageCase{"MuxerWithoutOutput", {"decode", "@in", "--muxer", "y4m"}},
        UsageCase{"FramesZero", {"decode", "@in", "--frames", "0"}},
        UsageCase{"SkipNotANumber", {"decode", "@in", "--skip", "x"}},
        UsageCase{"CapacityBelowTheLeast", {"decode", "@in", "--max-luma-samples", "100"}},
        UsageCase{"CapacityAboveTheMost", {"decode", "@in", "--max-luma-samples", "35651585"}},
        UsageCase{"FlagWithAValue", {"decode", "@in", "--verify=1"}},
        UsageCase{"VersionUnknownOption", {"--version", "--json"}},
        UsageCase{"ThreadsNotANumber", {"decode", "@in", "--threads", "4x"}},
        UsageCase{"ThreadsWithoutValue", {"decode", "@in", "--threads"}},
        UsageCase{"OutputWithoutName", {"decode", "@in", "-o"}},
        UsageCase{"Md5AndRawBothOnStdout", {"decode", "@in", "-o", "-", "--frame-md5"}},
        UsageCase{"MissingInput", {"decode", "@missing", "--module", "@fake"}},
        UsageCase{"InputIsAFolder", {"decode", "@dir", "--module", "@fake"}},
        UsageCase{"OutputFolderMissing", {"decode", "@in", "-o", "@nodir", "--module", "@fake"}},
        UsageCase{"ModuleMissing", {"decode", "@in", "--module", "@missing"}},
        UsageCase{"ModuleNotALibrary", {"decode", "@in", "--module", "@text"}},
        UsageCase{"ModuleWithoutEntryPoints", {"decode", "@in", "--module", "@nomodule"}},
        UsageCase{"CpuUnknownOption", {"cpu", "--xml"}}),
    [](const ::testing::TestParamInfo<UsageCase>& p) { return p.param.name; });

TEST(Host, HelpGoesToStandardOutputWithExitZero) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"decode", "--help"}}) {
        const RunResult r = RunHost(args);
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_NE(r.out.find("h265dec decode INPUT"), std::string::npos) << r.out;
    }
}

TEST(Host, FullDiskIsAnOutputError) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Scratch scratch;
    const std::string input = (scratch / "in.hevc").string();
    WriteFile(input, Str(Cat({Sc4(), NonVcl(kSps), Sc3(), Slice(kIdrWRadl, true)})));
    const RunResult r = RunHost({"decode", input, "-o", "/dev/full", "--module", kFakeModule});
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// The host's side of the protocol, against a module that records each call.

struct FakeRun {
    RunResult result;
    std::vector<std::string> calls;
};

class ProtocolTest : public ::testing::Test {
protected:
    // Five access units: two of them carry parameter sets.
    ProtocolTest() {
        units_ = {
            Cat({Sc4(), NonVcl(kVps), Sc4(), NonVcl(kSps), Sc4(), NonVcl(kPps), Sc4(),
                 NonVcl(kSeiPrefix), Sc3(), Slice(kIdrWRadl, true), Sc3(),
                 Slice(kIdrWRadl, false)}),
            Cat({Sc4(), NonVcl(kAud), Sc3(), Slice(kTrailR, true)}),
            Cat({Sc3(), Slice(kTrailR, true), Sc3(), NonVcl(kSeiSuffix)}),
            Cat({Sc4(), NonVcl(kSps), Sc4(), NonVcl(kPps), Sc3(), Slice(kIdrWRadl, true)}),
            Cat({Sc3(), Slice(kTrailN, true)}),
        };
        Bytes stream;
        for (const Bytes& u : units_) stream.insert(stream.end(), u.begin(), u.end());
        WriteFile(input(), Str(stream));
    }

    std::string input() const { return (scratch_ / "in.hevc").string(); }
    std::string Size(size_t unit) const { return std::to_string(units_[unit].size()); }

    FakeRun RunFake(std::vector<std::string> extra, const std::string& mode = "") {
        return RunFakeOn(input(), std::move(extra), mode);
    }
    FakeRun RunFakeOn(const std::string& in, std::vector<std::string> extra,
                      const std::string& mode = "") {
        const std::string log = (scratch_ / "calls.log").string();
        fs::remove(log);
        std::vector<std::string> args = {"decode", in, "--module", kFakeModule};
        args.insert(args.end(), extra.begin(), extra.end());
        RunOptions options;
        options.env = {{"H265DEC_FAKE_LOG", log}, {"H265DEC_FAKE_MODE", mode}};
        FakeRun run;
        run.result = RunHost(args, options);
        run.calls = Lines(ReadFile(log));
        return run;
    }

    Scratch scratch_;
    std::vector<Bytes> units_;
};

TEST_F(ProtocolTest, TagsZeroForParameterSetsAndCountsTheRestThenDrains) {
    const FakeRun run = RunFake({"--threads", "3", "--frame-md5"});
    EXPECT_EQ(run.result.status, 0) << Describe(run.result);
    const std::vector<std::string> expected = {
        "thread-mode 1",
        "open cores=3",
        "decode tag=0 bytes=" + Size(0),
        "decode tag=1 bytes=" + Size(1),
        "decode tag=2 bytes=" + Size(2),
        "decode tag=0 bytes=" + Size(3),
        "decode tag=3 bytes=" + Size(4),
        "drain tag=4",
        "close",
    };
    EXPECT_EQ(run.calls, expected);
    const std::vector<FrameMd5> lines = ParseMd5Lines(run.result.out);
    ASSERT_EQ(lines.size(), 7u) << "five decoded, two drained";
    for (const FrameMd5& m : lines) EXPECT_EQ(m.width * 100 + m.height, 1608);
}

TEST_F(ProtocolTest, NoDrainSkipsTheDrain) {
    const FakeRun run = RunFake({"--no-drain", "--frame-md5"});
    EXPECT_EQ(run.result.status, 0) << Describe(run.result);
    EXPECT_EQ(std::count_if(run.calls.begin(), run.calls.end(),
                            [](const std::string& c) { return c.rfind("drain", 0) == 0; }),
              0);
    EXPECT_EQ(Lines(run.result.out).size(), 5u);
}

TEST_F(ProtocolTest, CoreCountIsOnlineProcessorsByDefaultAndAtMostEight) {
    const std::string online = std::to_string(std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, 8L));
    struct Case {
        std::vector<std::string> args;
        std::string open;
        const char* said;  // on standard error, or null
    };
    const Case cases[] = {
        {{}, "open cores=" + online, nullptr},
        {{"--threads", "0"}, "open cores=" + online, nullptr},
        {{"--threads", "5"}, "open cores=5", nullptr},
        {{"--threads", "16"}, "open cores=8", "--threads 16: the decoder uses at most 8 cores"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[1]);
        const FakeRun run = RunFake(c.args);
        EXPECT_EQ(run.result.status, 0) << Describe(run.result);
        ASSERT_GE(run.calls.size(), 2u) << Describe(run.result);
        EXPECT_EQ(run.calls[1], c.open);
        if (c.said != nullptr) EXPECT_NE(run.result.err.find(c.said), std::string::npos) << run.result.err;
    }
}

TEST_F(ProtocolTest, ThroughputModeUnlessLowDelayIsAsked) {
    for (const auto& [option, call] : {std::pair<std::string, std::string>{"", "thread-mode 1"},
                                       {"--low-delay", "thread-mode 0"}}) {
        SCOPED_TRACE(option);
        const FakeRun run = RunFake(option.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{option});
        EXPECT_EQ(run.result.status, 0) << Describe(run.result);
        ASSERT_GE(run.calls.size(), 2u) << Describe(run.result);
        EXPECT_EQ(run.calls[0], call) << "the mode takes effect at Open, so it comes first";
        EXPECT_EQ(run.calls[1].rfind("open ", 0), 0u) << run.calls[1];
    }
}

// Real parameter sets in front of the recording module: the host drains just
// before a unit whose SPS changes the picture size, and at no other SPS.
struct SequenceDrainCase {
    const char* name;
    std::vector<const char*> parts;  // fixtures, concatenated
    std::vector<size_t> drainBeforeUnit;
};
void PrintTo(const SequenceDrainCase& c, std::ostream* os) { *os << c.name; }

class SequenceDrainTest : public ProtocolTest,
                          public ::testing::WithParamInterface<SequenceDrainCase> {};

TEST_P(SequenceDrainTest, DrainsOnlyBeforeASequenceChange) {
    std::string stream;
    for (const char* part : GetParam().parts) {
        REQUIRE_FIXTURE(part);
        stream += ReadFile(Fixture(std::string(part) + ".hevc"));
    }
    const std::string in = (scratch_ / "parts.hevc").string();
    WriteFile(in, stream);
    for (const char* mode : {"", "--low-delay"}) {
        SCOPED_TRACE(mode);
        const FakeRun run = RunFakeOn(in, *mode ? std::vector<std::string>{mode}
                                                : std::vector<std::string>{});
        EXPECT_EQ(run.result.status, 0) << Describe(run.result);
        std::vector<size_t> drains;
        size_t units = 0;
        bool sawClose = false;
        for (const std::string& call : run.calls) {
            if (call.rfind("decode ", 0) == 0) ++units;
            if (call.rfind("drain ", 0) == 0) drains.push_back(units);
            sawClose = sawClose || call == "close";
        }
        ASSERT_TRUE(sawClose) << Describe(run.result);
        ASSERT_FALSE(drains.empty());
        EXPECT_EQ(drains.back(), units) << "the drain at the end";
        drains.pop_back();
        EXPECT_EQ(drains, GetParam().drainBeforeUnit);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Host, SequenceDrainTest,
    ::testing::Values(
        // 1280x720 x3, then 1920x1080 x3.
        SequenceDrainCase{"SizeChange", {"size_change"}, {3}},
        // The same SPS again at the second IDR.
        SequenceDrainCase{"RepeatedSequence", {"i420_bframes", "i420_bframes"}, {}},
        // 352x288 x10, then 416x240.
        SequenceDrainCase{"ConcatenatedSizes", {"i420_noreorder", "i420_bframes"}, {10}},
        // Same size, 10-bit.
        SequenceDrainCase{"BitDepth", {"i420_noreorder", "main10"}, {10}},
        // No picture has gone in before the change.
        SequenceDrainCase{"ChangeBeforeAnyPicture", {"params_only", "i420_bframes"}, {}}),
    [](const ::testing::TestParamInfo<SequenceDrainCase>& p) { return p.param.name; });

TEST_F(ProtocolTest, SizeChangeRepeatsTheUnitWithATag) {
    const FakeRun run = RunFake({"--frame-md5"}, "size-change");
    EXPECT_EQ(run.result.status, 0) << Describe(run.result);
    const std::vector<std::string> expected = {
        "thread-mode 1",
        "open cores=" + std::to_string(std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, 8L)),
        "decode tag=0 bytes=" + Size(0),
        "decode tag=1 bytes=" + Size(1),
        "decode tag=2 bytes=" + Size(2),
        "decode tag=0 bytes=" + Size(3),
        "decode tag=3 bytes=" + Size(3),
        "decode tag=4 bytes=" + Size(4),
        "drain tag=5",
        "close",
    };
    EXPECT_EQ(run.calls, expected);
    const std::vector<FrameMd5> lines = ParseMd5Lines(run.result.out);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[2].width, 16);
    EXPECT_EQ(lines[3].width, 32);
    EXPECT_EQ(lines[3].height, 16);
    EXPECT_NE(run.result.err.find("SIZE_CHANGE"), std::string::npos) << run.result.err;
}

TEST_F(ProtocolTest, SizeChangeThatStillFailsIsADecodeError) {
    const FakeRun run = RunFake({}, "refuse-retry");
    EXPECT_EQ(run.result.status, 1) << Describe(run.result);
}

TEST_F(ProtocolTest, SizeChangeInsideY4mStopsWithExitTwo) {
    const std::string out = (scratch_ / "out.y4m").string();
    const FakeRun run = RunFake({"-o", out}, "size-change");
    EXPECT_EQ(run.result.status, 2) << Describe(run.result);
    EXPECT_NE(run.result.err.find("16x8 to 32x16"), std::string::npos) << run.result.err;
    const std::string y4m = ReadFile(out);
    // A module without picture facts: what HEVC infers when the VUI says nothing.
    const std::string header = "YUV4MPEG2 W16 H8 F25:1 Ip A0:0 C420mpeg2 XCOLORRANGE=LIMITED\n";
    EXPECT_EQ(y4m.rfind(header, 0), 0u);
    EXPECT_EQ(y4m.size(), header.size() + 3 * (6 + 16 * 8 * 3 / 2)) << "three 16x8 pictures";
}

TEST_F(ProtocolTest, RawOutputTakesTheSizeChange) {
    const std::string out = (scratch_ / "out.yuv").string();
    const FakeRun run = RunFake({"-o", out}, "size-change");
    EXPECT_EQ(run.result.status, 0) << Describe(run.result);
    const std::string raw = ReadFile(out);
    ASSERT_EQ(raw.size(), 3u * 192 + 4u * 768);
    // The fake fills each picture with its frame tag.
    EXPECT_EQ(raw.substr(0, 192), std::string(192, '\0'));
    EXPECT_EQ(raw.substr(2 * 192, 192), std::string(192, '\2'));
    EXPECT_EQ(raw.substr(3 * 192, 768), std::string(768, '\3'));
    EXPECT_EQ(raw.substr(3 * 192 + 3 * 768), std::string(768, '\5'));
}

TEST_F(ProtocolTest, ErrorWordMakesExitOneAndNamesTheDamage) {
    const FakeRun run = RunFake({"--frame-md5"}, "damage");
    EXPECT_EQ(run.result.status, 1) << Describe(run.result);
    EXPECT_NE(run.result.err.find("DAMAGED_STREAM"), std::string::npos) << run.result.err;
    EXPECT_NE(run.result.err.find("damaged"), std::string::npos) << run.result.err;
    EXPECT_EQ(Lines(run.result.out).size(), 7u) << "a damaged picture is still delivered";
}

TEST_F(ProtocolTest, FrameSizeThatDisagreesWithTheKeysIsSkippedNotRead) {
    const FakeRun run = RunFake({"--frame-md5"}, "bad-size");
    ASSERT_TRUE(run.result.exited) << Describe(run.result);
    EXPECT_EQ(run.result.status, 1) << Describe(run.result);
    EXPECT_EQ(run.result.out, "");
}

TEST_F(ProtocolTest, StandardInputDecodesLikeTheFile) {
    const std::string log = (scratch_ / "calls.log").string();
    RunOptions options;
    options.stdinFile = input();
    options.env = {{"H265DEC_FAKE_LOG", log}};
    const RunResult r =
        RunHost({"decode", "-", "--module", kFakeModule, "--threads", "2"}, options);
    EXPECT_EQ(r.status, 0) << Describe(r);
    const FakeRun fromFile = RunFake({"--threads", "2"});
    EXPECT_EQ(Lines(ReadFile(log)), fromFile.calls);
}

// ---------------------------------------------------------------------------
// The real module on the fixtures.

struct FixtureCase {
    const char* name;
    int status;
    const char* errMentions;  // null: nothing in particular
    bool picturesExpected;    // false: the .md5 holds what other decoders give
};
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name; }

const FixtureCase kFixtureCases[] = {
    {"i420_noreorder", 0, nullptr, true},
    {"i420_bframes", 0, nullptr, true},
    {"hd1080_cropped", 0, nullptr, true},
    {"window_left_top", 0, nullptr, true},
    {"size_change", 0, nullptr, true},
    {"params_only", 0, nullptr, true},
    {"cap_2560x1600", 0, nullptr, true},
    {"over_capacity", 0, nullptr, true},  // the host raises the capacity to its most
    {"main10", 0, nullptr, true},
    {"yuv422", 0, nullptr, true},
    {"yuv444", 0, nullptr, true},
    {"yuv400", 0, nullptr, true},
};

// Both thread modes must give every picture; in throughput mode the size
// change finds up to threads - 1 more pictures held back.
class FixtureTest : public ::testing::TestWithParam<std::tuple<FixtureCase, int, bool>> {};

TEST_P(FixtureTest, PrintsTheReferenceMd5s) {
    const FixtureCase& c = std::get<0>(GetParam());
    REQUIRE_FIXTURE(c.name);
    std::vector<std::string> args = {"decode", Fixture(std::string(c.name) + ".hevc").string(),
                                     "--frame-md5", "--threads",
                                     std::to_string(std::get<1>(GetParam()))};
    if (std::get<2>(GetParam())) args.push_back("--low-delay");
    const RunResult r = RunHost(args);
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    if (c.picturesExpected) {
        EXPECT_EQ(r.out, ReadFile(Fixture(std::string(c.name) + ".md5")));
    } else {
        EXPECT_EQ(r.out, "") << "a refused picture must not come out";
    }
    if (c.errMentions != nullptr) {
        EXPECT_NE(r.err.find(c.errMentions), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Host, FixtureTest,
    ::testing::Combine(::testing::ValuesIn(kFixtureCases), ::testing::Values(1, 4),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<FixtureCase, int, bool>>& p) {
        return std::string(std::get<0>(p.param).name) + "_threads" +
               std::to_string(std::get<1>(p.param)) +
               (std::get<2>(p.param) ? "_lowDelay" : "_throughput");
    });

TEST(HostOutput, RawFileAndMd5LinesTogether) {
    REQUIRE_FIXTURE("size_change");
    Scratch scratch;
    const std::string out = (scratch / "out.yuv").string();
    const RunResult r =
        RunHost({"decode", Fixture("size_change.hevc").string(), "-o", out, "--frame-md5"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    const std::string md5 = ReadFile(Fixture("size_change.md5"));
    EXPECT_EQ(r.out, md5);
    ExpectRawPictures(ReadFile(out), ParseMd5Lines(md5));
}

TEST(HostOutput, Y4mHasOneHeaderAndAFramePerPicture) {
    REQUIRE_FIXTURE("window_left_top");
    Scratch scratch;
    const std::string out = (scratch / "out.Y4M").string();
    const RunResult r = RunHost({"decode", Fixture("window_left_top.hevc").string(), "-o", out});
    EXPECT_EQ(r.status, 0) << Describe(r);
    const std::vector<FrameMd5> expected = ParseMd5Lines(ReadFile(Fixture("window_left_top.md5")));
    ASSERT_FALSE(expected.empty());
    const std::string y4m = ReadFile(out);
    const std::string header = "YUV4MPEG2 W" + std::to_string(expected[0].width) + " H" +
                               std::to_string(expected[0].height) +
                               " F25:1 Ip A0:0 C420mpeg2 XCOLORRANGE=LIMITED\n";
    ASSERT_EQ(y4m.rfind(header, 0), 0u) << y4m.substr(0, 60);
    std::string raw;
    size_t pos = header.size();
    for (size_t i = 0; i < expected.size() && pos < y4m.size(); ++i) {
        ASSERT_EQ(y4m.compare(pos, 6, "FRAME\n"), 0) << "picture " << i;
        pos += 6;
        const size_t n = PictureBytes(expected[i]);
        raw += y4m.substr(pos, n);
        pos += n;
    }
    ExpectRawPictures(raw, expected);
    EXPECT_EQ(pos, y4m.size());
}

TEST(HostOutput, Y4mRefusesTheFixtureSizeChange) {
    REQUIRE_FIXTURE("size_change");
    Scratch scratch;
    const RunResult r = RunHost({"decode", Fixture("size_change.hevc").string(), "-o",
                             (scratch / "out.y4m").string()});
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_NE(r.err.find("1280x720 to 1920x1080"), std::string::npos) << r.err;
}

TEST(HostOutput, StandardInputAndExplicitModule) {
    REQUIRE_FIXTURE("i420_bframes");
    RunOptions options;
    options.stdinFile = Fixture("i420_bframes.hevc").string();
    const RunResult r =
        RunHost({"decode", "-", "--frame-md5", "--module", H265DEC_MODULE_PATH}, options);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, ReadFile(Fixture("i420_bframes.md5")));
}

// The drain before a size change is no end-of-stream drain: --no-drain keeps it.
TEST(HostOutput, NoDrainStillDrainsBeforeTheSizeChange) {
    REQUIRE_FIXTURE("size_change");
    const RunResult r = RunHost({"decode", Fixture("size_change.hevc").string(), "--frame-md5",
                                 "--no-drain", "--threads", "4"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    const std::vector<std::string> all = Lines(ReadFile(Fixture("size_change.md5")));
    const std::vector<std::string> out = Lines(r.out);
    ASSERT_GE(out.size(), 3u) << r.out;
    ASSERT_LE(out.size(), all.size()) << r.out;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), all.begin())) << r.out;
}

// The reordering fixture ends with pictures held back; without the drain
// they stay undelivered, and what does come out is the reference's start.
TEST(HostOutput, NoDrainLeavesTheHeldPicturesOut) {
    REQUIRE_FIXTURE("i420_bframes");
    const RunResult r =
        RunHost({"decode", Fixture("i420_bframes.hevc").string(), "--frame-md5", "--no-drain"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    const std::string all = ReadFile(Fixture("i420_bframes.md5"));
    EXPECT_LT(r.out.size(), all.size());
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(all.rfind(r.out, 0), 0u) << r.out;
}

// ---------------------------------------------------------------------------
// Broken input: a message and exit 0 or 1, never a crash.

std::string Garbage(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Random NAL units of every type behind real start codes.
std::string RandomNals(uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    for (int i = 0; i < 300; ++i) {
        s += std::string("\0\0\1", 3);
        s += static_cast<char>((rng() % 64) << 1);
        s += '\1';
        s += Garbage(rng() % 200, static_cast<uint32_t>(rng()));
    }
    return s;
}

std::string Corrupt(std::string s, size_t from, size_t every) {
    for (size_t i = from; i < s.size(); i += every) s[i] = static_cast<char>(s[i] ^ 0x5A);
    return s;
}

TEST(HostRobustness, BrokenStreamsNeverCrash) {
    const std::string sample = ReadFile(Fixture("i420_bframes.hevc"));
    const std::string big = ReadFile(Fixture("hd1080_cropped.hevc"));
    struct Case {
        const char* name;
        std::string data;
    };
    std::vector<Case> cases = {
        {"zeros", std::string(100000, '\0')},
        {"start codes only", [] {
             std::string s;
             for (int i = 0; i < 5000; ++i) s += std::string("\0\0\1", 3);
             return s;
         }()},
        {"random bytes", Garbage(1 << 16, 1)},
        {"random NAL units", RandomNals(2)},
        {"random NAL units after parameter sets",
         sample.substr(0, std::min<size_t>(sample.size(), 120)) + RandomNals(3)},
    };
    if (!sample.empty()) {
        cases.push_back({"cut in the parameter sets", sample.substr(0, 40)});
        cases.push_back({"cut in half", sample.substr(0, sample.size() / 2)});
        cases.push_back({"slices without parameter sets", sample.substr(sample.size() / 3)});
        cases.push_back({"flipped bytes", Corrupt(sample, 150, 97)});
        cases.push_back({"twice, second corrupted", sample + Corrupt(sample, 60, 31)});
    }
    if (!big.empty()) cases.push_back({"large picture, flipped bytes", Corrupt(big, 100, 211)});

    Scratch scratch;
    for (const Case& c : cases) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + threads);
            const std::string input = (scratch / "broken.hevc").string();
            WriteFile(input, c.data);
            const RunResult r = RunHost({"decode", input, "--frame-md5", "--threads", threads});
            ASSERT_TRUE(r.exited) << Describe(r);
            EXPECT_TRUE(r.status == 0 || r.status == 1) << Describe(r);
            for (const std::string& line : Lines(r.out)) {
                EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 2) << line;
            }
        }
    }
}

// ---------------------------------------------------------------------------

TEST(HostCpu, JsonReportIsOneObjectOnOneLine) {
    const RunResult r = RunHost({"cpu", "--json"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(r.out.front(), '{');
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
}

}  // namespace
}  // namespace test
}  // namespace h265dec
