// Runs the built h265dec program as a user would and checks what it prints,
// writes and exits with.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "fixtures.h"
#include "sanitizer.h"
#if H265DEC_HOST_HAS_PNG
#include <png.h>
#endif
#include "h265dec/vcodec.h"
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
    long maxRssKb = 0;  // the program's peak resident memory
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
    rlim_t addressSpace = 0;  // bytes the program may map (ulimit -v); 0: no limit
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
        if (options.addressSpace != 0) {
            const rlimit limit{options.addressSpace, options.addressSpace};
            setrlimit(RLIMIT_AS, &limit);
        }
        execv(kProgram, argv.data());
        _exit(127);
    }
    RunResult r;
    if (pid < 0) return r;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        rusage usage{};
        const pid_t done = wait4(pid, &wstatus, WNOHANG, &usage);
        if (done == pid) {
            r.maxRssKb = usage.ru_maxrss;
            break;
        }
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

bool HaveTool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ToolOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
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
        UsageCase{"PngNameForSeveralPictures", {"decode", "@in", "-o", "x.png", "--frames", "3"}},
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
        UsageCase{"CpuUnknownOption", {"cpu", "--xml"}},
        UsageCase{"SameOptionTwice", {"decode", "@in", "--frames", "1", "--frames", "2"}},
        UsageCase{"AmbiguousBeginning", {"decode", "@in", "--fr", "3"}},
        UsageCase{"InputTwiceThroughTheOption", {"decode", "@in", "-i", "@in"}},
        UsageCase{"NeitherCommandNorFile", {"@missing", "--frame-md5"}},
        UsageCase{"StartNumberWithoutANumberedName", {"decode", "@in", "--start-number", "3"}},
        UsageCase{"CpuTakesNoInput", {"cpu", "@in"}},
        UsageCase{"PixelFormatUnknown", {"decode", "@in", "--pixel-format", "yuv420p10le"}},
        UsageCase{"NativePixelsAsPng", {"decode", "@in", "--pixel-format", "native", "-o", "x.png"}},
        UsageCase{"NativePixelsFromAModuleWithout", {"decode", "@in", "--pixel-format", "native", "--module", "@fake"}}),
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
        "deliver-before-reset 1",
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
        ASSERT_GE(run.calls.size(), 3u) << Describe(run.result);
        EXPECT_EQ(run.calls[2], c.open);
        if (c.said != nullptr) {
            EXPECT_NE(run.result.err.find(c.said), std::string::npos) << run.result.err;
        }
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
        EXPECT_EQ(run.calls[1], call) << "the mode takes effect at Open, so it comes first";
        EXPECT_EQ(run.calls[2].rfind("open ", 0), 0u) << run.calls[2];
    }
}

TEST_F(ProtocolTest, SizeChangeRepeatsTheUnitWithATag) {
    const FakeRun run = RunFake({"--frame-md5"}, "size-change");
    EXPECT_EQ(run.result.status, 0) << Describe(run.result);
    const std::vector<std::string> expected = {
        "deliver-before-reset 1",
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

// --pixel-format native: the framemd5 of every chroma format and depth is
// what ffmpeg writes for the stream in its own format, HM's pictures (the
// fixture's .native.framemd5, but for the #software line), in both thread
// modes on one core and on four.
class NativeFormatTest : public ::testing::TestWithParam<std::tuple<const char*, int, bool>> {};

TEST_P(NativeFormatTest, FrameMd5IsThatOfTheSourcesOwnFormat) {
    const char* name = std::get<0>(GetParam());
    Scratch scratch;
    const std::string out = (scratch / "out.framemd5").string();
    std::vector<std::string> args = {Fixture(std::string(name) + ".hevc").string(), "--pixel-format", "native",
                                     "-o", out, "--threads", std::to_string(std::get<1>(GetParam()))};
    if (std::get<2>(GetParam())) args.push_back("--low-delay");
    const RunResult r = RunHost(args);
    ASSERT_EQ(r.status, 0) << Describe(r);
    std::vector<std::string> lines = Lines(ReadFile(out));
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind("#software", 0) == 0; }),
                lines.end());
    EXPECT_EQ(lines, Lines(ReadFile(Fixture(std::string(name) + ".native.framemd5"))));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, NativeFormatTest,
    ::testing::Combine(::testing::Values("i420_noreorder", "main10", "main12", "yuv422", "yuv422_10", "yuv444",
                                         "yuv444_10", "yuv444_12", "yuv400", "yuv400_10"),
                       ::testing::Values(1, 4), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<const char*, int, bool>>& p) {
        return std::string(std::get<0>(p.param)) + "_threads" + std::to_string(std::get<1>(p.param)) +
               (std::get<2>(p.param) ? "_lowDelay" : "_throughput");
    });

// The Y4M of a native picture names its format and holds the raw bytes;
// the default stays 8-bit 4:2:0.
TEST(HostOutput, Y4mOfNativePicturesNamesTheirFormat) {
    Scratch scratch;
    struct Case {
        const char* name;
        const char* tag;
    };
    for (const Case& c : {Case{"main10", "C420p10"}, Case{"yuv444_12", "C444p12"}, Case{"yuv400_10", "Cmono10"},
                          Case{"yuv422", "C422"}, Case{"i420_noreorder", "C420mpeg2"}}) {
        SCOPED_TRACE(c.name);
        const std::string in = Fixture(std::string(c.name) + ".hevc").string();
        const std::string y4m = (scratch / "out.y4m").string();
        const std::string raw = (scratch / "out.yuv").string();
        ASSERT_EQ(RunHost({in, "--pixel-format", "native", "-o", y4m}).status, 0);
        ASSERT_EQ(RunHost({in, "--pixel-format", "native", "-o", raw}).status, 0);
        const std::string file = ReadFile(y4m);
        const std::string header = file.substr(0, file.find('\n'));
        EXPECT_NE(header.find(std::string(" ") + c.tag + " "), std::string::npos) << header;
        // Each FRAME holds what the raw file holds of its picture.
        const std::string pictures = ReadFile(raw);
        const size_t count = Lines(ReadFile(Fixture(std::string(c.name) + ".md5"))).size();
        ASSERT_EQ(pictures.size() % count, 0u);
        const size_t bytes = pictures.size() / count;
        size_t at = header.size() + 1;
        for (size_t i = 0; i < count; ++i, at += 6 + bytes) {
            ASSERT_EQ(file.compare(at, 6, "FRAME\n"), 0) << "picture " << i;
            EXPECT_EQ(file.compare(at + 6, bytes, pictures, i * bytes, bytes), 0) << "picture " << i;
        }
        EXPECT_EQ(at, file.size());
    }
    const std::string y4m = (scratch / "default.y4m").string();
    ASSERT_EQ(RunHost({Fixture("main10.hevc").string(), "-o", y4m}).status, 0);
    EXPECT_EQ(ReadFile(y4m).rfind("YUV4MPEG2 W352 H288 F25:1 Ip A0:0 C420mpeg2 XCOLORRANGE=LIMITED\n", 0), 0u);
}

