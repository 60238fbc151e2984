// The "/store/" route: bounded, all-or-nothing writes of small files, and reading them back.
#include "web/store_files.h"

#include "web/client_table.h"
#include "web/request_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr std::string_view StoredHeader =
    "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nPragma: "
    "no-cache\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\nConnection: close\r\nContent-Type: "
    "text/plain\r\n\r\n";
// RFC 4918 section 11.5: the server cannot store what the request carries.
static constexpr std::string_view RefusedHeader =
    "HTTP/1.0 507 Insufficient Storage\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: "
    "no-cache\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\n";
static constexpr std::string_view TooManyFiles = "ERROR: The store holds too many files.";
static constexpr std::string_view WriteFailed = "ERROR: Could not store the file.";
static constexpr mode_t StoreFileMode = 0644;

// The errno text, from the thread-safe strerror_r (the server thread runs this).
static std::string ErrorText(int error) {
    char text[256];
    return strerror_r(error, text, sizeof text);
}

static bool IsStorageError(int error) {
    return error == ENOSPC || error == EFBIG || error == EDQUOT;
}

// Plain files in the folder of fileName, counted up to the limit.
static std::size_t CountFolderFiles(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : fileName.substr(0, slash + 1);
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) {
        return 0;
    }
    std::size_t files = 0;
    // readdir on a stream no other thread uses is safe; readdir_r is deprecated.
    while (const dirent* entry = readdir(directory)) { // NOLINT(concurrency-mt-unsafe)
        if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) {
            files +=
                std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..";
        }
    }
    closedir(directory);
    return files;
}

static bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

enum class WriteOutcome { Written, NotOpened, TooManyFiles, Failed };

// Replaces fileName with text through a temporary file beside it. NotOpened keeps the route's
// old answer (the file is read back, or " "); Failed is the storage failing under the write.
static WriteOutcome ReplaceStoreFile(const std::string& fileName, std::string_view text) {
    struct stat existing {};
    if (stat(fileName.c_str(), &existing) != 0 && CountFolderFiles(fileName) >= MaxStoreFiles) {
        std::printf("\nERROR: store %s: the folder holds %zu files already\n", fileName.c_str(),
                    MaxStoreFiles);
        return WriteOutcome::TooManyFiles;
    }
    std::string temporary = fileName + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        const int error = errno;
        std::printf("\nCan't open file %s for writing.\n", fileName.c_str());
        return IsStorageError(error) ? WriteOutcome::Failed : WriteOutcome::NotOpened;
    }
    fchmod(fd, StoreFileMode);
    bool written = WriteAll(fd, text);
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        std::printf("\nERROR: store %s: write: %s\n", fileName.c_str(), ErrorText(error).c_str());
        unlink(temporary.c_str());
        return WriteOutcome::Failed;
    }
    if (rename(temporary.c_str(), fileName.c_str()) != 0) {
        // A folder of that name, for one: nothing is replaced.
        std::printf("\nCan't open file %s for writing.\n", fileName.c_str());
        unlink(temporary.c_str());
        return WriteOutcome::NotOpened;
    }
    return WriteOutcome::Written;
}

// Reads a plain file back; a folder ("/store/." names the store folder itself) opens on Linux
// but reads nothing, which would answer with an empty body instead of " ".
static std::string ReadStoreFile(const std::string& fileName) {
    std::FILE* file = std::fopen(fileName.c_str(), "rb");
    struct stat info {};
    if (file != nullptr && (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode))) {
        std::fclose(file);
        file = nullptr;
    }
    if (file == nullptr) {
        std::printf("\nCan't open file %s for reading.\n", fileName.c_str());
        return " ";
    }
    std::string content(MaxRequestHeadBytes, '\0');
    content.resize(std::fread(content.data(), 1, content.size(), file));
    std::fclose(file);
    return content.substr(0, content.find('\0'));
}

std::string StoreReply(const std::string& webRoot, std::string_view path, std::string_view query) {
    std::string reply(StoredHeader);
    if (IsRefusedStorePath(path)) {
        return reply + " ";
    }
    const std::string fileName = webRoot + std::string(path);
    if (!query.empty()) {
        const WriteOutcome outcome = ReplaceStoreFile(fileName, query);
        if (outcome == WriteOutcome::TooManyFiles || outcome == WriteOutcome::Failed) {
            return std::string(RefusedHeader) +
                   std::string(outcome == WriteOutcome::TooManyFiles ? TooManyFiles : WriteFailed);
        }
    }
    return reply + ReadStoreFile(fileName);
}
