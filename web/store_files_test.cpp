// Tests of the "/store/" route's files: the bound on their number and writes on a full disk.
#include "tests/support/file_size_limit.h"
#include "web/store_files.h"
#include "web/web_test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

// Calls StoreReply directly, without a server, on a temporary web root and compares whole replies,
// head included, with the two heads defined first. One test fills the store to its bound, the
// other writes under a FileSizeLimit so that large texts fail. The rows of a table share one
// folder and run in order, so a row relies on the files that earlier rows left. Standard output is
// captured around the failing writes.
const std::string Stored =
    "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nPragma: "
    "no-cache\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\nConnection: close\r\nContent-Type: "
    "text/plain\r\n\r\n";
const std::string Refused = "HTTP/1.0 507 Insufficient Storage\r\nAccess-Control-Allow-Origin: "
                            "*\r\nCache-Control: no-cache\r\nConnection: close\r\nContent-Type: "
                            "text/plain\r\n\r\n";

// Counts regular files directly in the folder. A temporary file left behind by a failed write
// would be counted too, so the totals also show that nothing was left over.
std::size_t CountFiles(const std::string& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        count += entry.is_regular_file();
    }
    return count;
}

} // namespace

TEST(StoreFiles, NumberOfFilesIsBounded) {
    TempDir root;
    std::filesystem::create_directory(root / "store");
    testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < MaxStoreFiles; ++i) {
        const std::string name = "/store/f" + std::to_string(i);
        // Each file gets its own text, so a later read of f4 that gives "x4" proves the right file
        // came back. A failure stops the test here, because the rows need a full store.
        ASSERT_EQ(StoreReply(root.path, name, "x" + std::to_string(i)),
                  Stored + "x" + std::to_string(i));
    }
    struct Row {
        const char* name;
        const char* path;
        const char* query;
        std::string reply;
    };
    // An empty query only reads. The second row shows that the refused write created no file.
    const Row rows[] = {
        {"one file more", "/store/extra", "x", Refused + "ERROR: The store holds too many files."},
        {"reading one that is not there", "/store/extra", "", Stored + " "},
        {"replacing one", "/store/f3", "new", Stored + "new"},
        {"reading one", "/store/f4", "", Stored + "x4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(StoreReply(root.path, row.path, row.query), row.reply);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountFiles(root / "store"), MaxStoreFiles);
}

TEST(StoreFiles, FailedWriteAnswersAnErrorAndKeepsTheOldFile) {
    TempDir root;
    std::filesystem::create_directory(root / "store");
    const std::string small = "kept";
    // 3000 bytes are over the limit of 1024 set further down, while "kept" and "short" fit.
    const std::string large(3000, 'q');
    ASSERT_EQ(StoreReply(root.path, "/store/old", small), Stored + small);
    struct Row {
        const char* name;
        const char* path;
        std::string query;
        std::string reply;
        std::size_t files; // in the store afterwards
    };
    const Row rows[] = {
        {"a new file too large", "/store/new", large, Refused + "ERROR: Could not store the file.",
         1},
        {"replacing with a text too large", "/store/old", large,
         Refused + "ERROR: Could not store the file.", 1},
        {"the old text is still there", "/store/old", "", Stored + small, 1},
        {"a text that fits", "/store/fits", "short", Stored + "short", 2},
    };
    testing::internal::CaptureStdout();
    {
        // The limit ends with this block, before the captured output is fetched and the folder is
        // removed.
        FileSizeLimit limit(1024);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(StoreReply(root.path, row.path, row.query), row.reply);
            EXPECT_EQ(CountFiles(root / "store"), row.files);
        }
    }
    const std::string console = testing::internal::GetCapturedStdout();
    // A failed write is reported on the console as well as in the reply.
    EXPECT_NE(console.find("ERROR: store "), std::string::npos) << console;
}
