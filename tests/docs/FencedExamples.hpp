// The fenced examples of the guides: every block opened by a line "```json <kind>" (the kind may be
// absent), with where it stands, so that tests can read each guide's examples as the guide shows
// them.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace FencedExamples {

struct Example {
    std::string file; // relative to the source tree
    int line = 0;
    std::string kind; // empty: any JSON text
    std::string text;
};

inline std::filesystem::path sourcePath(const std::string& relative)
{
    return std::filesystem::path(OSTREL_SOURCE_DIR) / relative;
}

inline void collect(const std::filesystem::path& path, std::vector<Example>& out)
{
    std::ifstream in(path);
    std::string line;
    int number = 0;
    Example* open = nullptr;
    while (std::getline(in, line)) {
        ++number;
        if (open == nullptr && line.rfind("```json", 0) == 0) {
            out.push_back({std::filesystem::relative(path, OSTREL_SOURCE_DIR).string(), number, "", ""});
            open = &out.back();
            std::istringstream words(line.substr(7));
            words >> open->kind;
        } else if (open != nullptr && line.rfind("```", 0) == 0) {
            open = nullptr;
        } else if (open != nullptr) {
            open->text += line + "\n";
        }
    }
}

// Every example of the guides under docs/ and of the README.
inline std::vector<Example> allGuides()
{
    std::vector<Example> out;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sourcePath("docs")))
        if (entry.is_regular_file() && entry.path().extension() == ".md")
            files.push_back(entry.path());
    files.push_back(sourcePath("README.md"));
    for (const auto& path : files)
        collect(path, out);
    return out;
}

// The examples of one kind in one guide (a path relative to the source tree), in order.
inline std::vector<Example> ofKind(const std::string& guide, const std::string& kind)
{
    std::vector<Example> all;
    collect(sourcePath(guide), all);
    std::vector<Example> out;
    for (Example& example : all)
        if (example.kind == kind)
            out.push_back(std::move(example));
    return out;
}

} // namespace FencedExamples
