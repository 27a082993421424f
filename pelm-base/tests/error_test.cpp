#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "pelm-base/src/error/os_error.hpp"

namespace error = pelm_base::error;

namespace {

TEST(OsError, TextAndKinds) {
  EXPECT_EQ(error::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(error::os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(error::os_error_text(EEXIST), "File exists (os error 17)");

  const auto nf = error::OsError::from_errno(ENOENT);
  EXPECT_EQ(nf.code(), ENOENT);
  EXPECT_TRUE(nf.is_not_found());
  EXPECT_EQ(nf.to_string(), "No such file or directory (os error 2)");

  errno = EEXIST;
  const auto last = error::OsError::last();
  EXPECT_TRUE(last.is_already_exists());

  const auto from_ec =
      error::OsError::from_error_code(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(from_ec.to_string(), "Permission denied (os error 13)");

  const auto custom = error::OsError::custom(0, "failed to write whole buffer");
  EXPECT_EQ(custom.to_string(), "failed to write whole buffer");
  EXPECT_EQ(custom.code(), 0);
  EXPECT_NE(error::os_error_text(99999).find("(os error 99999)"), std::string::npos);
}

}  // namespace
