#pragma once
// Checked errors of the building blocks: the body runs in a child, which
// must abort with a message on standard error that names the misuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include "tests/support/child.h"

namespace testsupport {

inline void expectMisuse(const std::function<void()>& body, const std::string& message) {
    ChildResult result = runInChild(body);
    EXPECT_EQ(result.signal, SIGABRT) << message;
    EXPECT_THAT(result.err, testing::HasSubstr(message));
}

}  // namespace testsupport
