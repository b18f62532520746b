#!/usr/bin/python3
"""Designs the sigma-delta modulator's noise-shaping loop filters and prints
the table rows for src/dsp/sdm.cpp.

The loop is a chain of integrators s0..s7 updated from the old values only:
    s0' = s0 + (x - y) - g0 s1
    sk' = sk + s(k-1) - gk s(k+1)        k = 1..6
    s7' = s7 + s6
and the quantiser sees x + sum(a[k] sk'), the 1-bit decision y feeding back
one sample later.  With H(z) the transfer from the first integrator's input
to the weighted sum, the noise transfer function is NTF = 1 / (1 + H/z).
Its zeros are the eigenvalues of the integrator chain: a pair coupled by gk
resonates at atan(sqrt(gk)), a lone integrator at DC.  Its poles are set by
a[], which is found by matching the impulse response of H/z to D/N - 1 for
the chosen pole polynomial D and zero polynomial N.

Zeros go where they minimise the noise integrated over the audio band
(0 to 22050 Hz: the Gauss-Legendre nodes of the band).  Two pole choices:
  sdm-N    maximally flat high-pass poles scaled so that the out-of-band gain
           |NTF(-1)| is modest (1.55 at order 4 down to 1.45 at order 8):
           a conservative loop that takes large inputs;
  clans-N  poles that minimise the in-band noise with the sum of the
           absolute values of the NTF's impulse response held to a bound
           (3.31 at order 4 up to 3.48 at order 8): a more aggressive loop.
These bounds, and the clans rows' largest gain (2.01 at order 4 down to 1.88
at order 8), are those of the hand-tuned 2822400 Hz order-4 and order-8
filters, which are kept as they are; every other row is designed here.

Each row is then run as a 1-bit loop on 1 kHz tones at -6 and -1 dBFS to
check that its integrators stay bounded; its in-band SNR through the real
modulator is measured by the test suite (tests/sdm_test.cpp).

Usage: scripts/sdm_design.py [--check-only]
"""
import sys

import numpy as np
from scipy import optimize, signal

BAND = 22050.0
RATES = (11289600, 5644800, 2822400)
ORDERS = (4, 5, 6, 7, 8)

# The hand-tuned rows (2822400 Hz), kept bit-exact.
GIVEN = {
    ("clans", 4): ([1.27879853057675, 0.611303913722028, 0.128497083869344, 0.0093666962142173],
                   [0.000278489536971958, 0, 0.00178576750808173]),
    ("sdm", 4): ([0.870691905361989, 0.356902669565715, 0.0790540396115068, 0.0074992217252051],
                 [0.000278489536971958, 0, 0.00178576750808173]),
    ("clans", 8): ([1.18730059129261, 0.566733317291325, 0.140117339676942, 0.0187599862200771,
                    0.00127685506908071, 8.76397405988154e-06, -1.90294986721073e-06, -7.39020160622772e-08],
                   [8.10778762576884e-05, 0, 0.000665340842513387, 0, 0.00152852264942192, 0,
                    0.00222035724073886]),
    ("sdm", 8): ([0.744453769826547, 0.269850507860307, 0.0616093616071757, 0.00952771711245796,
                  0.00102903114196526, 6.63758229311911e-05, 2.91124056073927e-06, -4.29323230577427e-08],
                 [8.10778762576884e-05, 0, 0.000665340842513387, 0, 0.00152852264942192, 0,
                  0.00222035724073886]),
}


def padded(v, n=8):
    return np.r_[np.asarray(v, float), np.zeros(n - len(v))]


def chain(g, order):
    """State matrix and input vector of the first `order` integrators."""
    A = np.eye(order)
    for k in range(1, order):
        A[k, k - 1] = 1
    for k in range(order - 1):
        A[k, k + 1] = -g[k]
    b = np.zeros(order)
    b[0] = 1
    return A, b


def resonators(order, rate):
    """g[] placing the NTF zeros at the optimal in-band frequencies."""
    nodes = np.polynomial.legendre.leggauss(order)[0]
    freqs = np.sort(nodes[nodes > 1e-12]) * BAND
    g = np.zeros(8)
    first = order % 2  # odd orders keep s0 as a plain integrator (zero at DC)
    for i, f in enumerate(freqs):
        g[first + 2 * i] = np.tan(2 * np.pi * f / rate) ** 2
    return g


def zero_poly(g, order):
    A, _ = chain(g, order)
    return np.poly(np.linalg.eigvals(A)).real


def pole_poly_of(a, g, order):
    """The NTF's pole polynomial D for given weights."""
    A, b = chain(g, order)
    N = zero_poly(g, order)
    h = [0.0]
    v = b.copy()
    for _ in range(order):
        h.append(a[:order] @ v)
        v = A @ v
    inv = np.array(h)
    inv[0] += 1
    return np.convolve(N, inv)[: order + 1]


