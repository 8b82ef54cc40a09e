// Test entry: death tests re-run the test binary instead of forking a process
// whose software device may already have worker threads. Every scratch folder
// of the run lives in one folder under the system's temporary folder, removed
// at the end, so that a run leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A death test's child finds the folder of the run that started it.
    if (std::getenv(kScratchRootVariable) != nullptr) return RUN_ALL_TESTS();
    std::string pattern = (fs::temp_directory_path() / "swarmnet-test-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::cerr << "cannot create a scratch folder in " << fs::temp_directory_path() << "\n";
        return 1;
    }
    // Searchable by every user: some tests run the program as an unprivileged one.
    chmod(pattern.c_str(), 0711);
    setenv(kScratchRootVariable, pattern.c_str(), 1);
    const int result = RUN_ALL_TESTS();
    remove_scratch(pattern);
    return result;
}
