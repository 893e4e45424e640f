#include "Rates.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>

// Quantiles as numbers, never as exceptions: a bound that cannot be told is NaN or infinity, and
// the table says it so.
using Quiet = boost::math::policies::policy<boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::promote_double<false>>;

// A 95 % interval: 2.5 % on each side.
constexpr double kTail = 0.025;
constexpr double kNormalQuantile = 1.959963984540054; // of 0.975
// Counts beyond which the normal limits are as good as the exact quantiles, and far cheaper.
constexpr double kExactMost = 1e6;

// The p quantile of the gamma distribution of shape a (scale 1).
static double GammaQuantile(double a, double p)
{
    if (a > kExactMost) {
        const double z = p < 0.5 ? -kNormalQuantile : kNormalQuantile;
        const double w = 1 - 1 / (9 * a) + z / (3 * std::sqrt(a));
        return a * w * w * w;
    }
    return boost::math::gamma_p_inv(a, p, Quiet());
}

Interval PoissonInterval(double k)
{
    return {k <= 0 ? 0 : GammaQuantile(k, kTail), GammaQuantile(k + 1, 1 - kTail)};
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): each count beside its hours, as the rates read
Interval RateRatioInterval(double k1, double t1, double k0, double t0)
{
    const double n = k1 + k0;
    const double scale = t0 / t1; // r = p / (1 - p) * t0 / t1
    const double infinity = std::numeric_limits<double>::infinity();
    if (k1 > 0 && k0 > 0 && n > kExactMost) {
        const double ratio = k1 / t1 / (k0 / t0), spread = kNormalQuantile * std::sqrt(1 / k1 + 1 / k0);
        return {ratio * std::exp(-spread), ratio * std::exp(spread)};
    }
    // Where all failures are on one side, the binomial's bound there has a closed form.
    const double low = k1 <= 0 ? 0 : k0 <= 0 ? std::pow(kTail, 1 / n) : boost::math::ibeta_inv(k1, k0 + 1, kTail, Quiet());
    const double high = k0 <= 0 ? 1
        : k1 <= 0               ? 1 - std::pow(kTail, 1 / n)
                                : boost::math::ibeta_inv(k1 + 1, k0, 1 - kTail, Quiet());
    return {low / (1 - low) * scale, high >= 1 ? infinity : high / (1 - high) * scale};
}

Interval ShareInterval(long long x, long long n)
{
    const double k = static_cast<double>(x), all = static_cast<double>(n);
    return {x <= 0 ? 0 : boost::math::ibeta_inv(k, all - k + 1, kTail, Quiet()),
        x >= n ? 1 : boost::math::ibeta_inv(k + 1, all - k, 1 - kTail, Quiet())};
}

double Dispersion(double pearson, long long freedom)
{
    return freedom <= 0 || !std::isfinite(pearson) ? 1 : std::max(1.0, pearson / static_cast<double>(freedom));
}
