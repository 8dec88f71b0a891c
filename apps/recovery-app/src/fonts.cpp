#include "fonts.hpp"

#include "kestrel/core/platform/file.hpp"

#include <cstdint>
#include <cstring>
#include <imgui.h>
#include <map>
#include <string>

namespace kestrel::app {

namespace {

#ifdef _WIN32
constexpr const char* korean_font = "C:\\Windows\\Fonts\\malgun.ttf";
constexpr const char* korean_bold_font = "C:\\Windows\\Fonts\\malgunbd.ttf";
constexpr const char* symbol_font = "C:\\Windows\\Fonts\\seguisym.ttf";
constexpr const char* mono_font = "C:\\Windows\\Fonts\\consola.ttf";
#else
constexpr const char* korean_font = "/usr/share/fonts/truetype/nanum/NanumGothic.ttf";
constexpr const char* korean_bold_font = "/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf";
constexpr const char* symbol_font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* mono_font = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
#endif

// Symbols the Korean fonts lack or draw poorly: punctuation, arrows, shapes, check marks and the
// replacement character that stands for undecodable name bytes.
constexpr ImWchar symbol_ranges[] = {
    0x00A0, 0x00FF, // Latin-1 signs: · ×
    0x2000, 0x206F, // general punctuation: ‘ ’ …
    0x2190, 0x21FF, // arrows: →
    0x2500, 0x25FF, // box drawing and geometric shapes: ● ▶ ○
    0x2600, 0x27BF, // miscellaneous symbols and dingbats: ✓ ✕
    0xFFFD, 0xFFFD, //
    0,
};

// The atlas reads a font file's bytes when it is built; each file is read once, and the first
// font that uses it hands it to the atlas, which frees it with the atlas's input data.
class FontFiles {
  public:
    explicit FontFiles(ImFontAtlas& atlas) : atlas_(atlas) {}

    ImFont* add(const char* path, float size, const ImWchar* ranges, bool merge) {
        auto found = files_.find(path);
        if (found == files_.end()) {
            found = files_.emplace(path, read(path)).first;
        }
        Loaded& file = found->second;
        if (file.data == nullptr) {
            return nullptr;
        }
        ImFontConfig config;
        config.FontDataOwnedByAtlas = !file.handed_over;
        file.handed_over = true;
        // What CJK faces want: no oversampling (it would double the atlas for no visible gain at
        // these sizes), glyphs on whole pixels.
        config.OversampleH = 1;
        config.OversampleV = 1;
        config.PixelSnapH = true;
        config.MergeMode = merge;
        return atlas_.AddFontFromMemoryTTF(file.data, file.size, size, &config, ranges);
    }

  private:
    struct Loaded {
        void* data = nullptr;
        int size = 0;
        bool handed_over = false;
    };

    static Loaded read(const char* path) {
        // One read: a byte-wise copy of megabytes is slow in unoptimised builds.
        const auto bytes = core::platform::read_whole_file(path, 64u * 1024u * 1024u);
        if (!bytes || bytes->empty()) {
            return {};
        }
        Loaded file;
        file.size = static_cast<int>(bytes->size());
        file.data = IM_ALLOC(bytes->size());
        std::memcpy(file.data, bytes->data(), bytes->size());
        return file;
    }

    ImFontAtlas& atlas_;
    std::map<std::string, Loaded> files_;
};

// Faces that draw only the program's own texts need only the syllables those texts use (the
// build collects them from the sources); faces that draw names, labels and paths, which can hold
// any syllable, keep all 11,172.
constexpr ImWchar program_text_ranges[] = {
    0x0020, 0x00FF, // Basic Latin and Latin-1
    0x3131, 0x3163, // compatibility jamo
#include "program_hangul.inc"
    0,
};

enum class Glyphs : std::uint8_t { AllHangul, ProgramTexts };

struct Face {
    ImFont* AppFonts::*slot;
    const char* file;
    float size;
    Glyphs glyphs;
};

// One line a face; the monospace face is put together below.
constexpr Face faces[] = {
    {&AppFonts::body, korean_font, body_font_size, Glyphs::AllHangul},
    {&AppFonts::strong, korean_bold_font, body_font_size, Glyphs::ProgramTexts},
    {&AppFonts::large, korean_font, large_font_size, Glyphs::ProgramTexts},
    {&AppFonts::large_strong, korean_bold_font, large_font_size, Glyphs::ProgramTexts},
    {&AppFonts::heading, korean_font, heading_font_size, Glyphs::AllHangul}, // the preview's name
    {&AppFonts::small, korean_font, small_font_size, Glyphs::ProgramTexts},  // the scans' warnings
};

} // namespace

AppFonts load_fonts(ImGuiIO& io) {
    ImFontAtlas& atlas = *io.Fonts;
    // Keep the texture narrow enough for every GL 3 driver and only as tall as the glyphs need.
    atlas.TexDesiredWidth = 4096;
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    const ImWchar* korean = atlas.GetGlyphRangesKorean();
    FontFiles files(atlas);
    ImFont* fallback = nullptr;

    const auto proportional = [&](const char* path, float size, const ImWchar* ranges) -> ImFont* {
        ImFont* font = files.add(path, size, ranges, false);
        if (font == nullptr) {
            font = files.add(korean_font, size, ranges, false);
        }
        if (font == nullptr) {
            if (fallback == nullptr) {
                fallback = atlas.AddFontDefault();
            }
            return fallback;
        }
        files.add(symbol_font, size, symbol_ranges, true);
        return font;
    };

    AppFonts fonts;
    for (const Face& face : faces) {
        fonts.*face.slot = proportional(
            face.file, face.size, face.glyphs == Glyphs::AllHangul ? korean : program_text_ranges);
    }

    // Monospace: Latin from the monospace font, Hangul and symbols merged behind it.
    fonts.mono = files.add(mono_font, mono_font_size, korean, false);
    if (fonts.mono != nullptr) {
        files.add(korean_font, mono_font_size, korean, true);
        files.add(symbol_font, mono_font_size, symbol_ranges, true);
    } else {
        fonts.mono = proportional(korean_font, mono_font_size, korean);
    }
    return fonts;
}

} // namespace kestrel::app
