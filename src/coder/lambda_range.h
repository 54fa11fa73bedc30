// The lambdas of the rate-distortion coder, for everything that chooses
// one (the coder itself, -q, --size). Lambda is the price of one payload
// byte in squared-error units; the coder weighs both in sixteenths, so a
// byte costs round(16 x lambda) of them and only that price matters: the
// lambdas of one price code alike.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qmx {

// Price units per unit of lambda.
inline constexpr double kPriceSteps = 16;
// The least lambda, whose price is one unit: an error of one then
// outweighs any bytes, yet of codings of equal error the fewer bytes win.
// A smaller lambda, 0 included, is priced the same: the closest picture
// in the fewest bytes that give it.
inline constexpr double kLeastLambda = 1.0 / kPriceSteps;
// The largest lambda: a byte then outweighs any error a frame can have, so
// each pixel is coded for the fewest bytes within the cap; a larger lambda
// codes the same.
inline constexpr double kMaxLambda = 1e6;

// The price of a byte at `lambda`, in the coder's units; never below one.
inline std::int64_t byte_price_at(double lambda) {
  return std::max<std::int64_t>(1, std::llround(std::clamp(lambda, 0.0, kMaxLambda) * kPriceSteps));
}

// The one lambda of each price (exact: a multiple of 1/16).
constexpr double lambda_of_price(std::int64_t price) { return static_cast<double>(price) / kPriceSteps; }

}  // namespace qmx
