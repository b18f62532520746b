// The companders' transfer function: parsing the level pairs, merging
// collinear points, rounding the corners into quadratic knees, evaluation
// and plotting.
#define KWO_MESSAGE_TAG "compandt"
#include "effects/compandt.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns a text of level pairs into an array of curve pieces, then gives the linear gain for a
// linear input level. Parsing must succeed before lookup or plotting, since both read the array
// and the minimum levels it fills in. Even entries hold the points, odd ones the knees before
// them, and an entry with x 0 ends the curve. Values stay in dB while they are checked and merged,
// then become natural logs.
constexpr double k_log10_over_20 = 0.11512925464970229;  // ln 10 / 20
constexpr double k_minus_inf_dB = -186.63859731166835;   // 20 log10(2^-31)

// One value in dB, at most 0; "-inf" is the level of the smallest sample.
bool parse_transfer_value(const char* text, double* value)
{
    char c;
    if (!text) {
        kwo_fail("syntax error trying to read transfer function value");
        return false;
    }
    if (std::strcmp(text, "-inf") == 0) {
        *value = k_minus_inf_dB;
        return true;
    }
    // The extra %c catches trailing text: "-6x" converts two items and is refused, as are "nan"
    // and "inf".
    if (std::sscanf(text, "%lf %c", value, &c) != 1 || !std::isfinite(*value)) {
        kwo_fail("syntax error trying to read transfer function value");
        return false;
    }
    if (*value > 0) {
        kwo_fail("transfer function values are relative to maximum volume so can't exceed 0dB");
        return false;
    }
    return true;
}

double distance(const zuv_compandt_segment& p, const zuv_compandt_segment& q)
{
    return std::hypot(q.x - p.x, q.y - p.y);
}

}  // namespace

bool kwo_compandt_parse(zuv_compandt_t* t, char* points, char* gain)
{
    double knee;
    char c;
    t->curve_dB = 0.01;
    if (std::sscanf(points, "%lf %c", &knee, &c) == 2 && c == ':') {
        if (!std::isfinite(knee) || knee > 1000) {
            kwo_fail("soft-knee size must be a number of dB up to 1000");
            return false;
        }
        // A knee of no width would lead to 0 / 0 in the divisions below, so smaller and negative
        // sizes become 0.01 dB.
        t->curve_dB = knee < 0.01 ? 0.01 : knee;
        points = std::strchr(points, ':') + 1;
    }

    size_t commas = 0;
    for (const char* s = points; *s; ++s)
        commas += *s == ',';
    // Three commas, as in "-60,-40,-20,-10", give 7 entries: the lead-in at 0, points at 2 and 4,
    // the closing point at 6 and the knees between them.
    const size_t entries = commas / 2 * 2 + 5;
    free(t->segments);
    t->segments = kwo_valloc<zuv_compandt_segment>(entries);
    zuv_compandt_segment* seg = t->segments;

    size_t n = 0;
    char* save = nullptr;
    for (char* s = strtok_r(points, ",", &save); s; s = strtok_r(nullptr, ",", &save)) {
        zuv_compandt_segment& p = seg[2 * (n + 1)];
        if (!parse_transfer_value(s, &p.x))
            return false;
        if (n && p.x <= seg[2 * n].x) {
            kwo_fail("transfer function input values must be strictly increasing");
            return false;
        }
        // An even comma count means the first input level stands alone; its y is left as allocated
        // and must be zero, a gain of 0 dB.
        if (n || (commas & 1)) {
            s = strtok_r(nullptr, ",", &save);
            if (!parse_transfer_value(s, &p.y))
                return false;
            // From here on y is a gain, not an output level: "-60,-40" becomes 20 dB at -60.
            p.y -= p.x;
        }
        ++n;
    }
    size_t num = n;
    if (num == 0 || seg[2 * num].x != 0)
        ++num;  // the point (0, 0) ends every function

    if (gain) {
        double value;
        if (std::sscanf(gain, "%lf %c", &value, &c) != 1 || !std::isfinite(value)) {
            kwo_fail("syntax error trying to read post-processing gain value");
            return false;
        }
        t->outgain_dB = value;
    }

    // The lead-in runs level with the first point over two knee sizes.
    seg[0].x = seg[2].x - 2 * t->curve_dB;
    seg[0].y = seg[2].y;
    ++num;

    // Points in line with their neighbours would make knees of no width.
    for (size_t i = 2; i < num;) {
        // Tested in dB, before scaling rounds the values. Gains of 20, 10 and 0 at -40, -20 and 0
        // give 20 * 10 - 20 * 10 = 0, so the middle point goes, and i stays to test the next one
        // against the same p0.
        const zuv_compandt_segment &p0 = seg[2 * (i - 2)], &p1 = seg[2 * (i - 1)], &p2 = seg[2 * i];
        const double cross = (p2.x - p1.x) * (p1.y - p0.y) - (p1.x - p0.x) * (p2.y - p1.y);
        if (cross != 0) {
            ++i;
            continue;
        }
        for (size_t j = i - 1; j + 1 < num; ++j)
            seg[2 * j] = seg[2 * (j + 1)];
        --num;
        seg[2 * num] = zuv_compandt_segment{};
    }

    for (size_t i = 0; i < entries; i += 2) {
        seg[i].x *= k_log10_over_20;
        seg[i].y = (seg[i].y + t->outgain_dB) * k_log10_over_20;
        if (seg[i].x == 0)
            break;
    }

    const double radius = t->curve_dB * k_log10_over_20;
    if (seg[2].x == 0) {
        seg[1] = zuv_compandt_segment{0, seg[2].y, 0, 0};
    } else {
        for (size_t k = 1;; ++k) {
            zuv_compandt_segment& a = seg[2 * k - 2];
            zuv_compandt_segment& knee_seg = seg[2 * k - 1];
            zuv_compandt_segment& corner = seg[2 * k];
            const zuv_compandt_segment& next = seg[2 * k + 2];

            a.a = 0;
            a.b = (corner.y - a.y) / (corner.x - a.x);
            corner.a = 0;
            corner.b = (next.y - corner.y) / (next.x - corner.x);

            double theta = std::atan2(corner.y - a.y, corner.x - a.x);
            double r = std::min(radius, distance(a, corner));
            knee_seg.x = corner.x - r * std::cos(theta);
            knee_seg.y = corner.y - r * std::sin(theta);

            theta = std::atan2(next.y - corner.y, next.x - corner.x);
            // At most half the way to the next point is used, which leaves room for the knee
            // there. With points 10 apart and a radius of 16, this knee ends after 5 and the next
            // begins 5 before its point.
            r = std::min(radius, distance(corner, next) / 2);
            const double ex = corner.x + r * std::cos(theta);
            const double ey = corner.y + r * std::sin(theta);

            const double cx = (knee_seg.x + corner.x + ex) / 3 - knee_seg.x;
            const double cy = (knee_seg.y + corner.y + ey) / 3 - knee_seg.y;
            corner.x = ex;
            corner.y = ey;
            const double in2 = ex - knee_seg.x, out2 = ey - knee_seg.y;
            // The quadratic passes through the knee's start, the centroid of start, corner and
            // exit, and the exit. With the corner at (3, 0) and the exit at (6, -3) from the
            // start, the centroid is (3, -1), so a = (-1/2 + 1/3) / 3 = -1/18 and b = -1/3 + 1/6 =
            // -1/6.
            knee_seg.a = (out2 / in2 - cy / cx) / (in2 - cx);
            knee_seg.b = cy / cx - knee_seg.a * cx;

            if (next.x == 0) {
                seg[2 * k + 1] = zuv_compandt_segment{0, next.y, 0, 0};
                break;
            }
        }
    }
    // The lead-in is level, so the gain at the start of the first knee also holds for everything
    // below it.
    t->in_min_lin = std::exp(seg[1].x);
    t->out_min_lin = std::exp(seg[1].y);
    return true;
}

