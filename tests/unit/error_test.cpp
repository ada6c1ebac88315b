#include "error.hpp"

#include <gtest/gtest.h>

namespace gravlin {
namespace {

TEST(ErrorReportTest, ListsCausesBelowTheMessage) {
  EXPECT_EQ((Error{"invalid socket address", {}}).report(), "Error: invalid socket address\n");
  EXPECT_EQ((Error{"top", {"inner"}}).report(), "Error: top\n\nCaused by:\n    inner\n");
  EXPECT_EQ((Error{"top", {"a", "b", "c"}}).report(),
            "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n");
}

TEST(ErrorReportTest, OsErrorsCarryTheirNumber) {
  EXPECT_EQ(Error::from_errno(2).message, "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_errno(98).message, "Address already in use (os error 98)");
}

}  // namespace
}  // namespace gravlin
