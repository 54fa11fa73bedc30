// The one vector dispatch. QMX_X86_VECTORS says whether the x86-64 vector
// code is built at all (not in the portable build, nor on other
// processors); which of it runs is the level in use, as the machine allows
// and QMX_VECTOR_LEVEL=portable|sse2|ssse3|avx2|avx512 in the environment
// asks (a level the machine lacks is lowered to its best; an unknown name
// is ignored), so that every level can be tested and timed without a
// rebuild.
//
// Every routine with vector twins has one plain twin, built everywhere,
// and chooses among them at one place, asking can_use for each level it
// has a twin of, best first:
//
//   #if QMX_X86_VECTORS
//     if (can_use(VectorLevel::avx2)) return thing_avx2(...);
//   #endif
//     return thing_plain(...);
//
// Routines inlined into a per-pixel loop ask once per frame and keep the
// answer in the frame's state.
#pragma once

#include <optional>
#include <string_view>

#if !defined(QMX_PORTABLE) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QMX_X86_VECTORS 1
#else
#define QMX_X86_VECTORS 0
#endif

namespace qmx {

// Each level includes the ones before it: ssse3 adds byte shuffles to
// sse2 (part of every x86-64), avx2 and avx512 widen the registers.
enum class VectorLevel { portable, sse2, ssse3, avx2, avx512 };

// Whether the code built for `level` may run: the level in use is at
// least `level`.
bool can_use(VectorLevel level);

// The best level this machine runs (portable without QMX_X86_VECTORS).
VectorLevel machine_vector_level();
// The level in use.
VectorLevel vector_level();
// Sets the level in use, lowered to the machine's (tests run every level).
void set_vector_level(VectorLevel level);

// The level named by `name` (QMX_VECTOR_LEVEL's values), if any.
std::optional<VectorLevel> vector_level_named(std::string_view name);
// The level that a process starts with: the named one if `forced` names
// one, lowered to `machine`, else `machine`.
VectorLevel starting_vector_level(const char* forced, VectorLevel machine);

}  // namespace qmx
