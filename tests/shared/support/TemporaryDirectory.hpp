// A fresh directory under /tmp for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

// Creation and removal are tied to the object's life, so a path taken from it is good only until
// the object goes; copying is deleted because two owners would each remove the same tree.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const char* prefix = "ostrel-test")
    {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        // Replaces the six X's in place, so pattern holds the real name only after this succeeds.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + pattern);
        root = pattern;
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory()
    {
        // With an error code given, a failed removal is not thrown out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    const std::string& path() const { return root; }
    std::string path(const std::string& relative) const { return root + "/" + relative; }

private:
    std::string root;
};