def weights_for(D, g, order):
    """a[] that gives the pole polynomial D."""
    A, b = chain(g, order)
    N = zero_poly(g, order)
    r = signal.lfilter(D - N, N, np.r_[1.0, np.zeros(order)])[1:]
    K = np.array([np.linalg.matrix_power(A, k) @ b for k in range(order)])
    return padded(np.linalg.solve(K, r))


def band_noise_db(zeros, poles, rate, points=512):
    """Mean NTF power over the band from the factored form: the expanded
    polynomials lose the deep in-band values to rounding at high rates."""
    w = (np.arange(points) + 0.5) * (2 * np.pi * BAND / rate / points)
    z = np.exp(1j * w)[:, None]
    H = np.prod(np.abs(z - np.asarray(zeros)[None, :]), 1) / np.prod(np.abs(z - np.asarray(poles)[None, :]), 1)
    return 10 * np.log10(np.mean(H ** 2))


def loop_band_noise_db(a, g, order, rate, points=512):
    """In-band noise of the NTF evaluated from the loop itself; the
    polynomials lose the deep in-band values to rounding at high rates."""
    A, b = chain(g, order)
    total = 0.0
    for w in (np.arange(points) + 0.5) * (2 * np.pi * BAND / rate / points):  # DC is a zero
        zi = np.exp(-1j * w)
        total += abs(1 / (1 + zi * (a[:order] @ np.linalg.solve(np.eye(order) - zi * A, b)))) ** 2
    return 10 * np.log10(total / points)


def nyquist_gain(N, D):
    return abs(np.polyval(N, -1) / np.polyval(D, -1))


def l1_norm(N, D, length=16384):
    return np.sum(np.abs(signal.lfilter(N, D, np.r_[1.0, np.zeros(length - 1)])))


def flat_poles(N, order, h_inf):
    """Maximally flat high-pass poles with |NTF(-1)| = h_inf."""
    def poles(x):
        me2 = -0.5 * x ** (2.0 / order)
        w = (2 * np.arange(1, order + 1) - 1) * np.pi / order
        mb2 = 1 + me2 * np.exp(1j * w)
        p = mb2 - np.sqrt(mb2 ** 2 - 1)
        p = np.where(np.abs(p) > 1, 1 / p, p)
        return np.poly(p).real

    lo, hi = 1e-12, 1.0
    for _ in range(200):
        mid = np.sqrt(lo * hi)
        if nyquist_gain(N, poles(mid)) < h_inf:
            lo = mid
        else:
            hi = mid
    return poles(np.sqrt(lo * hi))


def poly_from_params(params, order):
    return np.poly(poles_from_params(params, order)).real