// ulimit -v 40000 leaves too little for a UHD picture, or for the decoder's
// threads: the host names memory, and no size change is retried or
// called recovered.
TEST(HostErrors, MemoryShortUnderAnAddressSpaceLimitIsNamedAsMemory) {
#if defined(H265DEC_UNDER_SANITIZER)
    GTEST_SKIP() << "the sanitizer's runtime needs more address space than the limit leaves";
#else
    REQUIRE_FIXTURE("cap_3840x2160");
    RunOptions options;
    options.addressSpace = 40000 * 1024;
    for (const char* threads : {"1", "4", "8"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        const RunResult r = RunHost(
            {"decode", Fixture("cap_3840x2160.hevc").string(), "-o", "/dev/null", "--threads", threads},
            options);
        EXPECT_TRUE(r.exited && (r.status == 1 || r.status == 2)) << Describe(r);
        EXPECT_NE(r.err.find("NO_MEMORY"), std::string::npos) << Describe(r);
        EXPECT_EQ(r.err.find("recovered"), std::string::npos) << Describe(r);
        EXPECT_EQ(r.err.find("SIZE_CHANGE"), std::string::npos) << Describe(r);
    }
#endif
}

// A start code followed by more bytes than any access unit of the capacity
// can hold: the host drops them as they pass, holding no more than the
// bound, names the unit and decodes the stream after it.
TEST(HostErrors, UnitLargerThanThePictureCanTakeIsSkippedWithBoundedMemory) {
    REQUIRE_FIXTURE("i420_noreorder");
    Scratch scratch;
    const std::string input = (scratch / "endless.hevc").string();
    const uint64_t bound = MaxAccessUnitBytes(H265DEC_CAPACITY_DEFAULT);
    {
        std::ofstream out(input, std::ios::binary);
        out << std::string("\0\0\0\x01\x40\x01", 6) << std::string(bound + (4 << 20), '\xFF')
            << ReadFile(Fixture("i420_noreorder.hevc"));
    }
    const RunResult r = RunHost({"decode", input, "--frame-md5", "--max-luma-samples",
                                 std::to_string(H265DEC_CAPACITY_DEFAULT)});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("access unit 0: more than " + std::to_string(bound) + " bytes"), std::string::npos)
        << Describe(r);
    EXPECT_EQ(r.out, ReadFile(Fixture("i420_noreorder.md5")));
#if !defined(H265DEC_UNDER_SANITIZER)  // whose shadow and quarantine weigh in
    // The bound and the decoder; a copy more of the unit would pass it.
    EXPECT_LT(r.maxRssKb, static_cast<long>(bound / 1024) + 60 * 1024) << Describe(r);
#endif
}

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

