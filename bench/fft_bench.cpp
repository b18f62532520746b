// The toolkit's real DFT beside FFTW's (planned with FFTW_MEASURE) at the
// lengths FFT convolution uses, forward and backward pairs on the same data,
// with the ratio of their times. Run: build/bench/fft_bench
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "dsp/dsp.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Nanoseconds per call of fn, the best of several timed rounds.
template <class F>
double time_per_call(F&& fn)
{
    fn();
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        size_t calls = 0;
        const auto start = clock_type::now();
        double elapsed;
        do {
            fn();
            ++calls;
            elapsed = std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
        } while (elapsed < 4e7);
        best = std::min(best, elapsed / calls);
    }
    return best;
}

}  // namespace

int main()
{
    zuv_init();
    printf("%8s %12s %12s %8s\n", "length", "zuv ns", "fftw ns", "fftw/zuv");
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> dist(-1, 1);
    for (int n = 1024; n <= 262144; n *= 2) {
        std::vector<double> data(n);
        for (double& x : data)
            x = dist(gen);
        std::vector<double> ours = data;
        const double zuv_ns = time_per_call([&] {
            kwo_safe_rdft(n, 1, ours.data());
            kwo_safe_rdft(n, -1, ours.data());
        });

        double* buf = fftw_alloc_real(n);
        fftw_complex* spectrum = fftw_alloc_complex(n / 2 + 1);
        fftw_plan forward = fftw_plan_dft_r2c_1d(n, buf, spectrum, FFTW_MEASURE);
        fftw_plan backward = fftw_plan_dft_c2r_1d(n, spectrum, buf, FFTW_MEASURE);
        std::copy(data.begin(), data.end(), buf);
        const double fftw_ns = time_per_call([&] {
            fftw_execute(forward);
            fftw_execute(backward);
        });
        fftw_destroy_plan(forward);
        fftw_destroy_plan(backward);
        fftw_free(buf);
        fftw_free(spectrum);
        printf("%8d %12.0f %12.0f %8.2f\n", n, zuv_ns, fftw_ns, fftw_ns / zuv_ns);
    }
    zuv_quit();
    return 0;
}
