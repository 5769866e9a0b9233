// Windows command lines, checked against a model of how Windows reads them: cmd.exe's
// reading of the line after /C (percent expansion, then carets, quotes and operators),
// the batch file npm.cmd's reading of its own line once %* is put in, and the C runtime's
// split of the final program's command line.
#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

namespace ambrel::windows_command_line {
namespace {

using Env = std::map<std::string, std::string>;

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// cmd.exe on a command line (not in a batch file): %NAME% of a defined variable is
// replaced (names compare without case); anything else keeps its percent sign and the
// reading goes on after it.
std::string expand_percent(std::string_view line, const Env& env) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '%') {
            const std::size_t end = line.find('%', i + 1);
            if (end != std::string_view::npos) {
                const auto it = env.find(upper(std::string(line.substr(i + 1, end - i - 1))));
                if (it != env.end()) {
                    out += it->second;
                    i = end;
                    continue;
                }
            }
        }
        out += line[i];
    }
    return out;
}

struct CmdRead {
    std::string text;            // what the command receives
    bool live_operator = false;  // an & | < > ( ) outside quotes and not escaped
};

// Outside quotes a caret takes the next character literally (a quote too, which then
// opens nothing); a quote toggles the quote state; operators act outside quotes.
CmdRead read_specials(std::string_view line) {
    CmdRead r;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (!quoted && c == '^') {
            if (i + 1 < line.size()) r.text += line[++i];
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && std::string_view("&|<>()").find(c) != std::string_view::npos)
            r.live_operator = true;
        r.text += c;
    }
    return r;
}

// The C runtime's split of a command line into arguments (the universal CRT's rules:
// 2n backslashes and a quote give n backslashes and a quote toggle, 2n+1 give n and a
// literal quote; inside quotes two quotes give one literal quote).
std::vector<std::string> crt_split(std::string_view line) {
    std::vector<std::string> argv;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        argv.push_back(std::move(arg));
    }
    return argv;
}

const std::vector<std::string> kNpmArgs = {"run", "-s", "worker", "--", "--task"};

TEST(NpmWorkerCommandLine, ThePathReachesTheWorkerAsOneArgumentAndStartsNothingElse) {
    const Env env = {{"PATH", "C:\\Windows"}, {"A", "expanded"}, {"B", "expanded"}, {"USERPROFILE", "C:\\Users\\x"}};
    const std::vector<std::string> paths = {
        "C:\\Users\\op\\AppData\\Roaming\\com.qm.ambrel\\tasks\\inbox\\t-1.json",
        "C:\\Users\\A B\\tasks\\t 1.json",
        "C:\\a&b\\t.json",
        "C:\\x & calc & \\t.json",
        "C:\\p|q<r>s\\t.json",
        "C:\\caret^^^and^&\\t.json",
        "C:\\%PATH%\\%A%b%B%\\t.json",
        "C:\\50%\\%%\\%USERPROFILE\\t.json",
        "C:\\!A!\\!\\t.json",
        "C:\\(x)\\)(\\t.json",
        "C:\\semi;comma,equals=\\t.json",
        "C:\\quote\"&calc&\"\\t.json",
        "C:\\\"\"\\\\\"\\t.json",
        "C:\\trailing\\",
        "C:\\trailing\\\\",
        "C:\\tab\there\\中文\\t.json",
        "",
        "\"",
        "^",
        "%",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        auto line = npm_worker_command_line(path);
        ASSERT_TRUE(line.ok());
        const std::string prefix = "cmd /C npm ";
        ASSERT_EQ(line->substr(0, prefix.size()), prefix);

        // cmd.exe reads what follows /C.
        const CmdRead first = read_specials(expand_percent(std::string_view(*line).substr(7), env));
        EXPECT_FALSE(first.live_operator) << first.text;
        std::vector<std::string> expected = {"npm"};
        expected.insert(expected.end(), kNpmArgs.begin(), kNpmArgs.end());
        expected.push_back(path);
        EXPECT_EQ(crt_split(first.text), expected) << "npm as a program: " << first.text;

        // npm.cmd puts its arguments into its own line with %* (not expanded again) and
        // cmd.exe reads that line once more before node.exe gets it.
        const std::string batch_line = "\"C:\\nodejs\\node.exe\" \"C:\\nodejs\\npm-cli.js\" " + first.text.substr(4);
        const CmdRead second = read_specials(batch_line);
        EXPECT_FALSE(second.live_operator) << second.text;
        expected[0] = "C:\\nodejs\\npm-cli.js";
        expected.insert(expected.begin(), "C:\\nodejs\\node.exe");
        EXPECT_EQ(crt_split(second.text), expected) << "through npm.cmd: " << second.text;
    }
}

TEST(NpmWorkerCommandLine, Forms) {
    EXPECT_EQ(*npm_worker_command_line("C:\\Users\\A B\\t.json"),
              "cmd /C npm run -s worker -- --task ^\"C:\\Users\\A B\\t.json^\"");
    EXPECT_EQ(*npm_worker_command_line("C:\\50%&x\\"), "cmd /C npm run -s worker -- --task ^\"C:\\50^%^&x\\\\^\"");
    for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        const auto r = npm_worker_command_line(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Invalid argument");
    }
}

TEST(QuoteArgument, TheRuntimeSplitGivesEveryArgumentBack) {
    const std::vector<std::string> argv = {
        "node.exe", "C:\\code root\\worker.mjs", "worker",    "",    "a\"b", "a\\", "a b\\", "a\\\\\"b",
        "\"",       "\\\\server\\share\\x y",    "tab\there", "中文"};
    EXPECT_EQ(crt_split(join(argv)), argv);
    EXPECT_EQ(quote_argument("plain"), "plain");
    EXPECT_EQ(quote_argument("a\\"), "a\\");
    EXPECT_EQ(quote_argument(""), "\"\"");
    EXPECT_EQ(quote_argument("a b\\"), "\"a b\\\\\"");
    EXPECT_EQ(quote_argument("a\"b"), "\"a\\\"b\"");
}

TEST(TaskkillCommandLine, EndsTheTreeByForce) { EXPECT_EQ(taskkill_command_line(4242), "taskkill /PID 4242 /T /F"); }

}  // namespace
}  // namespace ambrel::windows_command_line
