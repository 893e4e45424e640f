// Failures per 1,000 hours of a build, one build's rate against another's, and the share of a
// build's printers without a failure, each with a 95 % interval that is exact for the counts a
// fleet has. A count of failures is taken as Poisson; where the printers' failures vary more than
// that (one printer failing again and again), the counts come in divided by the dispersion
// (Dispersion), so that the interval widens as far as the printers disagree. Counts are real
// numbers for that reason.
#pragma once

struct Interval {
    double low = 0;
    double high = 0; // infinity where there is no upper bound
};

// Garwood's exact interval for the mean of a Poisson count k: [chi2(0.025; 2k) / 2,
// chi2(0.975; 2k + 2) / 2], the gamma distribution's quantiles; a count beyond a million by
// Wilson and Hilferty's approximation (its error there below a millionth).
Interval PoissonInterval(double k);

// The ratio of the rates k1 / t1 and k0 / t0 (t1, t0 > 0, k1 + k0 > 0): the exact conditional
// interval. Given k1 + k0 failures, k1 is binomial with p = r t1 / (r t1 + t0), r the ratio;
// Clopper and Pearson's interval for p, mapped to r. Beyond a million failures together, the
// normal approximation of the ratio's logarithm.
Interval RateRatioInterval(double k1, double t1, double k0, double t0);

// Clopper and Pearson's exact interval for the share x / n (0 <= x <= n, n > 0).
Interval ShareInterval(long long x, long long n);

// The quasi-Poisson dispersion: Pearson's statistic over its degrees of freedom, never below 1
// (no less spread than Poisson); 1 where there are no degrees of freedom to tell it by.
double Dispersion(double pearson, long long freedom);
