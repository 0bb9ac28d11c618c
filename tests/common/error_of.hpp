#pragma once
// The error of a result that a test expects to have failed.
//
// Reading error() of a std::expected that holds a value is undefined behaviour, so a regression
// that makes such a call succeed would show as garbage or a crash instead of a failure. ErrorOf
// checks first: on a value it fails the test at the caller's line and ends the test there (by an
// exception, which GoogleTest reports). Call it on the test's own thread.

#include <gtest/gtest.h>

#include <expected>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavro::test {

namespace detail {
[[noreturn]] inline void NoError(const std::source_location& where) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "expected an error, but the result holds a value";
    throw std::logic_error(std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                           ": expected an error, but the result holds a value");
}
}  // namespace detail

template <class T, class E>
const E& ErrorOf(const std::expected<T, E>& result,
                 std::source_location where = std::source_location::current()) {
    if (result.has_value()) detail::NoError(where);
    return result.error();
}

// A temporary result gives its error by value, so the error outlives the full expression.
template <class T, class E>
E ErrorOf(std::expected<T, E>&& result,
          std::source_location where = std::source_location::current()) {
    if (result.has_value()) detail::NoError(where);
    return std::move(result).error();
}

}  // namespace tavro::test
