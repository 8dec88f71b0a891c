// Runs the CLI in-process, as the entry point would, and keeps what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "driver.hpp"

namespace kestrel::cli {

struct Ran {
    int code;
    std::string out;
    std::string err;
};

inline Ran run_with(std::vector<std::string> args) {
    args.insert(args.begin(), "kestrel-recovery-cli");
    std::ostringstream out, err;
    const int code = run_entry(args, {out, err});
    return {code, out.str(), err.str()};
}

} // namespace kestrel::cli
