#include <cmath>

#include <gtest/gtest.h>

#include "Rates.h"

// The reference values were computed with mpmath at 40 digits (its regularized incomplete gamma and
// beta functions, their roots found by bisection), apart from the code under test.
TEST(RatesTest, PoissonIntervalIsGarwoodsExactOne)
{
    struct Case {
        long long k;
        double low, high;
    };
    const Case cases[] = {
        {0, 0, 3.68887945411},
        {1, 0.0253178079843, 5.57164339094},
        {2, 0.242209278544, 7.22468766772},
        {5, 1.62348639012, 11.6683320793},
        {10, 4.79538869613, 18.390356042},
        {100, 81.3639912509, 121.626793792},
        {1000, 938.973018408, 1063.95213602},
        {5000, 4862.35918869, 5140.54894854},
        {100000, 99381.1526637447, 100621.744739744},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.k);
        const Interval interval = PoissonInterval(c.k);
        EXPECT_NEAR(interval.low, c.low, 1e-9 * std::max(1.0, c.low));
        EXPECT_NEAR(interval.high, c.high, 1e-9 * c.high);
    }
    // Beyond the exact range, the normal limit k +- 1.96 sqrt(k) to within its own error.
    for (const long long k : {10'000'000LL, 1'000'000'000'000LL, 9'223'372'036'854'775'807LL}) {
        SCOPED_TRACE(k);
        const double n = static_cast<double>(k), spread = 1.959963984540054 * std::sqrt(n);
        const Interval interval = PoissonInterval(k);
        EXPECT_NEAR(interval.low, n - spread, 2 + 1e-12 * n);
        EXPECT_NEAR(interval.high, n + spread, 3 + 1e-12 * n);
    }
}

TEST(RatesTest, RateRatioIntervalIsTheExactConditionalOne)
{
    struct Case {
        long long k1;
        double t1;
        long long k0;
        double t0;
        double low, high; // high < 0: none
    };
    const Case cases[] = {
        {7, 25, 3, 100, 2.13071120715, 55.9345114972},
        {10, 1, 10, 1, 0.373546846699, 2.67704040025},
        {0, 5, 4, 5, 0, 1.51486685937},
        {5, 5, 0, 5, 0.916355857315, -1},
        {1000, 2000, 500, 1000, 0.897306939054, 1.11556179421},
        {3, 1, 30, 10, 0.19529020257, 3.21556242167},
        // tiny and huge exposure: the interval scales with it alone
        {7, 25e-9, 3, 100e-9, 2.13071120715, 55.9345114972},
        {7, 25e12, 3, 100e12, 2.13071120715, 55.9345114972},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.k1 << "/" << c.t1 << " against " << c.k0 << "/" << c.t0);
        const Interval interval = RateRatioInterval(c.k1, c.t1, c.k0, c.t0);
        EXPECT_NEAR(interval.low, c.low, 1e-8 * std::max(1.0, c.low));
        if (c.high < 0)
            EXPECT_TRUE(std::isinf(interval.high));
        else
            EXPECT_NEAR(interval.high, c.high, 1e-8 * c.high);
    }
    // Millions of failures: about the ratio, as narrow as the counts make it.
    const Interval many = RateRatioInterval(2'000'000, 1000, 1'000'000, 1000);
    EXPECT_NEAR(many.low, 2 * std::exp(-1.959963984540054 * std::sqrt(1.5e-6)), 1e-9);
    EXPECT_LT(many.low, 2);
    EXPECT_GT(many.high, 2);
}

// The share of a build's printers without a failure: Clopper and Pearson's interval, against
// mpmath's regularized incomplete beta function (40 digits, roots by bisection).
TEST(RatesTest, ShareIntervalIsClopperAndPearsons)
{
    const struct {
        long long x, n;
        double low, high;
    } cases[] = {
        {0, 1, 0, 0.975},
        {1, 1, 0.025, 1},
        {0, 10, 0, 0.308497107818761},
        {3, 10, 0.0667395111777345, 0.652452850059997},
        {1, 2, 0.012579117093425, 0.987420882906575},
        {49, 50, 0.8935304542885, 0.999493772016959},
        {50, 50, 0.928878263535802, 1},
        {950, 1000, 0.934609512084506, 0.962664602395338},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " of " << c.n);
        const Interval interval = ShareInterval(c.x, c.n);
        EXPECT_NEAR(interval.low, c.low, 1e-9);
        EXPECT_NEAR(interval.high, c.high, 1e-9);
    }
}

// Counts spread by the printers' dispersion are real numbers: Garwood's interval holds for them as
// the gamma quantiles do (mpmath, as above); the dispersion is Pearson's statistic over its
// degrees of freedom, never below Poisson's.
TEST(RatesTest, DispersedCountsAndTheDispersion)
{
    const struct {
        double k, low, high;
    } cases[] = {{2.5, 0.415605806743331, 8.00638213731466}, {1.0 / 3, 1.11262325737465e-5, 4.35826237258135}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.k);
        const Interval interval = PoissonInterval(c.k);
        EXPECT_NEAR(interval.low, c.low, 1e-9 * std::max(1e-5, c.low));
        EXPECT_NEAR(interval.high, c.high, 1e-9 * c.high);
    }
    EXPECT_DOUBLE_EQ(Dispersion(300, 49), 300.0 / 49);
    EXPECT_DOUBLE_EQ(Dispersion(10, 49), 1) << "no less spread than Poisson";
    EXPECT_DOUBLE_EQ(Dispersion(300, 0), 1) << "one printer: nothing to tell it by";
    // The ratio's conditional interval with 7 and 3 failures divided by a dispersion of 4.
    const Interval spread = RateRatioInterval(7.0 / 4, 25, 3.0 / 4, 100);
    EXPECT_NEAR(spread.low, 0.339149513538445, 1e-9);
    EXPECT_NEAR(spread.high, 1603.64354747254, 1e-9 * 1603.64354747254);
}
