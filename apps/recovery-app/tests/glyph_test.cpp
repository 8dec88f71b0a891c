// Every text the program can show must have its glyphs in the built font atlas: no boxes for Hangul
// or for the symbols. The texts are the string literals of the program's and the core's sources,
// read at test time, so texts added later are covered too.
#if !defined(_WIN32)
#include "fonts.hpp"
#include "window_setup.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <imgui.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel::app {
namespace {

// Pairs the text of one scanned literal with the path of its source file, relative to the tree
// root; the path only serves to name the text in failure messages.
struct Literal {
    std::string text;
    std::string where;
};

// The string literals of a C++ source, escapes dropped; comments and character literals skipped.
std::vector<std::string> string_literals(const std::string& source) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = source.size();
    while (i < n) {
        const char c = source[i];
        // A line comment is skipped up to its newline, which the last branch then steps over; with
        // no newline the scan ends at n.
        if (c == '/' && i + 1 < n && source[i + 1] == '/') {
            i = source.find('\n', i);
            i = i == std::string::npos ? n : i;
        } else if (c == '/' && i + 1 < n && source[i + 1] == '*') {
            i = source.find("*/", i + 2);
            i = i == std::string::npos ? n : i + 2;
        } else if (c == 'R' && i + 1 < n && source[i + 1] == '"') {
            // A raw string's delimiter is the text between R" and '(': for R"x(a)x" the delimiter
            // is "x", close is )x" and the kept text is "a". With no '(' anywhere, the scan stops.
            const std::size_t open = source.find('(', i + 2);
            if (open == std::string::npos) {
                break;
            }
            const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = source.find(close, open + 1);
            // A raw string that is never closed keeps everything after its '(' up to the end.
            const std::size_t stop = end == std::string::npos ? n : end;
            out.push_back(source.substr(open + 1, stop - open - 1));
            i = end == std::string::npos ? n : end + close.size();
        } else if (c == '"' || c == '\'') {
            std::string text;
            ++i;
            // The loop stops at the matching quote or at a newline. A backslash drops itself and
            // the byte after it, so the text "원본 \"선택\"\n" keeps "원본 선택".
            while (i < n && source[i] != c && source[i] != '\n') {
                if (source[i] == '\\') {
                    i += 2; // an escape stands for a control character or an ASCII sign
                    continue;
                }
                text.push_back(source[i++]);
            }
            // Steps past the closing quote, or past the newline that ended an unclosed literal.
            ++i;
            if (c == '"') {
                out.push_back(std::move(text));
            }
        } else {
            ++i;
        }
    }
    return out;
}

// Reads every .cpp and .hpp file, recursively, under the two source folders below
// KESTREL_SOURCE_DIR and returns each file's string literals in scan order.
std::vector<Literal> program_texts() {
    const std::filesystem::path root(KESTREL_SOURCE_DIR);
    std::vector<Literal> out;
    for (const char* folder : {"apps/recovery-app/src", "libs/recovery-core/src"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) {
                continue;
            }
            // Read in binary mode so the UTF-8 bytes reach the scanner unchanged.
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream source;
            source << in.rdbuf();
            for (std::string& text : string_literals(source.str())) {
                out.push_back({std::move(text), entry.path().lexically_relative(root).string()});
            }
        }
    }
    return out;
}

// UTF-8 to code points; an invalid sequence gives U+FFFD, as the program shows it.
std::vector<char32_t> code_points(const std::string& text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: below 0x80 is 1, 110xxxxx is 2, 1110xxxx is 3 and
        // 11110xxx is 4. A continuation byte or a byte from 0xF8 up gives 0; it becomes U+FFFD and
        // the scan advances one byte.
        const std::size_t length = lead < 0x80       ? 1
                                   : lead >> 5 == 6  ? 2
                                   : lead >> 4 == 14 ? 3
                                   : lead >> 3 == 30 ? 4
                                                     : 0;
        if (length == 0 || i + length > text.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask 0x7F >> length keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07. For "한"
        // (ED 95 9C): 0xD, then 0x355, then 0xD55C, which is U+D55C.
        char32_t point = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        out.push_back(point);
        i += length;
    }
    return out;
}

