// Bytes in as a session file: the reader and the opening checks must answer with a result or a
// text, nothing else, and a document they accept must survive being written and read again.
// Seeds name the image this target writes at start, so the image checks are reached too.
#include "session.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrel::app;

namespace {

const fs::path& work_dir() {
    static const fs::path dir = [] {
        fs::path d = "/tmp/kestrel-session-fuzz";
        fs::create_directories(d);
        // 200,000 bytes: five samples, the last one ending at the file's end.
        std::string image(200'000, '\0');
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<char>((i * 131) ^ (i >> 9));
        }
        std::ofstream(d / "image.img", std::ios::binary | std::ios::trunc) << image;
        return d;
    }();
    return dir;
}

void check_round_trip(const ScanSessionDocument& d) {
    const auto text = write_session_json(d);
    if (!text) {
        return; // an image path that is not Unicode
    }
    const auto again = parse_session_document(*text);
    if (!again || again->schema != d.schema || again->scans != d.scans ||
        again->filter_text != d.filter_text || again->image_path != d.image_path ||
        again->candidate_count != d.candidate_count ||
        json_value_fingerprint(again->scans).value() != json_value_fingerprint(d.scans).value()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto document = parse_session_document(bytes)) {
        check_round_trip(*document);
        (void)count_session_candidates(document->scans);
    }
    const fs::path session = work_dir() / ("session-" + std::to_string(::getpid()) + ".json");
    std::ofstream(session, std::ios::binary | std::ios::trunc) << bytes;
    (void)load_scan_session(session);
    return 0;
}
