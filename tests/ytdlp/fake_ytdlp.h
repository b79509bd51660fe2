#pragma once
// Test helpers for the yt-dlp tests: an environment variable set for one test, and a fake yt-dlp
// (a shell script) that records how it was started and then runs a script of the test's choosing.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace ytdlp_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

using test_support::ScopedEnv;

// A shell script at folder/name that records its arguments, its PYTHONIOENCODING and the number
// of runs in folder, then runs body (shell code; "$@" holds the arguments).
class FakeYtdlp {
  public:
    FakeYtdlp(const fs::path& folder, const std::string& body, const std::string& name = "yt-dlp")
        : folder_(folder), path_(folder / name) {
        fs::create_directories(folder);
        std::string q = "'";
        q += folder.string();
        q += "'";
        write_file(path_, "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + q +
                              "/args\nprintf '%s' \"${PYTHONIOENCODING-unset}\" > " + q +
                              "/pythonioencoding\necho run >> " + q + "/runs\n" + body + "\n");
        fs::permissions(path_, fs::perms::owner_all);
    }

    const fs::path& path() const { return path_; }

    // The arguments of the last run.
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(folder_ / "args"));
        for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
        return out;
    }
    std::string python_io_encoding() const { return read_file(folder_ / "pythonioencoding"); }
    int runs() const {
        const std::string text = read_file(folder_ / "runs");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

  private:
    fs::path folder_;
    fs::path path_;
};

}  // namespace ytdlp_test