double kwo_compandt(const zuv_compandt_t* t, double in_lin)
{
    // in_min_lin is never negative, so zero and negative levels return here and do not reach the
    // logarithm.
    if (in_lin <= t->in_min_lin)
        return t->out_min_lin;
    const double in_log = std::log(in_lin);
    const zuv_compandt_segment* s = t->segments + 1;
    // The entry with x 0 ends the function; levels above full scale stay on it.
    while (s->x != 0 && in_log > s[1].x)
        ++s;
    const double d = in_log - s->x;
    return std::exp(s->y + d * (s->a * d + s->b));
}

bool kwo_compandt_show(zuv_compandt_t* t, zuv_plot_t plot)
{
    const zuv_compandt_segment* seg = t->segments;
    const double to_dB = 1 / k_log10_over_20;
    if (seg[0].x != 0)
        for (size_t i = 1;; ++i) {
            kwo_debug("TF: %g %g %g %g", seg[i].x * to_dB, seg[i].y * to_dB, seg[i].a * to_dB,
                      seg[i].b * to_dB);
            if (seg[i].x == 0)
                break;
        }
    if (plot != zuv_plot_octave && plot != zuv_plot_gnuplot)
        return true;
    if (plot == zuv_plot_octave)
        std::printf("%% GNU Octave file (may also work with MATLAB(R) )\n"
                    "in=linspace(-99.5,0,200);\nout=[");
    else
        std::printf("# gnuplot file\nset title 'ZuV effect: compand'\nset xlabel 'Input level (dB)'\n"
                    "set ylabel 'Output level (dB)'\nset grid xtics ytics\nset key off\n"
                    "plot '-' with lines\n");
    // Half-dB steps from -99.5 to 0 make 200 values, as many as the linspace in the Octave script;
    // gain plus input level gives the output level.
    for (int i = -199; i <= 0; ++i) {
        const double in_dB = i / 2.;
        const double in_lin = std::pow(10., in_dB / 20);
        const double g = in_lin <= t->in_min_lin ? t->out_min_lin : kwo_compandt(t, in_lin);
        if (plot == zuv_plot_octave)
            std::printf("%g ", 20 * std::log10(g) + in_dB);
        else
            std::printf("%g %g\n", in_dB, 20 * std::log10(g) + in_dB);
    }
    if (plot == zuv_plot_octave)
        std::printf("];\nplot(in,out)\ntitle('ZuV effect: compand')\nxlabel('Input level (dB)')\n"
                    "ylabel('Output level (dB)')\ngrid on\ndisp('Hit return to continue')\npause\n");
    else
        std::printf("e\npause -1 'Hit return to continue'\n");
    return false;
}

void kwo_compandt_kill(zuv_compandt_t* t)
{
    free(t->segments);
    t->segments = nullptr;
}

double kwo_compand_rate(double seconds, double rate)
{
    // A time of one sample or less gives 1, a full step at once. At 48000 Hz, 0.01 s is 480
    // samples and gives 1 - exp(-1/480), about 0.0021.
    return seconds > 1.0 / rate ? 1 - std::exp(-1 / (rate * seconds)) : 1.0;
}
