// The one vector dispatch: the names QMX_VECTOR_LEVEL takes, the clamp to
// what the machine has, and that the variable reaches the process.
#include "common/vector_level.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace {

using qmx::VectorLevel;

TEST(VectorLevel, ForcedLevelIsNamedAndLoweredToTheMachines) {
  struct Case {
    const char* forced;
    VectorLevel machine;
    VectorLevel expected;
  };
  const Case cases[] = {
      {nullptr, VectorLevel::avx2, VectorLevel::avx2},
      {"portable", VectorLevel::avx512, VectorLevel::portable},
      {"sse2", VectorLevel::avx2, VectorLevel::sse2},
      {"avx2", VectorLevel::avx512, VectorLevel::avx2},
      {"avx512", VectorLevel::avx512, VectorLevel::avx512},
      {"avx512", VectorLevel::sse2, VectorLevel::sse2},     // above the machine: its best
      {"avx2", VectorLevel::portable, VectorLevel::portable},
      {"AVX2", VectorLevel::avx2, VectorLevel::avx2},       // unknown names change nothing
      {"", VectorLevel::sse2, VectorLevel::sse2},
      {"sse", VectorLevel::avx2, VectorLevel::avx2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qmx::starting_vector_level(c.forced, c.machine), c.expected) << (c.forced ? c.forced : "(unset)");
}

TEST(VectorLevel, SetLevelIsLoweredToTheMachines) {
  const VectorLevel before = qmx::vector_level();
  qmx::set_vector_level(VectorLevel::avx512);
  EXPECT_EQ(qmx::vector_level(), qmx::machine_vector_level());
  qmx::set_vector_level(VectorLevel::portable);
  EXPECT_EQ(qmx::vector_level(), VectorLevel::portable);
  EXPECT_FALSE(qmx::vector_shuffles());
  qmx::set_vector_level(before);
}

// Run by ctest once more with QMX_VECTOR_LEVEL=portable (see
// tests/CMakeLists.txt).
TEST(VectorLevel, EnvironmentSetsTheStartingLevel) {
  const char* forced = std::getenv("QMX_VECTOR_LEVEL");
  EXPECT_EQ(qmx::vector_level(), qmx::starting_vector_level(forced, qmx::machine_vector_level()));
  if (forced != nullptr && std::string_view(forced) == "portable") {
    EXPECT_EQ(qmx::vector_level(), VectorLevel::portable);
  }
}

}  // namespace
