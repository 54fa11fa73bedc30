#include "common/vector_level.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace qmx {
namespace {

struct MachineVectors {
  VectorLevel level = VectorLevel::portable;
  bool shuffles = false;
};

MachineVectors detect_machine() {
#if QMX_X86_VECTORS
  MachineVectors machine{VectorLevel::sse2, __builtin_cpu_supports("ssse3") != 0};
  if (__builtin_cpu_supports("avx2")) machine.level = VectorLevel::avx2;
  if (__builtin_cpu_supports("avx512bw")) machine.level = VectorLevel::avx512;
  return machine;
#else
  return {};
#endif
}

// The one piece of state: the machine's vectors, found once, and the level
// in use.
struct LevelChoice {
  MachineVectors machine = detect_machine();
  VectorLevel in_use = starting_vector_level(std::getenv("QMX_VECTOR_LEVEL"), machine.level);
};

LevelChoice& level_choice() {
  static LevelChoice choice;
  return choice;
}

}  // namespace

std::optional<VectorLevel> vector_level_named(std::string_view name) {
  constexpr std::array<std::pair<std::string_view, VectorLevel>, 4> kNames = {{
      {"portable", VectorLevel::portable},
      {"sse2", VectorLevel::sse2},
      {"avx2", VectorLevel::avx2},
      {"avx512", VectorLevel::avx512},
  }};
  for (const auto& [text, level] : kNames)
    if (text == name) return level;
  return std::nullopt;
}

VectorLevel starting_vector_level(const char* forced, VectorLevel machine) {
  if (forced == nullptr) return machine;
  const std::optional<VectorLevel> named = vector_level_named(forced);
  return named ? std::min(*named, machine) : machine;
}

VectorLevel machine_vector_level() { return level_choice().machine.level; }
VectorLevel vector_level() { return level_choice().in_use; }
void set_vector_level(VectorLevel level) { level_choice().in_use = std::min(level, level_choice().machine.level); }
bool vector_shuffles() { return level_choice().in_use >= VectorLevel::sse2 && level_choice().machine.shuffles; }

}  // namespace qmx