// Checks that the literal in the line comment, the escaped quotes, the character literal '"' and
// the block comment leave no text, and that the raw string keeps its inner quotes. 0xFF has no
// valid length, so it gives U+FFFD.
TEST(GlyphCoverage, LiteralScannerKeepsTextsAndSkipsTheRest) {
    const auto found = string_literals(
        "// \"in a comment\"\n"
        "x = \"원본 \\\"선택\\\"\\n\"; c = '\"'; /* \"hidden\" */ y = R\"(raw \"ok\")\" + \"·\";");
    EXPECT_EQ(found, (std::vector<std::string>{"원본 선택", "raw \"ok\"", "·"}));
    EXPECT_EQ(code_points("a한✓\xFF"), (std::vector<char32_t>{U'a', U'한', U'✓', 0xFFFD}));
}

TEST(GlyphCoverage, EveryProgramTextHasItsGlyphsInEveryFont) {
    // The test is skipped unless this font file exists.
    if (!std::ifstream("/usr/share/fonts/truetype/nanum/NanumGothic.ttf")) {
        GTEST_SKIP() << "fonts-nanum is not installed";
    }
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    const AppFonts fonts = setup_toolkit(io);
    // The atlas must be built before its size and the glyph lookups mean anything.
    ASSERT_TRUE(io.Fonts->Build());
    // Every GL 3 driver takes 8192 x 8192 textures; the atlas must fit one.
    EXPECT_LE(io.Fonts->TexWidth, 8192);
    EXPECT_LE(io.Fonts->TexHeight, 8192);
    std::cout << "font atlas " << io.Fonts->TexWidth << " x " << io.Fonts->TexHeight << "\n";

    // Each font of AppFonts gets a label for the failure message; the map orders them by that
    // label.
    const std::map<std::string, ImFont*> named = {
        {"body", fonts.body},       {"strong", fonts.strong},
        {"large", fonts.large},     {"large strong", fonts.large_strong},
        {"heading", fonts.heading}, {"small", fonts.small},
        {"mono", fonts.mono}};
    // Which texts need which code point, for the failure message.
    std::map<char32_t, std::string> needed;
    std::size_t texts = 0;
    for (const Literal& literal : program_texts()) {
        ++texts;
        for (const char32_t point : code_points(literal.text)) {
            // C0 controls, DEL and C1 controls need no glyph.
            if (point < 0x20 || point == 0x7F || (point >= 0x80 && point < 0xA0)) {
                continue; // control characters are never drawn
            }
            // emplace keeps the first text found for each code point, so each missing point names
            // one example.
            needed.emplace(point, literal.where + ": \"" + literal.text + "\"");
        }
    }
    // More than 100 literals and at least one code point in U+AC00..U+D7A3 show that the sources
    // were found and read as UTF-8.
    ASSERT_GT(texts, 100u);
    ASSERT_NE(needed.lower_bound(U'가'), needed.upper_bound(U'힣')) << "no Hangul in the sources";
    for (const auto& [name, font] : named) {
        ASSERT_NE(font, nullptr) << name;
        std::ostringstream missing;
        for (const auto& [point, example] : needed) {
            // Code points above U+FFFF are reported missing without a lookup, so the cast never
            // narrows them.
            if (point > 0xFFFF ||
                font->FindGlyphNoFallback(static_cast<ImWchar>(point)) == nullptr) {
                missing << "  U+" << std::hex << std::uppercase << static_cast<unsigned>(point)
                        << std::dec << " in " << example << "\n";
            }
        }
        // One failure per font lists all of its missing code points, and every font is still
        // checked.
        if (!missing.str().empty()) {
            ADD_FAILURE() << "glyphs missing from the " << name << " font:\n" << missing.str();
        }
    }
    ImGui::DestroyContext(context);
}

} // namespace
} // namespace kestrel::app
#endif
