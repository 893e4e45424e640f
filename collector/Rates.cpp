#include "Rates.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

// A 95 % interval: 2.5 % on each side.
constexpr double kTail = 0.025;
constexpr double kNormalQuantile = 1.959963984540054; // of 0.975
// Counts up to which the series and continued fractions below converge in a few thousand steps.
constexpr double kExactMost = 1e6;
constexpr int kSteps = 100000;
constexpr double kEpsilon = 1e-15;
constexpr double kTiny = 1e-300;

// std::lgamma writes the sign to a global; this one to a variable of its own.
static double LogGamma(double x)
{
    int sign = 0;
    return lgamma_r(x, &sign);
}

// The regularized lower incomplete gamma function P(a, x): its series below a + 1, Legendre's
// continued fraction (by Lentz's method) above.
static double GammaP(double a, double x)
{
    if (x <= 0)
        return 0;
    const double front = std::exp(-x + a * std::log(x) - LogGamma(a));
    if (x < a + 1) {
        double term = 1 / a, sum = term;
        for (int n = 1; n < kSteps && std::fabs(term) > std::fabs(sum) * kEpsilon; ++n) {
            term *= x / (a + n);
            sum += term;
        }
        return std::min(1.0, sum * front);
    }
    double b = x + 1 - a, c = 1 / kTiny, d = 1 / b, h = d;
    for (int n = 1; n < kSteps; ++n) {
        const double an = -n * (n - a);
        b += 2;
        d = an * d + b;
        d = std::fabs(d) < kTiny ? kTiny : d;
        c = b + an / c;
        c = std::fabs(c) < kTiny ? kTiny : c;
        d = 1 / d;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1) < kEpsilon)
            break;
    }
    return std::max(0.0, 1 - front * h);
}

// The x at which increasing(x) reaches p, between low and high, by bisection to the last digits.
template <typename F> static double Solve(F increasing, double p, double low, double high)
{
    for (int i = 0; i < 400 && high - low > std::fabs(high) * 1e-14; ++i) {
        const double middle = low + (high - low) / 2;
        (increasing(middle) < p ? low : high) = middle;
    }
    return low + (high - low) / 2;
}

// The p quantile of the gamma distribution of shape a (scale 1).
static double GammaQuantile(double p, double a)
{
    if (a > kExactMost) {
        const double z = p < 0.5 ? -kNormalQuantile : kNormalQuantile;
        const double w = 1 - 1 / (9 * a) + z / (3 * std::sqrt(a));
        return a * w * w * w;
    }
    double high = a + 10 * std::sqrt(a) + 10;
    while (GammaP(a, high) < p)
        high *= 2;
    return Solve([a](double x) { return GammaP(a, x); }, p, 0, high);
}

Interval PoissonInterval(long long k)
{
    const double n = static_cast<double>(k);
    return {k <= 0 ? 0 : GammaQuantile(kTail, n), GammaQuantile(1 - kTail, n + 1)};
}

// The continued fraction of the regularized incomplete beta function I_x(a, b), by Lentz's method.
static double BetaFraction(double a, double b, double x)
{
    double c = 1, d = 1 - (a + b) * x / (a + 1);
    d = 1 / (std::fabs(d) < kTiny ? kTiny : d);
    double h = d;
    for (int m = 1; m < kSteps; ++m) {
        for (const double an : {m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                 -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))}) {
            d = 1 + an * d;
            d = 1 / (std::fabs(d) < kTiny ? kTiny : d);
            c = 1 + an / c;
            c = std::fabs(c) < kTiny ? kTiny : c;
            h *= d * c;
        }
        if (std::fabs(d * c - 1) < kEpsilon)
            break;
    }
    return h;
}

static double BetaI(double a, double b, double x)
{
    if (x <= 0)
        return 0;
    if (x >= 1)
        return 1;
    const double front
        = std::exp(LogGamma(a + b) - LogGamma(a) - LogGamma(b) + a * std::log(x) + b * std::log1p(-x));
    return x < (a + 1) / (a + b + 2) ? front * BetaFraction(a, b, x) / a : 1 - front * BetaFraction(b, a, 1 - x) / b;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): each count beside its hours, as the rates read
Interval RateRatioInterval(long long k1, double t1, long long k0, double t0)
{
    const double n1 = static_cast<double>(k1), n0 = static_cast<double>(k0), n = n1 + n0;
    const double scale = t0 / t1; // r = p / (1 - p) * t0 / t1
    const double infinity = std::numeric_limits<double>::infinity();
    if (k1 > 0 && k0 > 0 && n > kExactMost) {
        const double ratio = n1 / t1 / (n0 / t0), spread = kNormalQuantile * std::sqrt(1 / n1 + 1 / n0);
        return {ratio * std::exp(-spread), ratio * std::exp(spread)};
    }
    // Where all failures are on one side, the binomial's bound there has a closed form.
    const double low = k1 <= 0 ? 0
        : k0 <= 0              ? std::pow(kTail, 1 / n)
                               : Solve([&](double p) { return BetaI(n1, n0 + 1, p); }, kTail, 0, 1);
    const double high = k0 <= 0 ? 1
        : k1 <= 0               ? 1 - std::pow(kTail, 1 / n)
                                : Solve([&](double p) { return BetaI(n1 + 1, n0, p); }, 1 - kTail, 0, 1);
    return {low / (1 - low) * scale, high >= 1 ? infinity : high / (1 - high) * scale};
}
