// The one vector dispatch. QMX_X86_VECTORS says whether the x86-64 vector
// code is built at all (not in the portable build, nor on other
// processors); vector_level() says which of it runs, as the machine allows
// and QMX_VECTOR_LEVEL=portable|sse2|avx2|avx512 in the environment asks
// (a level the machine lacks is lowered to its best; an unknown name is
// ignored), so that every level can be tested and timed without a rebuild.
// The SSE2 code that the coders inline (part of every x86-64) follows the
// build alone.
#pragma once

#include <optional>
#include <string_view>

#if !defined(QMX_PORTABLE) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QMX_X86_VECTORS 1
#else
#define QMX_X86_VECTORS 0
#endif

namespace qmx {

enum class VectorLevel { portable, sse2, avx2, avx512 };

// The best level this machine runs (portable without QMX_X86_VECTORS).
VectorLevel machine_vector_level();
// The level in use.
VectorLevel vector_level();
// Sets the level in use, lowered to the machine's (tests run every level).
void set_vector_level(VectorLevel level);
// Whether the 128-bit level in use has byte shuffles (SSSE3) as well.
bool vector_shuffles();

// The level named by `name` (QMX_VECTOR_LEVEL's values), if any.
std::optional<VectorLevel> vector_level_named(std::string_view name);
// The level that a process starts with: the named one if `forced` names
// one, lowered to `machine`, else `machine`.
VectorLevel starting_vector_level(const char* forced, VectorLevel machine);

}  // namespace qmx