def poles_from_params(params, order):
    """Poles from (radius, angle) pairs, plus a real pole for odd orders."""
    p = []
    for i in range(order // 2):
        r, th = params[2 * i], params[2 * i + 1]
        p += [r * np.exp(1j * th), r * np.exp(-1j * th)]
    if order % 2:
        p.append(params[-1])
    return np.array(p)


def params_from_poly(D, order):
    p = np.roots(D)
    pairs = sorted([z for z in p if z.imag > 1e-12], key=lambda z: np.angle(z))
    real = [z.real for z in p if abs(z.imag) <= 1e-12]
    params = []
    for z in pairs:
        params += [abs(z), np.angle(z)]
    while len(params) < 2 * (order // 2):  # a real pair stands in for a complex one
        params += [real.pop(), 0.0]
    if order % 2:
        params.append(real.pop())
    return np.array(params)


def max_gain(N, D, points=2048):
    _, H = signal.freqz(N, D, worN=points)
    return np.max(np.abs(H))


def clans_poles(g, order, rate, l1_bound, gain_bound):
    """Poles minimising the in-band noise with the l1 norm of the impulse
    response and the largest gain both bounded."""
    Z = np.linalg.eigvals(chain(g, order)[0])
    N = zero_poly(g, order)
    bounds = []
    for _ in range(order // 2):
        bounds += [(0.2, 0.995), (0.0, np.pi / 2)]
    if order % 2:
        bounds.append((0.2, 0.995))
    feasible = lambda D: l1_norm(N, D) <= l1_bound * 1.001 and max_gain(N, D) <= gain_bound * 1.001
    best = None
    for start in (1.5, 1.3, 1.7):  # the search is local: try a few starting points
        x0 = params_from_poly(flat_poles(N, order, start), order)
        res = optimize.minimize(
            lambda q: band_noise_db(Z, poles_from_params(q, order), rate),
            x0, method="SLSQP", bounds=bounds,
            constraints=[{"type": "ineq", "fun": lambda q: l1_bound - l1_norm(N, poly_from_params(q, order))},
                         {"type": "ineq", "fun": lambda q: gain_bound - max_gain(N, poly_from_params(q, order))}],
            options={"maxiter": 400, "ftol": 1e-9})
        D = poly_from_params(res.x, order)
        noise = band_noise_db(Z, poles_from_params(res.x, order), rate)
        if feasible(D) and (best is None or noise < best[0]):
            best = (noise, D)
    if best is not None:
        return best[1]
    # The search left the feasible set: fall back on flat poles as aggressive as the bounds allow.
    lo, hi = 1.2, gain_bound
    for _ in range(40):
        mid = (lo + hi) / 2
        if feasible(flat_poles(N, order, mid)):
            lo = mid
        else:
            hi = mid
    return flat_poles(N, order, lo)


def simulate(rows, rate, amp_db, seconds=0.05, tone=1000.0):
    """Runs each (a, g) row as a 1-bit loop on a tone; returns the largest
    magnitude each row's first four integrators reached."""
    n = int(seconds * rate)
    t = np.arange(n) / rate
    x = 0.5 * 10 ** (amp_db / 20) * np.sin(2 * np.pi * tone * t)
    a = np.array([r[0] for r in rows])
    g = np.array([r[1] for r in rows])
    s = np.zeros((len(rows), 8))
    y = np.zeros(len(rows))
    peak = np.zeros(len(rows))
    for i in range(n):
        xi = x[i]
        ns = np.empty_like(s)
        ns[:, 0] = (xi - y) + s[:, 0] - g[:, 0] * s[:, 1]
        ns[:, 1:7] = s[:, 1:7] + s[:, 0:6] - g[:, 1:7] * s[:, 2:8]
        ns[:, 7] = s[:, 7] + s[:, 6]
        v = np.einsum("ij,ij->i", a, ns) + xi
        y = np.where(v < 0, -1.0, 1.0)
        s = ns
        if i % 64 == 0:
            peak = np.maximum(peak, np.abs(s[:, :4]).max(1))
    return peak


def design():
    table = {}
    for rate in RATES:
        for order in ORDERS:
            g = resonators(order, rate)
            if rate == 2822400 and ("sdm", order) in GIVEN:
                g = padded(GIVEN[("sdm", order)][1])
            N = zero_poly(g, order)
            h_inf = 1.55 - 0.025 * (order - 4)
            l1 = 3.3130 + (3.4759 - 3.3130) * (order - 4) / 4
            gain = 2.008 - 0.032 * (order - 4)
            for kind in ("clans", "sdm"):
                if rate == 2822400 and (kind, order) in GIVEN:
                    a = padded(GIVEN[(kind, order)][0])
                elif kind == "sdm":
                    a = weights_for(flat_poles(N, order, h_inf), g, order)
                else:
                    a = weights_for(clans_poles(g, order, rate, l1, gain), g, order)
                table[(rate, kind, order)] = (a, g)
    return table


# A stable loop keeps its integrators within a few hundred; an unstable one
# runs away by orders of magnitude within milliseconds.
UNSTABLE = 1e4


def report(table):
    """Prints each row's checks; returns whether every row stayed stable."""
    stable = True
    for rate in RATES:
        keys = [k for k in table if k[0] == rate]
        rows = [table[k] for k in keys]
        for amp in (-6, -1):
            for k, r, pk in zip(keys, rows, simulate(rows, rate, amp)):
                order = k[2]
                N = zero_poly(r[1], order)
                D = pole_poly_of(r[0], r[1], order)
                print(f"// {k[1]}-{order} at {rate} Hz, {amp} dBFS: "
                      f"peak state {pk:.3g}, NTF in-band {loop_band_noise_db(r[0], r[1], order, rate):.1f} dB, "
                      f"|NTF(-1)| {nyquist_gain(N, D):.3f}, l1 {l1_norm(N, D):.3f}"
                      + (" UNSTABLE" if pk > UNSTABLE else ""), file=sys.stderr)
                stable = stable and pk <= UNSTABLE
    return stable


def print_rows(table):
    """The rows as C++ initialisers, wrapped to fit 120 columns."""
    def values(v, indent):
        words = [repr(float(c)) if c else "0" for c in v]
        lines, line = [], ""
        for w in words:
            if line and len(indent) + len(line) + len(w) + 3 > 118:
                lines.append(line + ",")
                line = ""
            line = f"{line}, {w}" if line else w
        lines.append(line)
        return ("\n" + indent).join(lines)

    for rate in RATES:
        for order in ORDERS:
            for kind in ("clans", "sdm"):
                a, g = table[(rate, kind, order)]
                print(f"    {{{{{values(a, '      ')}}},\n     {{{values(g, '      ')}}},\n"
                      f"     {order}, {rate}, \"{kind}-{order}\", 0, 0, 0}},")


if __name__ == "__main__":
    table = design()
    if "--check-only" not in sys.argv:
        print_rows(table)
    sys.exit(0 if report(table) else 1)
