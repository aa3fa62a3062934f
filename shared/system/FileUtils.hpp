// Files and directories: reading files, creating directories with their parents, turning a
// configured directory setting into a usable directory, listing and removing directory contents
// and taking path names apart.
//
// Both '/' and '\' separate path components in paths given to the directory functions; paths
// these functions build join components with '/'. None of them keeps state, and none guards
// against other threads or processes changing the same directory at the same time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace Utils {

// fopen with the C library's mode text ("rb", "wb", ...); the descriptor is close-on-exec.
// Null on any failure.
FILE* openFile(const std::string& fileName, const char* mode);
// Closes the file; null is ignored.
void closeFile(FILE* file);
// Largest file readFile reads; a larger one gives the empty text.
constexpr uint64_t maxReadFileSize = 64ull * 1024 * 1024;
// The whole file read in binary mode, ending at its first NUL byte. The empty text when the path
// is not a regular file (a FIFO or device is never waited on), the file cannot be opened, is larger
// than maxReadFileSize, or fewer bytes than its size could be read.
std::string readFile(const std::string& fileName);
// Removes a file; 0 on success.
int deleteFile(const std::string& path);
// Removes an empty directory; 0 on success.
int removeDirectory(const std::string& path);

// Creates the directory and every missing parent with the given mode. True when the directory
// was created or already existed.
bool makeDirectories(const std::string& path, int mode);

// Turns a configured directory setting into an existing directory, in place:
// - "$NAME" becomes the value of the environment variable NAME followed by suffix (when NAME is
//   not set the text is used as a relative path, '$' included);
// - the directory is created; when it cannot be found afterwards, or is not a directory, that is
//   logged and the text is left empty: nothing is made anywhere else;
// - an empty text (given empty) becomes the temporary directory followed by suffix, created.
// A plain setting gets no suffix. Backslashes in the text are turned into '/'.
void resolveDirectory(std::string& directory, const char* suffix);

// The temporary directory without trailing separators: the first of TMP, TEMP, TMPDIR and
// USERPROFILE that is set and not empty, else "/tmp".
std::string getTempDirectory();
// The per-machine application-data directory ("/var/lib"), followed by "/" and subPath when
// subPath is given.
std::string getProgramDataDirectory(const char* subPath);

// The listings below never follow a symbolic link: a link in the directory is neither a file nor
// a directory to them (the directory itself may be reached through one).
// Names (not paths) of the regular files in the directory, in the order the system lists them.
// With extensions (a null-terminated list of texts), only files whose extension - the text after
// the last '.', or the empty text when there is none - equals one of them exactly.
std::vector<std::string> listFiles(const std::string& directory, const char* const* extensions);
// As above, asking stopping every stopCheckEntries entries read, whatever they are (a folder of
// millions takes seconds to list): once it answers true the listing ends with what it found.
std::vector<std::string> listFiles(const std::string& directory, const char* const* extensions,
                                   const std::function<bool()>& stopping, size_t stopCheckEntries);
// Names of the entries that are directories, "." and ".." included.
std::vector<std::string> listSubdirectories(const std::string& directory);
// True when no entry of the directory is a regular file, and when it cannot be opened.
bool directoryHasNoFiles(const std::string& directory);
// Removes the directory with everything in it. Returns the number of files it tried to delete
// plus the number of directories in the tree, the directory itself included. A symbolic link in
// the tree (or the directory itself being one) is removed as a link: its target is never touched.
int removeDirectoryTree(const std::string& directory);

// The text after the last '/' or '\' (a separator in the first position does not count); the
// whole path when there is none.
std::string fileNameOf(const std::string& path);
// fileNameOf(path) cut before its last '.'; a name without '.', or whose only '.' is its first
// character, is returned whole.
std::string fileNameWithoutExtension(const std::string& path);
// The name of the directory holding the last component: the second non-empty part from the end
// when the path is cut at every separator; the empty text when there are fewer than two parts.
std::string parentDirectoryName(const std::string& path);

} // namespace Utils
