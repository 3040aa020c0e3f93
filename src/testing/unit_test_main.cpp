// Runs every registered test case, or those whose name contains an argument.
#include <cstring>
#include <exception>

#include "unit_test.hpp"

namespace engine::testing {
namespace {

// The failure count spans all selected tests and decides the exit code.
int failures = 0;
const char* current = "";

}  // namespace

std::vector<TestCase>& registry() {
    static std::vector<TestCase> cases;
    return cases;
}

void record_failure(const char* file, int line, const std::string& message) {
    ++failures;
    std::fprintf(stderr, "%s:%d: [%s] %s\n", file, line, current, message.c_str());
}

}  // namespace engine::testing

int main(int argc, char** argv) {
    using namespace engine::testing;
    int run = 0;
    for (const TestCase& test : registry()) {
        bool selected = argc < 2;
        // A test runs if its name contains any one of the arguments as a substring.
        for (int a = 1; a < argc; ++a) selected |= std::strstr(test.name, argv[a]) != nullptr;
        if (!selected) continue;
        // Set before running so each failure message names its test.
        current = test.name;
        ++run;
        try {
            test.run();
        } catch (const std::exception& error) {
            // An exception ends only that test, as one recorded failure, and the loop goes on to
            // the next.
            record_failure(__FILE__, __LINE__, std::string("exception: ") + error.what());
        }
    }
    std::fprintf(stderr, "%d test cases, %d failed checks\n", run, failures);
    // The exit status is nonzero if any check failed in any test.
    return failures == 0 ? 0 : 1;
}
