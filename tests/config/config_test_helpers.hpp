// Shared pieces of the configuration tests: running a statement in a child process and checking
// what a fatal exit prints, and comparing values by kind as well as by content.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/value.hpp"
#include "support/process.hpp"

namespace veltrosan::testing {

// Text that failexit prints for `code` and `detail`.
std::string fatal_lines(int code, const std::string& detail);

// Kind and quoted form, so that 1, 1.0 and True are told apart ("int:1", "float:1.0").
std::string typed(const Value& v);

}  // namespace veltrosan::testing

// Runs `statement` in a child process whose standard output is joined to its standard error, and
// expects it to end with `code` having printed exactly `printed` there.
#define EXPECT_FATAL(statement, code, printed)                                              \
    EXPECT_EXIT(                                                                            \
        {                                                                                   \
            std::fflush(stdout);                                                            \
            ::dup2(STDERR_FILENO, STDOUT_FILENO);                                           \
            statement;                                                                      \
        },                                                                                  \
        ::testing::ExitedWithCode(code), ::testing::Eq(std::string(printed)))
