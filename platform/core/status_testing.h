// ExpectStatus: the check of a validation case's outcome in table-driven tests. An empty
// `want` expects success; a `want` that ends in a blank is the start of the error's text (the
// rest is the input's own error, worded by a library); any other `want` is the whole text.
//
//   for (const auto& c : cases) {
//     SCOPED_TRACE(c.name);
//     ExpectStatus(c.config.Validate(), c.want);   // "invalid bind address: " or ""
//   }
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/core/result.h"

namespace platform::core::testing {

inline void ExpectStatus(const Status& st, const std::string& want) {
  if (want.empty()) {
    EXPECT_TRUE(st) << st.error().What();
    return;
  }
  ASSERT_FALSE(st);
  if (want.back() == ' ') {
    EXPECT_EQ(st.error().What().substr(0, want.size()), want) << st.error().What();
  } else {
    EXPECT_EQ(st.error().What(), want);
  }
}

}  // namespace platform::core::testing
