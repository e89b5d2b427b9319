#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::testing {

// A fresh directory under the system's temporary folder, removed with its
// contents when the value goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(std::string_view name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

}  // namespace tavrin::testing
