// The first session of the README runs as it is shown there; the README shows the two commands,
// and docs/emulator.md, the emulator's reference, names every option and fault form it has.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/system/volume_fixture.h"

namespace {

const std::string WILDCARD = "...";

// The session block of the README: the first fenced block after its heading.
std::vector<std::string> session_lines() {
    std::ifstream in(std::string(TAVREK_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    std::string readme = text.str();
    size_t heading = readme.find("## A first session");
    size_t open = readme.find("```\n", heading);
    size_t close = readme.find("```\n", open + 4);
    std::vector<std::string> lines;
    if (heading == std::string::npos || open == std::string::npos || close == std::string::npos) {
        return lines;
    }
    std::stringstream block(readme.substr(open + 4, close - open - 4));
    for (std::string line; std::getline(block, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool is_dump_line(const std::string& line) {
    static const std::regex dump(R"([0-9A-F]{8}  .*)");
    return std::regex_match(line, dump);
}

// Splits the terminal view of the session into what was typed and what the monitor printed:
// a typed command follows the last '>' of its line, the answer to fm follows its question.
void split_session(const std::vector<std::string>& lines, std::string* input,
                   std::vector<std::string>* printed) {
    static const std::regex command(R"((.*>)([a-z]{2}.*))");
    const std::string question = "(Y/n)=";
    std::string pending; // printed text of the current line
    for (const std::string& line : lines) {
        std::smatch m;
        if (line == WILDCARD) {
            printed->push_back(WILDCARD);
        } else if (!is_dump_line(line) && std::regex_match(line, m, command)) {
            pending += m[1].str();
            *input += m[2].str() + "\n";
        } else if (line.ends_with(question + "Y")) {
            pending += line.substr(0, line.size() - 1);
            *input += "Y\n";
        } else {
            printed->push_back(pending + line);
            pending.clear();
        }
    }
    if (!pending.empty()) {
        printed->push_back(pending);
    }
}

// A printed line with its date and time as a pattern: the listing shows when the file was made.
bool line_matches(const std::string& expected, const std::string& actual) {
    static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d)");
    std::smatch m;
    if (!std::regex_search(expected, m, stamp)) {
        return expected == actual;
    }
    return actual.size() == expected.size() &&
           actual.substr(0, size_t(m.position(0))) == m.prefix().str() &&
           std::regex_match(actual.substr(size_t(m.position(0)), 16), stamp) &&
           actual.substr(size_t(m.position(0)) + 16) == m.suffix().str();
}

class Readme : public VolumeTest {};

TEST_F(Readme, FirstSessionRunsAsShown) {
    std::vector<std::string> lines = session_lines();
    ASSERT_GT(lines.size(), 20u);
    std::string input;
    std::vector<std::string> expected;
    split_session(lines, &input, &expected);
    for (const char* command : {"di", "ds", "fm", "fi", "fo", "fw", "fl", "fx", "fd", "fs", "fu"}) {
        // The round the README promises: each of these is typed in it.
        EXPECT_NE(("\n" + input).find("\n" + std::string(command)), std::string::npos) << command;
    }
    Transcript t = run(input, {"--size", "128M"});
    ASSERT_EQ(t.status, 0);
    std::vector<std::string> actual;
    std::stringstream output(t.output);
    for (std::string line; std::getline(output, line);) {
        actual.push_back(line);
    }
    // The monitor's last line is the prompt and the newline it prints at the end of input.
    size_t a = 0;
    for (size_t e = 0; e < expected.size(); ++e) {
        if (expected[e] == WILDCARD) {
            ASSERT_LT(e + 1, expected.size());
            while (a < actual.size() && !line_matches(expected[e + 1], actual[a])) {
                ++a;
            }
            continue;
        }
        ASSERT_LT(a, actual.size()) << "missing: " << expected[e];
        EXPECT_TRUE(line_matches(expected[e], actual[a]))
            << "README: " << expected[e] << "\nmonitor: " << actual[a];
        ++a;
    }
    EXPECT_EQ(a, actual.size()) << t.output;
}

std::string file_text(const std::string& relative) {
    std::ifstream in(std::string(TAVREK_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ReadmeText, ShowsTheTwoCommands) {
    const std::string readme = file_text("README.md");
    const size_t heading = readme.find("\n## Two commands\n");
    ASSERT_NE(heading, std::string::npos);
    const size_t open = readme.find("```\n", heading);
    const size_t close = readme.find("```\n", open + 4);
    ASSERT_NE(close, std::string::npos);
    std::stringstream block(readme.substr(open + 4, close - open - 4));
    std::vector<std::string> commands;
    for (std::string line; std::getline(block, line);) {
        commands.push_back(line.substr(0, line.find("  ")));
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"make run", "make test"}));
    // The rest is behind pointers: the references live in docs/.
    for (const char* page : {"docs/commands.md", "docs/emulator.md", "docs/testing.md"}) {
        EXPECT_NE(readme.find(std::string("(") + page + ")"), std::string::npos) << page;
        EXPECT_FALSE(file_text(page).empty()) << page;
    }
    EXPECT_NE(readme.find("make run-win32"), std::string::npos);
}

// Every option of `tavrek-sim --help`, and every form its --fault takes, is in the reference.
TEST(ReadmeText, EmulatorReferenceNamesEveryOptionAndFault) {
#ifndef TAVREK_SIM_BIN
    GTEST_SKIP() << "tavrek-sim is not built";
#else
    const Transcript help = run_transcript(TAVREK_SIM_BIN, {"--help"}, "");
    ASSERT_EQ(help.status, 0);
    const std::string page = file_text("docs/emulator.md");
    static const std::regex option(R"((^|[ ,|])(--[a-z][a-z-]*))");
    // A fault form starts a line of the --fault block, its text two or more blanks after it.
    static const std::regex fault(R"(^ {22}([a-z][a-z-]*(:[A-Z]+)*) {2,}\S)");
    int options = 0;
    int faults = 0;
    bool in_faults = false;
    std::stringstream lines(help.output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        for (auto at = std::sregex_iterator(line.begin(), line.end(), option);
             at != std::sregex_iterator(); ++at) {
            ++options;
            EXPECT_NE(page.find("`" + (*at)[2].str()), std::string::npos) << (*at)[2].str();
        }
        if (line.find("--fault") != std::string::npos) {
            in_faults = true;
        } else if (line.empty()) {
            in_faults = false;
        }
        if (in_faults && std::regex_search(line, m, fault)) {
            ++faults;
            EXPECT_NE(page.find("`" + m[1].str() + "`"), std::string::npos) << m[1].str();
        }
    }
    EXPECT_GT(options, 15);
    EXPECT_GT(faults, 8);
#endif
}

} // namespace
