// The range of lambda, the price of one payload byte in squared-error
// units, for every search of the program (-q and --size) and for the
// rate-distortion coder.
#pragma once

namespace qmx {

// The coder costs a path as 16 x squared error + round(16 x lambda) x
// bytes. At the least lambda a byte is worth the least step of that cost:
// nearly every byte that lowers the error is spent, and among codings of
// equal error the fewer bytes still win.
inline constexpr double kLeastLambda = 1.0 / 16;
// The greatest lambda: a byte then outweighs the error of any one pixel,
// so a frame gets about its fewest bytes; the coder clamps larger values to
// it.
inline constexpr double kGreatestLambda = 1e6;

static_assert(kLeastLambda > 0 && kLeastLambda < kGreatestLambda);

}  // namespace qmx
