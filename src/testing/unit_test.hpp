// unit_test.hpp — a minimal test runner for the C++ cores: TEST_CASE registers a
// function, CHECK and friends record a failure with its place and carry on.
#pragma once

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace engine::testing {

struct TestCase {
    const char* name;
    void (*run)();
};

// The registry is defined in unit_test_main.cpp as a function-local static, so Registrar objects
// in any file can append to it during static initialization, before main.
std::vector<TestCase>& registry();
void record_failure(const char* file, int line, const std::string& message);

struct Registrar {
    // Each TEST_CASE makes one static Registrar, so a test is registered when its file's statics
    // are initialized.
    Registrar(const char* name, void (*run)()) { registry().push_back({name, run}); }
};

template <class A, class B>
void check_equal(const A& a, const B& b, const char* expression, const char* file, int line) {
    // A and B must be comparable with == and printable with << to an ostream.
    if (a == b) return;
    std::ostringstream message;
    message << expression << ": " << a << " != " << b;
    record_failure(file, line, message.str());
}

inline void check_near(double a, double b, double tolerance, const char* expression, const char* file, int line) {
    // Equal infinities pass on their own, because inf - inf is NaN and fails the tolerance test.
    if (std::fabs(a - b) <= tolerance || (std::isinf(a) && a == b)) return;
    std::ostringstream message;
    message.precision(17);
    message << expression << ": " << a << " vs " << b << " (tolerance " << tolerance << ")";
    record_failure(file, line, message.str());
}

}  // namespace engine::testing

// The trailing declaration takes the body written after the macro, so TEST_CASE(x) { ... } defines
// the function it has just registered.
#define TEST_CASE(name)                                                              \
    static void name();                                                              \
    static const ::engine::testing::Registrar name##_registrar(#name, &name);        \
    static void name()

#define CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::engine::testing::record_failure(__FILE__, __LINE__, #condition))
#define CHECK_EQ(a, b) ::engine::testing::check_equal((a), (b), #a " == " #b, __FILE__, __LINE__)
#define CHECK_NEAR(a, b, tolerance) \
    ::engine::testing::check_near((a), (b), (tolerance), #a " ~ " #b, __FILE__, __LINE__)
