// Failures per 1,000 hours of a build, and one build's rate against another's, each with a 95 %
// interval that is exact for the counts a fleet has: a count of failures is taken as Poisson.
#pragma once

struct Interval {
    double low = 0;
    double high = 0; // infinity where there is no upper bound
};

// Garwood's exact interval for the mean of a Poisson count k: [chi2(0.025; 2k) / 2,
// chi2(0.975; 2k + 2) / 2], the gamma distribution's quantiles; a count beyond a million by
// Wilson and Hilferty's approximation (its error there below a millionth).
Interval PoissonInterval(long long k);

// The ratio of the rates k1 / t1 and k0 / t0 (t1, t0 > 0, k1 + k0 > 0): the exact conditional
// interval. Given k1 + k0 failures, k1 is binomial with p = r t1 / (r t1 + t0), r the ratio;
// Clopper and Pearson's interval for p, mapped to r. Beyond a million failures together, the
// normal approximation of the ratio's logarithm.
Interval RateRatioInterval(long long k1, double t1, long long k0, double t0);
