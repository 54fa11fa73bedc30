/*
 * Keeps one process-wide level, built on the first query from a processor probe and an environment
 * override. Dispatch checks compare against it, and a later set replaces the level in use but
 * leaves the probed one as the ceiling.
 */
#include "common/vector_level.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace qmx {
namespace {

VectorLevel detect_machine() {
#if QMX_X86_VECTORS
  // Each level only where the one below it is there too.
  if (!__builtin_cpu_supports("ssse3")) return VectorLevel::sse2;
  if (!__builtin_cpu_supports("avx2")) return VectorLevel::ssse3;
  if (!__builtin_cpu_supports("avx512bw")) return VectorLevel::avx2;
  return VectorLevel::avx512;
#else
  return VectorLevel::portable;
#endif
}

// The one piece of state: the machine's level, found once, and the level
// in use.
struct LevelChoice {
  // Must stay declared before in_use, whose initializer reads it; members are initialized in
  // declaration order.
  VectorLevel machine = detect_machine();
  VectorLevel in_use = starting_vector_level(std::getenv("QMX_VECTOR_LEVEL"), machine);
};

LevelChoice& level_choice() {
  static LevelChoice choice;
  return choice;
}

}  // namespace

std::optional<VectorLevel> vector_level_named(std::string_view name) {
  constexpr std::array<std::pair<std::string_view, VectorLevel>, 5> kNames = {{
      {"portable", VectorLevel::portable},
      {"sse2", VectorLevel::sse2},
      {"ssse3", VectorLevel::ssse3},
      {"avx2", VectorLevel::avx2},
      {"avx512", VectorLevel::avx512},
  }};
  // The match is exact and case-sensitive, so "AVX2" or an empty string yields nullopt.
  for (const auto& [text, level] : kNames)
    if (text == name) return level;
  return std::nullopt;
}

VectorLevel starting_vector_level(const char* forced, VectorLevel machine) {
  if (forced == nullptr) return machine;
  const std::optional<VectorLevel> named = vector_level_named(forced);
  // std::min relies on the enumerators being declared in ascending order: "avx512" on an avx2
  // machine gives avx2, "sse2" there gives sse2.
  return named ? std::min(*named, machine) : machine;
}

bool can_use(VectorLevel level) { return level_choice().in_use >= level; }
VectorLevel machine_vector_level() { return level_choice().machine; }
VectorLevel vector_level() { return level_choice().in_use; }
void set_vector_level(VectorLevel level) { level_choice().in_use = std::min(level, level_choice().machine); }

}  // namespace qmx
