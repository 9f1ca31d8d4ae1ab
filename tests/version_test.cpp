// The generated version header against the project's version, and both
// forms of including the headers from the build tree.
#include <vexaryco/vexaryco_version.h>

#include <gtest/gtest.h>

#include <string>

#include "vexaryco_version.h"
#include <vexaryco/rycotaskmanager.h>

namespace {

TEST(Version, MacrosMatchTheProjectVersion) {
  EXPECT_EQ(std::string(VEXARYCO_VERSION_STRING), PROJECT_VERSION_TEXT);
  const std::string parts = std::to_string(VEXARYCO_VERSION_MAJOR) + "." +
                            std::to_string(VEXARYCO_VERSION_MINOR) + "." +
                            std::to_string(VEXARYCO_VERSION_PATCH);
  EXPECT_EQ(parts, PROJECT_VERSION_TEXT);
  EXPECT_EQ(VEXARYCO_VERSION,
            VEXARYCO_VERSION_MAJOR * 10000 + VEXARYCO_VERSION_MINOR * 100 + VEXARYCO_VERSION_PATCH);
}

// Usable in the preprocessor, for code that must build against several
// releases.
#if VEXARYCO_VERSION < 10000
#error "the version number is below 1.0.0"
#endif

}  // namespace