// The header follows the fixture script's x265 options: a stream of fields,
// top first (pic_struct 1), and one with its VUI set.
TEST(HostOutput, Y4mHeaderFromTheStream) {
    const std::pair<const char*, const char*> cases[] = {
        {"interlaced_tff", "YUV4MPEG2 W352 H288 F25:1 It A0:0 C420mpeg2 XCOLORRANGE=LIMITED"},
        {"vui_bt2020", "YUV4MPEG2 W352 H288 F50:1 Ip A40:33 C420mpeg2 XCOLORRANGE=LIMITED"},
        {"host/vui_ntsc", "YUV4MPEG2 W64 H48 F30000:1001 Ip A16:11 C420paldv XCOLORRANGE=FULL"},
        {"host/vui_no_timing", "YUV4MPEG2 W64 H48 F25:1 Ip A0:0 C420jpeg XCOLORRANGE=LIMITED"},
    };
    Scratch scratch;
    for (const auto& [name, header] : cases) {
        SCOPED_TRACE(name);
        REQUIRE_FIXTURE(name);
        const std::string out = (scratch / "out.y4m").string();
        const RunResult r = RunHost({"decode", Fixture(std::string(name) + ".hevc").string(), "-o", out});
        EXPECT_EQ(r.status, 0) << Describe(r);
        const std::string y4m = ReadFile(out);
        EXPECT_EQ(y4m.substr(0, y4m.find('\n')), header);
        EXPECT_EQ(r.err.find("gives no frame rate") != std::string::npos,
                  std::string(name) == "host/vui_no_timing")
            << r.err;
    }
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

// The same size in another sample format: with --pixel-format native a Y4M
// header names one format, so the change stops the run as a size change does;
// in I420 both parts are one format and the run goes on.
TEST(HostOutput, Y4mRefusesANativeFormatChange) {
    REQUIRE_FIXTURE("i420_208x120");
    REQUIRE_FIXTURE("main12");
    Scratch scratch;
    const fs::path input = scratch / "8_then_12_bits.hevc";
    WriteFile(input, ReadFile(Fixture("i420_208x120.hevc")) + ReadFile(Fixture("main12.hevc")));
    const std::string out = (scratch / "out.y4m").string();
    RunResult r = RunHost({"decode", input.string(), "--pixel-format", "native", "-o", out});
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_NE(r.err.find("420mpeg2 to 420p12"), std::string::npos) << r.err;
    r = RunHost({"decode", input.string(), "-o", out});
    EXPECT_EQ(r.status, 0) << Describe(r);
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
// Options and messages on the fixtures: what the program writes and says.

std::string Garbage(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Inputs that are not H.265 Annex B, as their first bytes look.
std::string NotH265Input(const std::string& kind) {
    if (kind == "random") return Garbage(1 << 16, 1);
    if (kind == "mp4") return std::string("\0\0\0\x20" "ftypisom\0\0\x02\0isomiso2", 24);
    if (kind == "mkv") return std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01", 9);
    if (kind == "ivf") return std::string("DKIF\0\0\x20\0VP80", 12) + std::string(20, '\0');
    if (kind == "y4m") return "YUV4MPEG2 W16 H16 F25:1 Ip A1:1 C420jpeg\nFRAME\n" + std::string(384, 'x');
    // H.264: SPS (Baseline), PPS, IDR slice.
    if (kind == "h264") {
        static const char kH264[] = "\0\0\0\x01\x67\x42\xC0\x1E\xDA\x02\x80\xBF\xE5\x84"
                                    "\0\0\0\x01\x68\xCE\x3C\x80"
                                    "\0\0\x01\x65\x88\x84\x00\x33\xFF";
        return std::string(kH264, sizeof kH264 - 1);
    }
    return "";  // empty
}

// The stream without its decoded picture hash SEI messages (suffix SEI NAL
// units whose first payload is type 132).
std::string WithoutHashes(const std::string& stream) {
    std::string out;
    size_t at = stream.find(std::string("\0\0\1", 3));
    while (at != std::string::npos) {
        size_t next = stream.find(std::string("\0\0\1", 3), at + 3);
        const size_t end = next == std::string::npos ? stream.size() : next;
        const bool hash = end - at > 5 && ((stream[at + 3] >> 1) & 0x3F) == 40 &&
                          static_cast<unsigned char>(stream[at + 5]) == 132;
        if (!hash) out += stream.substr(at, end - at);
        at = next;
    }
    return out;
}

struct CliCase {
    const char* name;
    // "@NAME": the fixture's stream; "@not:KIND": NotH265Input; "@nohash:NAME": the
    // fixture without its picture hashes; "@c:FILE": a container fixture;
    // "@cut:FILE:BYTES": the start of a fixture file.
    std::vector<std::string> args;
    int status;
    std::vector<std::string> errHas;
    std::vector<std::string> errHasNot;
    const char* md5Of = nullptr;  // stdout: lines [from, to) of this fixture's reference
    size_t from = 0;
    size_t to = SIZE_MAX;
};
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CliTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTest, WritesAndSaysWhatItShould) {
    const CliCase& c = GetParam();
    Scratch scratch;
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        if (a.rfind("@not:", 0) == 0) {
            args.push_back((scratch / "input").string());
            WriteFile(args.back(), NotH265Input(a.substr(5)));
        } else if (a.rfind("@nohash:", 0) == 0) {
            args.push_back((scratch / "nohash.hevc").string());
            WriteFile(args.back(), WithoutHashes(ReadFile(Fixture(a.substr(8) + ".hevc"))));
        } else if (a.rfind("@c:", 0) == 0) {
            args.push_back(Fixture("containers/" + a.substr(3)).string());
        } else if (a.rfind("@cut:", 0) == 0) {
            // "@cut:FILE:BYTES": the first BYTES of a fixture file.
            const size_t colon = a.rfind(':');
            args.push_back((scratch / fs::path(a.substr(5, colon - 5)).filename()).string());
            WriteFile(args.back(), ReadFile(Fixture(a.substr(5, colon - 5)))
                                       .substr(0, std::stoul(a.substr(colon + 1))));
        } else if (a.rfind("@", 0) == 0) {
            args.push_back(Fixture(a.substr(1) + ".hevc").string());
            if (!fs::exists(args.back())) GTEST_SKIP() << args.back() << " is not there yet";
        } else {
            args.push_back(a);
        }
    }
    const RunResult r = RunHost(args);
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    for (const std::string& s : c.errHas) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    for (const std::string& s : c.errHasNot) EXPECT_EQ(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    if (c.md5Of == nullptr) {
        EXPECT_EQ(r.out, "");
        return;
    }
    const std::vector<std::string> all = Lines(ReadFile(Fixture(std::string(c.md5Of) + ".md5")));
    std::string expected;
    for (size_t i = c.from; i < std::min(c.to, all.size()); ++i) expected += all[i] + "\n";
    EXPECT_EQ(r.out, expected);
}

const char* const kSummary = "pictures from";

INSTANTIATE_TEST_SUITE_P(
    Host, CliTest,
    ::testing::Values(
        CliCase{"FramesStopsAfterN", {"decode", "@i420_bframes", "--frame-md5", "--frames", "5"}, 0,
                {}, {}, "i420_bframes", 0, 5},
        CliCase{"FramesBeyondTheEndWritesAll",
                {"decode", "@i420_bframes", "--frame-md5", "--frames", "100"}, 0, {}, {},
                "i420_bframes"},
        CliCase{"SkipWritesFromPictureN", {"decode", "@i420_bframes", "--frame-md5", "--skip", "12"},
                0, {"12 more decoded and not written"}, {}, "i420_bframes", 12},
        CliCase{"SkipThenFrames",
                {"decode", "@i420_bframes", "--frame-md5", "--skip", "3", "--frames", "2",
                 "--threads", "4"},
                0, {}, {}, "i420_bframes", 3, 5},
        CliCase{"QuietSaysNothing", {"decode", "@i420_bframes", "--frame-md5", "-q"}, 0, {},
                {"h265dec"}, "i420_bframes"},
        CliCase{"CapacityRefusalNamesTheSizeAndTheOption",
                {"decode", "@over_capacity", "--frame-md5", "--max-luma-samples", "4096000"}, 1,
                {"2576x1600 (4121600 luma samples)", "--max-luma-samples 4121600", "PICTURE_TOO_LARGE"},
                {"NO_INSTANCE", "0x201B"}},  // the units after it have no buffers: no line of their own
        CliCase{"QuietStillSaysErrors",
                {"decode", "@over_capacity", "-q", "--max-luma-samples", "4096000"}, 1,
                {"2576x1600"}, {kSummary}},
        CliCase{"FourKDecodesByDefault", {"decode", "@cap_3840x2160", "--frame-md5"}, 0, {},
                {"PICTURE_TOO_LARGE", "NO_INSTANCE"}, "cap_3840x2160"},
        CliCase{"LargerCapacityDecodesIt",
                {"decode", "@over_capacity", "--frame-md5", "--max-luma-samples", "4121600"}, 0, {},
                {"PICTURE_TOO_LARGE"}, "over_capacity"},
        CliCase{"VerifyMd5", {"decode", "@host/hash_md5", "--verify"}, 0,
                {"3 of 3 pictures carried a hash: 3 matched, 0 differed"}, {}},
        CliCase{"VerifyCrc", {"decode", "@host/hash_crc", "--verify"}, 0,
                {"3 of 3 pictures carried a hash: 3 matched, 0 differed"}, {}},
        CliCase{"VerifyChecksum", {"decode", "@host/hash_checksum", "--verify", "--threads", "4"}, 0,
                {"3 of 3 pictures carried a hash: 3 matched, 0 differed"}, {}},
        CliCase{"VerifyChecksumMonochrome", {"decode", "@host/hash_checksum_gray", "--verify"}, 0,
                {"2 of 2 pictures carried a hash: 2 matched"}, {}},
        CliCase{"VerifyTenBits", {"decode", "@main10", "--verify"}, 0,
                {"6 of 6 pictures carried a hash: 6 matched"}, {}},
        CliCase{"VerifyCoversTheCroppedRows", {"decode", "@hd1080_cropped", "--verify"}, 0,
                {"3 of 3 pictures carried a hash: 3 matched"}, {}},
        CliCase{"VerifyNamesThePictureThatDiffers",
                {"decode", "@host/hash_wrong", "--verify", "--frame-md5"}, 1,
                {"picture 1 (access unit 1): its MD5 hash differs", "2 matched, 1 differed"}, {},
                "host/hash_wrong"},
        CliCase{"VerifyInThroughputMode",
                {"decode", "@host/hash_wrong", "--verify", "--threads", "4"}, 1,
                {"picture 1 (access unit 1): its MD5 hash differs"}, {}},
        // Bits flipped in picture 4's slice (unit 4), then in the last P of a
        // B-pyramid stream: unit 13, shown as picture 16. The decoder finds
        // the damage, the pictures' hashes too (--verify).
        CliCase{"DamagedPictureNamedWithItsUnit",
                {"decode", "@damaged/bitflip_p_slice", "--verify", "--threads", "1"}, 1,
                {"picture 4 (access unit 4): damaged"}, {"picture 3 "}},
        CliCase{"DamagedPictureNamedInThroughputMode",
                {"decode", "@damaged/bitflip_p_slice", "--verify", "--threads", "4"}, 1,
                {"picture 4 (access unit 4): damaged"}, {"picture 3 "}},
        CliCase{"DamagedPictureNamedThroughReordering",
                {"decode", "@damaged/bitflip_last_p", "--verify", "--threads", "4"}, 1,
                {"picture 16 (access unit 13): damaged"}, {}},
        // The B pictures shown before it predict from it.
        CliCase{"PicturesPredictedFromADamagedOneNamed",
                {"decode", "@damaged/bitflip_last_p", "--threads", "1"}, 1,
                {"picture 16 (access unit 13): damaged",
                 "picture 13 (access unit 15): predicted from a damaged picture"},
                {"picture 12 "}},
        // Containers the host reads (below), but these hold nothing readable.
        CliCase{"Mp4IsNamed", {"decode", "@not:mp4"}, 2, {"is an MP4 or MOV file: "}, {kSummary}},
        CliCase{"MatroskaIsNamed", {"decode", "@not:mkv"}, 2, {"is a Matroska or WebM file: "},
                {kSummary}},
        CliCase{"IvfIsNamed", {"decode", "@not:ivf"}, 2, {"is an IVF file"}, {}},
        CliCase{"Y4mIsNamed", {"decode", "@not:y4m"}, 2, {"is a Y4M file"}, {}},
        CliCase{"H264IsNamed", {"decode", "@not:h264"}, 2, {"is an H.264 Annex B stream"}, {}},
        CliCase{"EmptyIsNamed", {"decode", "@not:empty"}, 2, {"is an empty input"}, {kSummary}},
        CliCase{"RandomBytesAreNamed", {"decode", "@not:random"}, 2,
                {"is data without an H.265 NAL unit, not an H.265 Annex B stream"}, {kSummary}},
        // The command line as getopt_long reads it.
        CliCase{"CommandWordLeftOut", {"@i420_bframes", "--frame-md5"}, 0, {}, {}, "i420_bframes"},
        CliCase{"InputAsAnOption", {"decode", "--frame-md5", "-i", "@i420_bframes"}, 0, {}, {},
                "i420_bframes"},
        CliCase{"LettersJoinAndTakeTheirValueDirectly",
                {"@i420_bframes", "--frame-md5", "-qo/dev/null"}, 0, {}, {"h265dec"}, "i420_bframes"},
        CliCase{"UniqueBeginningsOfLongOptions",
                {"@i420_bframes", "--frame-m", "--sk", "12", "--frames=2"}, 0, {}, {},
                "i420_bframes", 12, 14},
        // What a clean run says, and the one line for a request that found
        // nothing to do.
        CliCase{"CleanRunSaysOneLine", {"@i420_bframes", "--frame-md5"}, 0, {kSummary},
                {"error flags", "more decoded"}, "i420_bframes"},
        CliCase{"SkipPastTheEndSaysSo", {"@i420_bframes", "--frame-md5", "--skip", "100"}, 0,
                {"--skip 100: the stream has 17 picture(s), none written"}, {"more decoded"}},
        CliCase{"VerifyWithoutHashesSaysSo", {"@nohash:i420_noreorder", "--verify"}, 0,
                {"--verify: no picture carried a decoded picture hash"}, {"verify: 0 of"}}),
    [](const ::testing::TestParamInfo<CliCase>& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// Containers, read through the system's libavformat.

#if H265DEC_HOST_READS_CONTAINERS
INSTANTIATE_TEST_SUITE_P(
    Containers, CliTest,
    ::testing::Values(
        CliCase{"FirstH265VideoByDefault", {"@c:two_streams.mkv", "--frame-md5"}, 0, {}, {},
                "host/vui_no_timing"},
        CliCase{"TrackByIndex", {"@c:two_streams.mkv", "--track", "1", "--frame-md5"}, 0, {}, {},
                "host/vui_no_timing"},
        CliCase{"TrackThatIsNoVideo", {"@c:two_streams.mkv", "--track", "0"}, 2,
                {"two_streams.mkv is a Matroska or WebM file: its stream 0 is audio flac, not "
                 "H.265 video"},
                {kSummary}},
        CliCase{"TrackBeyondTheStreams", {"@c:two_streams.mkv", "--track", "2"}, 2,
                {"--track 2: it has 2 stream(s), 0 to 1"}, {kSummary}},
        CliCase{"NoH265Video", {"@c:audio_only.mka"}, 2,
                {"it holds no H.265 video (its streams: 0: audio flac)"}, {kSummary}},
        CliCase{"TrackOfAnAnnexBStream", {"@i420_bframes", "--track", "0"}, 2,
                {"is an Annex B stream, which has no tracks"}, {kSummary}},
        // MP4 keeps its index at the end.
        CliCase{"ContainerWithoutItsIndex", {"@cut:containers/i420_bframes.mp4:15000"}, 2,
                {"i420_bframes.mp4 is an MP4 or MOV file: libavformat cannot read it"},
                {kSummary}}),
    [](const ::testing::TestParamInfo<CliCase>& p) { return p.param.name; });

struct ContainerCase {
    const char* file;     // in tests/fixtures/containers/
    const char* source;   // the Annex B fixture it was remuxed from
    bool hashesAsFfmpeg;  // 8-bit 4:2:0 limited range: framemd5 hashes are ffmpeg's too
    const char* rate;     // the Y4M header's F
};
void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.file; }

class ContainerTest : public ::testing::TestWithParam<ContainerCase> {};

// The lines of a framemd5 file without #software; `hashes` false: the
// header and the dts, pts, duration and size of each picture.
std::vector<std::string> FrameMd5Lines(const std::string& text, bool hashes) {
    std::vector<std::string> lines;
    for (std::string line : Lines(text)) {
        if (line.rfind("#software", 0) == 0) continue;
        if (!hashes && line[0] != '#') line = line.substr(0, line.rfind(','));
        lines.push_back(line);
    }
    return lines;
}

// Each container gives its source's pictures (the reference is the
// source's, from HM or x265), the timestamps and frame rate ffmpeg gives it,
// the same from a pipe, and, where ffmpeg is installed, the same pictures as
// the Annex B stream ffmpeg extracts from it.
TEST_P(ContainerTest, GivesTheSourcesPicturesAtTheContainersTimes) {
    const ContainerCase& c = GetParam();
    const std::string in = Fixture(std::string("containers/") + c.file).string();
    const std::string reference = ReadFile(Fixture(std::string(c.source) + ".md5"));
    RunResult r = RunHost({in, "--frame-md5"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, reference);
    RunOptions piped;
    piped.stdinFile = in;
    r = RunHost({"-", "--frame-md5", "--threads", "2"}, piped);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, reference) << "from standard input";

    Scratch scratch;
    const std::string ours = (scratch / "out.framemd5").string();
    r = RunHost({in, "-o", ours});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(FrameMd5Lines(ReadFile(ours), c.hashesAsFfmpeg),
              FrameMd5Lines(ReadFile(in + ".framemd5"), c.hashesAsFfmpeg));

    const std::string y4m = (scratch / "out.y4m").string();
    r = RunHost({in, "-o", y4m});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const std::string header = ReadFile(y4m).substr(0, ReadFile(y4m).find('\n'));
    EXPECT_NE(header.find(std::string(" F") + c.rate + " "), std::string::npos) << header;
    EXPECT_EQ(r.err.find("gives no frame rate"), std::string::npos) << r.err;

    if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed: no Annex B extraction";
    const std::string annexB = (scratch / "extracted.hevc").string();
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -i '" + in +
                           "' -c copy -bsf:v hevc_mp4toannexb -f hevc -y '" + annexB + "'")
                              .c_str()),
              0);
    r = RunHost({annexB, "--frame-md5"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, reference) << "the Annex B stream ffmpeg extracts";
}

INSTANTIATE_TEST_SUITE_P(
    Containers, ContainerTest,
    ::testing::Values(ContainerCase{"i420_bframes.mkv", "i420_bframes", true, "25:1"},
                      ContainerCase{"i420_bframes.mp4", "i420_bframes", true, "25:1"},
                      ContainerCase{"i420_bframes.ts", "i420_bframes", true, "25:1"},
                      ContainerCase{"main10.mkv", "main10", false, "25:1"},
                      // No VUI timing: the container's 30 per second, and its
                      // timestamps 0, 1, 3.
                      ContainerCase{"vui_no_timing.mkv", "host/vui_no_timing", true, "30:1"}),
    [](const ::testing::TestParamInfo<ContainerCase>& p) {
        std::string name = p.param.file;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

// A Matroska file cut short gives the pictures it holds; libavformat's
// warning is counted, and shown with -v.
TEST(HostContainers, ACutContainerGivesWhatItHoldsAndWarns) {
    Scratch scratch;
    const std::string whole = ReadFile(Fixture("containers/i420_bframes.mkv"));
    const std::string cut = (scratch / "cut.mkv").string();
    WriteFile(cut, whole.substr(0, whole.size() * 55 / 100));
    const std::vector<std::string> reference = Lines(ReadFile(Fixture("i420_bframes.md5")));
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "plain");
        std::vector<std::string> args = {cut, "--frame-md5"};
        if (verbose) args.push_back("-v");
        const RunResult r = RunHost(args);
        EXPECT_EQ(r.status, 0) << Describe(r);
        const std::vector<FrameMd5> pictures = ParseMd5Lines(r.out);
        EXPECT_GE(pictures.size(), 5u) << r.out;
        for (const FrameMd5& p : pictures) {
            EXPECT_TRUE(std::any_of(reference.begin(), reference.end(), [&](const std::string& line) {
                return line.find(p.md5) != std::string::npos;
            })) << p.md5;
        }
        EXPECT_EQ(r.err.find("File ended prematurely") != std::string::npos, verbose) << r.err;
        EXPECT_EQ(r.err.find("the container reader warned 1 time(s) about the input (-v shows "
                             "what)") != std::string::npos,
                  !verbose)
            << r.err;
    }
}

// The program links none of libavformat, libavcodec or libavutil and defines
// none of their names for others: it opens the system's libavformat when a
// container comes, so an Annex B stream loads none of it, and nothing of it
// can meet the module's own libavcodec.
TEST(HostContainers, LibavformatIsOpenedForAContainerOnly) {
    if (!HaveTool("readelf") || !HaveTool("nm")) GTEST_SKIP() << "no binutils";
    const std::string needed = ToolOutput(std::string("readelf -d '") + kProgram + "'");
    for (const char* lib : {"[libavformat.so.", "[libavcodec.so.", "[libavutil.so."})
        EXPECT_EQ(needed.find(lib), std::string::npos) << needed;
    EXPECT_EQ(ToolOutput(std::string("nm -D --defined-only '") + kProgram +
                         "' | grep -E ' (av|avcodec|avformat|avio|ff)_'"),
              "");
    for (const auto& [input, loads] :
         {std::pair<std::string, bool>{Fixture("i420_bframes.hevc").string(), false},
          {Fixture("containers/i420_bframes.mkv").string(), true}}) {
        SCOPED_TRACE(input);
        RunOptions options;
        options.env = {{"LD_DEBUG", "files"}};
        const RunResult r = RunHost({input, "--frame-md5"}, options);
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_EQ(r.err.find("libavformat.so.") != std::string::npos, loads);
    }
}
#else
// A build without libavformat names the container and what it needs.
TEST(HostContainers, WithoutLibavformatAContainerIsNamedWithThePackage) {
    const RunResult r = RunHost({Fixture("containers/i420_bframes.mkv").string()});
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_NE(r.err.find("is a Matroska or WebM file: this build of h265dec reads Annex B streams only"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("libavformat-dev"), std::string::npos) << r.err;
}
#endif

TEST(Host, VersionNamesTheModuleAndItsLibavcodec) {
    const RunResult r = RunHost({"--version"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const std::string ours = std::to_string(H265DEC_VERSION_MAJOR) + "." +
                             std::to_string(H265DEC_VERSION_MINOR) + "." +
                             std::to_string(H265DEC_VERSION_PATCH);
    EXPECT_EQ(lines[0], "h265dec " + ours);
    EXPECT_EQ(lines[1], "module " + ours);
    unsigned major = 0, minor = 0, micro = 0;
    EXPECT_EQ(std::sscanf(lines[2].c_str(), "libavcodec %u.%u.%u", &major, &minor, &micro), 3)
        << lines[2];
    EXPECT_GE(major, 59u) << "the engine needs libavcodec 5.1 or later";
    const RunResult fake = RunHost({"--version", "--module", kFakeModule});
    EXPECT_EQ(fake.status, 0) << Describe(fake);
    EXPECT_NE(fake.out.find("module (does not say)"), std::string::npos) << fake.out;
}

// -v passes what the module's libavcodec says about the stream, from its
// frame threads too, each line after the module's file name (key 274);
// without it the module says nothing.
TEST(Host, VerbosePassesTheModulesWordsAboutTheStream) {
    const std::string prefix = fs::path(H265DEC_MODULE_PATH).filename().string() + ": [hevc @ ";
    for (const char* threads : {"1", "4"}) {
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE(std::string(verbose ? "-v, " : "") + threads + " thread(s)");
            std::vector<std::string> args = {Fixture("damaged/pps_absent_near_end.hevc").string(), "-o",
                                             "/dev/null", "--threads", threads, "--module", H265DEC_MODULE_PATH};
            if (verbose) args.push_back("-v");
            const RunResult r = RunHost(args);
            EXPECT_EQ(r.status, 1) << Describe(r);
            size_t said = 0;
            for (const std::string& line : Lines(r.err)) {
                if (line.find("[hevc @") == std::string::npos) continue;
                EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
                said += line.find("PPS id out of range: 1") != std::string::npos ? 1 : 0;
            }
            EXPECT_EQ(said, verbose ? 1u : 0u) << r.err;
        }
    }
}

// The md5 writer's digest is that of the raw output, and that one holds the
// reference pictures.
TEST(HostOutput, Md5MuxerDigestsTheRawOutput) {
    REQUIRE_FIXTURE("size_change");
    Scratch scratch;
    const std::string raw = (scratch / "out.yuv").string();
    const RunResult r = RunHost({"decode", Fixture("size_change.hevc").string(), "-o", raw});
    EXPECT_EQ(r.status, 0) << Describe(r);
    const std::string bytes = ReadFile(raw);
    ExpectRawPictures(bytes, ParseMd5Lines(ReadFile(Fixture("size_change.md5"))));
    for (const std::vector<std::string>& output :
         {std::vector<std::string>{"-o", "-", "--muxer", "md5"},
          std::vector<std::string>{"-o", (scratch / "out.MD5").string()}}) {
        std::vector<std::string> args = {"decode", Fixture("size_change.hevc").string()};
        args.insert(args.end(), output.begin(), output.end());
        const RunResult m = RunHost(args);
        EXPECT_EQ(m.status, 0) << Describe(m);
        const std::string text = output[1] == "-" ? m.out : ReadFile(output[1]);
        EXPECT_EQ(text, Md5Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) + "\n");
    }
}


// ffmpeg's own framemd5 of the same stream decoded to yuv420p: the same text
// but for the line naming the software.
TEST(HostOutput, FrameMd5IsWhatFfmpegWrites) {
    if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed: the framemd5 comparison did not run";
    Scratch scratch;
    // (Not window_left_top: libavcodec keeps 4 of its 8 columns of left crop
    // unless asked for unaligned cropping, so ffmpeg writes 348 columns.)
    // Nor main10: ffmpeg reduces 10 bits its own way, not by our rounding.
    for (const char* name : {"i420_bframes", "hd1080_cropped", "host/hash_crc"}) {
        SCOPED_TRACE(name);
        const std::string in = Fixture(std::string(name) + ".hevc").string();
        const std::string ours = (scratch / "ours.framemd5").string();
        const RunResult r = RunHost({"decode", in, "-o", ours});
        ASSERT_EQ(r.status, 0) << Describe(r);
        const std::string theirs = ToolOutput("ffmpeg -nostdin -v error -i '" + in +
                                              "' -f framemd5 -pix_fmt yuv420p -");
        std::vector<std::string> a = Lines(ReadFile(ours));
        std::vector<std::string> b = Lines(theirs);
        ASSERT_GT(b.size(), 10u) << theirs;
        for (auto* lines : {&a, &b}) {
            lines->erase(std::remove_if(lines->begin(), lines->end(),
                                        [](const std::string& l) { return l.rfind("#software", 0) == 0; }),
                         lines->end());
        }
        EXPECT_EQ(a, b);
    }
}

// What ffprobe reports of the Y4M file: frame rate, duration, aspect ratio
// and range, as it reports them of the stream itself.
TEST(HostOutput, Y4mSaysWhatFfprobeFindsInTheStream) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed: the Y4M comparison did not run";
    Scratch scratch;
    const char* kFields = "stream=r_frame_rate,sample_aspect_ratio,color_range";
    for (const char* name : {"host/vui_ntsc", "host/vui_no_timing", "i420_bframes"}) {
        SCOPED_TRACE(name);
        const std::string in = Fixture(std::string(name) + ".hevc").string();
        const std::string y4m = (scratch / "out.y4m").string();
        const RunResult r = RunHost({"decode", in, "-o", y4m});
        ASSERT_EQ(r.status, 0) << Describe(r);
        const std::string header = ReadFile(y4m).substr(0, ReadFile(y4m).find('\n'));
        const auto probe = [&](const std::string& file, const char* extra) {
            return ToolOutput(std::string("ffprobe -v error ") + extra + " -select_streams v -show_entries " +
                              kFields + ",nb_read_frames -of default=noprint_wrappers=1 '" + file + "'");
        };
        std::string fromStream = probe(in, "-count_frames");
        std::string fromY4m = probe(y4m, "-count_frames");
        // An unknown aspect ratio reads as N/A from the stream, 0:1 from Y4M's A0:0.
        for (std::string* s : {&fromStream, &fromY4m}) {
            for (const char* unknown : {"sample_aspect_ratio=N/A", "sample_aspect_ratio=0:1"}) {
                const size_t at = s->find(unknown);
                if (at != std::string::npos) s->replace(at, std::strlen(unknown), "sample_aspect_ratio=unknown");
            }
            // The stream without a range says tv, as the Y4M with LIMITED does.
            const size_t at = s->find("color_range=unknown");
            if (at != std::string::npos) s->replace(at, 19, "color_range=tv");
        }
        EXPECT_EQ(fromY4m, fromStream) << header;
    }
}

#if H265DEC_HOST_HAS_PNG
struct RgbImage {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    std::vector<uint8_t> rgb;
};

// Reads an 8-bit RGB PNG back with libpng; false for anything else.
bool ReadPng(const std::string& path, RgbImage* image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return false;
    const bool rgb = png.format == PNG_FORMAT_RGB;
    png.format = PNG_FORMAT_RGB;
    image->width = png.width;
    image->height = png.height;
    image->rgb.resize(PNG_IMAGE_SIZE(png));
    const bool read = png_image_finish_read(&png, nullptr, image->rgb.data(), 0, nullptr) != 0;
    png_image_free(&png);
    return rgb && read;
}

// The picture as RGB, against ffmpeg's own conversion of the same picture:
// the matrix and range must be the stream's (a wrong matrix or range moves
// the mean by several levels); ffmpeg interpolates chroma where we repeat
// it, so single samples at sharp colour edges may differ more.
TEST(HostOutput, PngIsThePictureInRgb) {
    if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed: no reference conversion";
    struct Case {
        const char* fixture;
        int index;
    };
    Scratch scratch;
    // Limited range BT.601, full range BT.601, limited range BT.709.
    const Case cases[] = {{"i420_bframes", 5}, {"host/vui_ntsc", 2}, {"host/vui_bt709", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string in = Fixture(std::string(c.fixture) + ".hevc").string();
        const std::string ours = (scratch / "ours.png").string();
        const RunResult r = RunHost({"decode", in, "--skip", std::to_string(c.index), "-o", ours});
        ASSERT_EQ(r.status, 0) << Describe(r);
        // ffmpeg's raw RGB: its PNG would carry gamma chunks that a reader applies.
        const std::string theirs = ToolOutput("ffmpeg -nostdin -v error -i '" + in +
                                              "' -vf 'select=eq(n\\," + std::to_string(c.index) +
                                              ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
        RgbImage a;
        ASSERT_TRUE(ReadPng(ours, &a));
        ASSERT_EQ(a.rgb.size(), theirs.size());
        RgbImage b;
        b.rgb.assign(theirs.begin(), theirs.end());
        double sum = 0;
        size_t far = 0;
        for (size_t i = 0; i < a.rgb.size(); ++i) {
            const int d = std::abs(int{a.rgb[i]} - int{b.rgb[i]});
            sum += d;
            far += d > 6 ? 1 : 0;
        }
        EXPECT_LT(sum / static_cast<double>(a.rgb.size()), 1.5);
        EXPECT_LT(static_cast<double>(far) / static_cast<double>(a.rgb.size()), 0.05);
    }
    // %d takes each picture's display index.
    const RunResult r = RunHost({"decode", Fixture("i420_bframes.hevc").string(), "--skip", "15",
                                 "-o", (scratch / "p%d.png").string()});
    EXPECT_EQ(r.status, 0) << Describe(r);
    RgbImage image;
    EXPECT_TRUE(ReadPng((scratch / "p15.png").string(), &image));
    EXPECT_TRUE(ReadPng((scratch / "p16.png").string(), &image));
    EXPECT_FALSE(fs::exists(scratch / "p14.png"));
}

// Numbers with printf widths, from --start-number; a % that is no number.
TEST(HostOutput, PngNamesNumberAsFfmpegsImagesDo) {
    Scratch scratch;
    const std::string in = Fixture("i420_bframes.hevc").string();
    RunResult r = RunHost({in, "--skip", "14", "--start-number", "1",
                           "-o", (scratch / "f%03d %%.png").string()});
    EXPECT_EQ(r.status, 0) << Describe(r);
    RgbImage image;
    for (const char* name : {"f015 %.png", "f016 %.png", "f017 %.png"})
        EXPECT_TRUE(ReadPng((scratch / name).string(), &image)) << name;
    EXPECT_FALSE(fs::exists(scratch / "f014 %.png"));
    r = RunHost({in, "-o", (scratch / "f%4d.png").string(), "--frames", "1"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(ReadPng((scratch / "f   0.png").string(), &image));
    for (const char* name : {"f%s.png", "f%d%d.png", "f%-3d.png"}) {
        r = RunHost({in, "-o", (scratch / name).string()});
        EXPECT_EQ(r.status, 2) << name << "\n" << Describe(r);
    }
}
#endif

// Every option --help names is in the manual page, with the same value
// name, and the page names no other.
TEST(Host, ManualPageAgreesWithHelp) {
    const RunResult help = RunHost({"--help"});
    ASSERT_EQ(help.status, 0);
    auto options = [](const std::string& text) {
        std::vector<std::string> found;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // Option lines only: "  -o, --output FILE", "      --json".
            const size_t at = line.find("--");
            const size_t first = line.find_first_not_of(' ');
            if (at == std::string::npos || first == 0 || first == std::string::npos ||
                line[first] != '-')
                continue;
            std::istringstream words(line.substr(at));
            std::string name, value;
            words >> name >> value;
            if (name.size() < 3 || name.find_first_not_of("-abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
                continue;
            found.push_back(name + (!value.empty() && std::isupper(static_cast<unsigned char>(value[0])) &&
                                            value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos
                                        ? " " + value
                                        : ""));
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
    };
    // The page's option lines (after .TP, .B, .BI, .BR) in plain text.
    std::string page;
    {
        std::istringstream in(ReadFile(H265DEC_MAN_PAGE));
        std::string line;
        bool afterTp = false;
        while (std::getline(in, line)) {
            const bool option = afterTp;
            afterTp = line == ".TP";
            if (!option) continue;  // the line after .TP names the option
            std::string plain;
            for (size_t i = 0; i < line.size(); ++i) {
                if (line.compare(i, 2, "\\-") == 0) {
                    plain += '-';
                    ++i;
                } else if (line.compare(i, 3, "\\fI") == 0 || line.compare(i, 3, "\\fR") == 0 ||
                           line.compare(i, 3, "\\fB") == 0) {
                    i += 2;
                } else if (line[i] != '"' && line[i] != ',') {
                    plain += line[i];
                }
            }
            const size_t dash = plain.find('-');
            if (dash != std::string::npos) page += "  " + plain.substr(dash) + "\n";
        }
    }
    EXPECT_EQ(options(page), options(help.out)) << page;
}

// On a terminal: a progress line (pictures, pictures per second, the share
// of the file read) that the summary replaces; -q shows neither.
TEST(Host, ProgressOnATerminal) {
    REQUIRE_FIXTURE("i420_bframes");
    struct Case {
        const char* input;
        bool quiet;
        const char* count;  // how the line counts the pictures
    };
    // "decoded 5 pictures (40% of the input) - 120.3/25.00 pictures/s (4.81x)";
    // an MP4 file says how many pictures it holds: "decoded 5/17 pictures (29%)".
    std::vector<Case> cases = {{"i420_bframes.hevc", false, "% of the input) - "},
                               {"i420_bframes.hevc", true, ""}};
#if H265DEC_HOST_READS_CONTAINERS
    cases.push_back({"containers/i420_bframes.mp4", false, "/17 pictures ("});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + (c.quiet ? " -q" : ""));
        int terminal = -1;
        const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);  // only standard error is the terminal
            const std::string in = Fixture(c.input).string();
            execl(kProgram, kProgram, "decode", in.c_str(), "--frame-md5", c.quiet ? "-q" : "--low-delay",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string seen;
        char buf[4096];
        ssize_t n;
        while ((n = read(terminal, buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        close(terminal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
        const bool progress = seen.find("\rh265dec: decoded ") != std::string::npos &&
                              seen.find(c.count) != std::string::npos &&
                              seen.find("/25.00 pictures/s (") != std::string::npos;
        EXPECT_EQ(progress, !c.quiet) << seen;
        EXPECT_EQ(seen.find("17 pictures from 17 access units") != std::string::npos, !c.quiet) << seen;
    }
}

// A live input: pictures come out while the writer still holds the rest,
// and Ctrl-C stops the run cleanly with 130 and what was decoded written.
class LiveInput {
public:
    explicit LiveInput(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        errPath_ = (scratch_ / "stderr").string();
        std::vector<std::string> store = {kProgram};
        store.insert(store.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : store) argv.push_back(a.data());
            argv.push_back(nullptr);
            const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err, 2);
            close(in[1]);
            close(out[0]);
            execv(kProgram, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toHost_ = in[1];
        fromHost_ = out[0];
        fcntl(fromHost_, F_SETFL, O_NONBLOCK);
    }
    ~LiveInput() {
        if (toHost_ >= 0) close(toHost_);
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fromHost_ >= 0) close(fromHost_);
    }

    bool Write(const std::string& data) {
        return ::write(toHost_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }
    void CloseInput() {
        close(toHost_);
        toHost_ = -1;
    }
    // Reads until `bytes` of output came or `wait` passed, then stops reading
    // as `head -c` does.
    void CloseOutputAfter(size_t bytes, std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (out_.size() < bytes && std::chrono::steady_clock::now() < deadline) {
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(fromHost_);
        fromHost_ = -1;
    }
    // Output lines so far, waiting up to `wait` for at least `lines` of them.
    size_t ReadLines(size_t lines, std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            Pump();
            const auto have = static_cast<size_t>(std::count(out_.begin(), out_.end(), '\n'));
            if (have >= lines || std::chrono::steady_clock::now() >= deadline) return have;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void Signal(int sig) { kill(pid_, sig); }
    // The exit status; -1 when it did not exit within the wait.
    int Wait(std::chrono::seconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            Pump();
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                waited_ = true;
                Pump();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    const std::string& out() const { return out_; }
    std::string err() const { return ReadFile(errPath_); }

private:
    // Takes whatever output is there.
    void Pump() {
        if (fromHost_ < 0) return;
        char buf[4096];
        ssize_t n;
        while ((n = read(fromHost_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
    }

    Scratch scratch_;
    std::string errPath_;
    pid_t pid_ = -1;
    int toHost_ = -1;
    int fromHost_ = -1;
    bool waited_ = false;
    std::string out_;
};

TEST(HostLiveInput, PicturesComeOutBeforeTheRestOfTheInput) {
    // Half a stream; and the first two units of one (1300 bytes: less than
    // the probe would like, which must not wait for more once it sees H.265).
    const std::pair<const char*, size_t> cases[] = {{"i420_noreorder", 0}, {"host/hash_md5", 1300}};
    for (const auto& [name, first] : cases) {
        SCOPED_TRACE(name);
        REQUIRE_FIXTURE(name);
        const std::string stream = ReadFile(Fixture(std::string(name) + ".hevc"));
        const std::string reference = ReadFile(Fixture(std::string(name) + ".md5"));
        const size_t part = first != 0 ? first : stream.size() / 2;
        LiveInput host({"decode", "-", "--frame-md5", "--low-delay", "--threads", "1"});
        ASSERT_TRUE(host.Write(stream.substr(0, part)));
        // Bounded: a host that waits for a full buffer or the end prints nothing.
        const size_t early = host.ReadLines(1, std::chrono::seconds(10));
        EXPECT_GE(early, 1u) << "no picture before the rest of the input came";
        ASSERT_TRUE(host.Write(stream.substr(part)));
        host.CloseInput();
        EXPECT_EQ(host.Wait(std::chrono::seconds(60)), 0) << host.err();
        EXPECT_EQ(host.out(), reference);
    }
}

// `h265dec ... -o - | head -c 1000`: the reader's end ends the run, quietly
// and with status 0, as `cat` ends.
TEST(HostLiveInput, ReaderThatLeavesEarlyEndsTheRunQuietly) {
    REQUIRE_FIXTURE("i420_bframes");
    for (const char* muxer : {"yuv", "framemd5"}) {
        SCOPED_TRACE(muxer);
        LiveInput host({"decode", "-", "-o", "-", "--muxer", muxer});
        ASSERT_TRUE(host.Write(ReadFile(Fixture("i420_bframes.hevc"))));
        host.CloseInput();
        host.CloseOutputAfter(1000, std::chrono::seconds(10));
        EXPECT_EQ(host.Wait(std::chrono::seconds(60)), 0) << host.err();
        EXPECT_EQ(host.err().find("cannot write"), std::string::npos) << host.err();
        EXPECT_GE(host.out().size(), 1000u);
    }
}

TEST(HostLiveInput, InterruptStopsCleanlyWithWhatWasDecoded) {
    REQUIRE_FIXTURE("i420_noreorder");
    const std::string stream = ReadFile(Fixture("i420_noreorder.hevc"));
    const std::string reference = ReadFile(Fixture("i420_noreorder.md5"));
    LiveInput host({"decode", "-", "--frame-md5", "--low-delay", "--threads", "1"});
    ASSERT_TRUE(host.Write(stream.substr(0, stream.size() / 2)));
    ASSERT_GE(host.ReadLines(1, std::chrono::seconds(10)), 1u);
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(std::chrono::seconds(60)), 130) << host.err();
    EXPECT_NE(host.err().find("interrupted"), std::string::npos) << host.err();
    EXPECT_NE(host.err().find("pictures from"), std::string::npos) << "the summary\n" << host.err();
    ASSERT_FALSE(host.out().empty());
    EXPECT_EQ(reference.rfind(host.out(), 0), 0u) << "the pictures so far, whole\n" << host.out();
}

// ---------------------------------------------------------------------------
// Broken input: a message and exit 0 or 1, never a crash.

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

// Inputs without a single H.265 NAL unit are named, whatever their size;
// the probe reads up to 1 MiB of them before it says so.
TEST(HostRobustness, DataWithoutNalUnitsIsNamed) {
    const std::pair<const char*, std::string> cases[] = {
        {"zeros", std::string(100000, '\0')},
        {"start codes only", [] {
             std::string s;
             for (int i = 0; i < 5000; ++i) s += std::string("\0\0\1", 3);
             return s;
         }()},
        {"random bytes", Garbage(1 << 16, 1)},
        {"random bytes, 3 MiB", Garbage(3 << 20, 2)},
    };
    Scratch scratch;
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        const std::string input = (scratch / "data").string();
        WriteFile(input, data);
        const RunResult r = RunHost({"decode", input, "--frame-md5"});
        EXPECT_EQ(r.status, 2) << Describe(r);
        EXPECT_NE(r.err.find("is data without an H.265 NAL unit"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(HostRobustness, BrokenStreamsNeverCrash) {
    const std::string sample = ReadFile(Fixture("i420_bframes.hevc"));
    const std::string big = ReadFile(Fixture("hd1080_cropped.hevc"));
    struct Case {
        const char* name;
        std::string data;
    };
    std::vector<Case> cases = {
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
            EXPECT_EQ(r.err.find("not an H.265"), std::string::npos) << r.err;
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
