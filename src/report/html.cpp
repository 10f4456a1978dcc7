// The HTML page: headline figures and three charts drawn as inline SVG. No
// script, no font or style sheet from elsewhere: the page is one file.
#include <ctime>

#include <fmt/format.h>

#include "report/html.hpp"

namespace kov::report {

namespace {

// These set the SVG viewBox and drawn size in user units, shared by every chart.
constexpr double kW = 760, kH = 260;                          // chart size
// The plot area runs from x 70 to 740 and from y 20 to 220.
constexpr double kLeft = 70, kRight = 20, kTop = 20, kBottom = 40;  // margins
// Indexed by the same k as Week::Counts and Charts::kOutcomes in weeksChart and legend, so the six
// entries must stay in step with them.
constexpr std::array<const char*, 6> kColours = {"#2e7d32", "#c62828", "#9e9e9e", "#ef6c00", "#6a1b9a", "#1565c0"};

// Escapes the four characters that would break element text or a double-quoted attribute; each
// string from data passes through here.
std::string esc(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Shows four decimals, so 0.0213 prints as "$0.0213"; NaN or infinity shows a dash.
std::string money(double x) { return std::isfinite(x) ? fmt::format("${:.4f}", x) : "—"; }

// Converts milliseconds since the epoch to a UTC calendar day; the buffer holds the ten characters
// of a four-digit-year date plus the terminator.
std::string day(int64_t ms) {
    const time_t t = static_cast<time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Maps data to the plot area.
struct Scale {
    double lo, hi, from, to;
    // Maps [lo, hi] linearly onto [from, to]; y scales pass the bottom as from, so larger values
    // draw higher. Scale{0, 1, 220, 20}(0.25) gives 220 + 0.25 × -200 = 170, and a zero-width
    // range maps every value to the middle.
    double operator()(double v) const { return hi == lo ? (from + to) / 2 : from + (v - lo) / (hi - lo) * (to - from); }
};

std::string svgOpen(const std::string& label) {
    return fmt::format(R"(<svg viewBox="0 0 {} {}" width="{}" height="{}" role="img" aria-label="{}">)", kW, kH, kW,
                       kH, esc(label));
}

std::string text(double x, double y, const std::string& s, const char* anchor = "middle", const char* cls = "") {
    return fmt::format(R"(<text x="{:.1f}" y="{:.1f}" text-anchor="{}" class="{}">{}</text>)", x, y, anchor, cls, esc(s));
}

std::string line(double x1, double y1, double x2, double y2, const char* cls) {
    return fmt::format(R"(<line x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}" class="{}"/>)", x1, y1, x2, y2, cls);
}

std::string noData(const std::string& what) {
    return svgOpen(what) + text(kW / 2, kH / 2, "no data yet", "middle", "muted") + "</svg>";
}

// Four round steps across [lo, hi] on the y axis, with labels.
std::string yAxis(const Scale& y, bool dollars) {
    // Draws five grid lines, at lo and at each quarter up to hi, each with a right-aligned label
    // six units left of the axis.
    std::string out = line(kLeft, kTop, kLeft, kH - kBottom, "axis");
    for (int i = 0; i <= 4; ++i) {
        const double v = y.lo + (y.hi - y.lo) * i / 4;
        const double py = y(v);
        out += line(kLeft, py, kW - kRight, py, "grid");
        out += text(kLeft - 6, py + 4, dollars ? money(v) : fmt::format("{:.2g}", v), "end");
    }
    return out;
}

std::string savingChart(const Charts& c) {
    const auto& pts = c.Saving;
    if (pts.empty()) return noData("cumulative saving");
    double lo = 0, hi = 0;
    // Zero is always inside the range, so the dashed zero line stays in the plot.
    for (const auto& p : pts) lo = std::min({lo, p.Lo, p.Net}), hi = std::max({hi, p.Hi, p.Net});
    // This happens only when every value is zero, and it keeps the scale from collapsing.
    if (hi == lo) hi = lo + 1;
    // Points come sorted by time from savingSeries; a single point has equal ends and is drawn at
    // the middle of the x range.
    const Scale x{static_cast<double>(pts.front().TS), static_cast<double>(pts.back().TS), kLeft + 10, kW - kRight};
    const Scale y{lo, hi, kH - kBottom, kTop};
    std::string band, upper, lower, net;
    for (const auto& p : pts) {
        upper += fmt::format("{:.1f},{:.1f} ", x(static_cast<double>(p.TS)), y(p.Hi));
        net += fmt::format("{:.1f},{:.1f} ", x(static_cast<double>(p.TS)), y(p.Net));
    }
    // The lower edge is walked backwards, so the upper edge followed by the lower one traces a
    // single closed outline for the band polygon.
    for (auto it = pts.rbegin(); it != pts.rend(); ++it)
        lower += fmt::format("{:.1f},{:.1f} ", x(static_cast<double>(it->TS)), y(it->Lo));
    std::string out = svgOpen("cumulative net saving over time") + yAxis(y, true);
    out += line(kLeft, y(0), kW - kRight, y(0), "zero");
    out += fmt::format(R"(<polygon points="{}{}" class="band"/>)", upper, lower);
    out += fmt::format(R"(<polyline points="{}" class="net"/>)", net);
    for (const auto& p : pts)
        out += fmt::format(R"(<circle cx="{:.1f}" cy="{:.1f}" r="2.5" class="dot"/>)", x(static_cast<double>(p.TS)),
                           y(p.Net));
    // The first and last days label the two ends of the time axis.
    out += text(kLeft + 10, kH - kBottom + 18, day(pts.front().TS), "start");
    out += text(kW - kRight, kH - kBottom + 18, day(pts.back().TS), "end");
    out += text((kLeft + kW) / 2, kH - 6, fmt::format("{} applied changes by application time", pts.size()), "middle",
                "muted");
    return out + "</svg>";
}

std::string weeksChart(const Charts& c) {
    if (c.Weeks.empty()) return noData("delegations per week");
    int64_t most = 1;
    for (const auto& w : c.Weeks) {
        int64_t sum = 0;
        for (int64_t n : w.Counts) sum += n;
        most = std::max(most, sum);
    }
    // Rounds up to a multiple of four so each quarter grid line has a whole count: a tallest week
    // of 10 gives 12, with lines at 0, 3, 6, 9 and 12. Starting most at 1 keeps the scale at 4 or
    // more.
    most = (most + 3) / 4 * 4;  // whole numbers at the four grid lines
    const Scale y{0, static_cast<double>(most), kH - kBottom, kTop};
    const double slot = (kW - kRight - kLeft) / static_cast<double>(c.Weeks.size());
    // Each bar is 70% of its slot, kept between 2 and 40 units wide.
    const double barW = std::max(2.0, std::min(40.0, slot * 0.7));
    std::string out = svgOpen("delegations per week by outcome") + yAxis(y, false);
    for (size_t i = 0; i < c.Weeks.size(); ++i) {
        const auto& w = c.Weeks[i];
        const double cx = kLeft + slot * (static_cast<double>(i) + 0.5);
        double base = 0;
        for (size_t k = 0; k < w.Counts.size(); ++k) {
            // Empty segments are skipped; each drawn one stacks on the previous, with height
            // y(base) - y(top), which is positive because y grows downward.
            if (w.Counts[k] == 0) continue;
            const double top = base + static_cast<double>(w.Counts[k]);
            out += fmt::format(R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" fill="{}"><title>{}: {} {}</title></rect>)",
                               cx - barW / 2, y(top), barW, y(base) - y(top), kColours[k], day(w.Start), w.Counts[k],
                               Charts::kOutcomes[k]);
            base = top;
        }
        // With more than 12 weeks, only every ceil(size / 12)-th week is labelled: 30 weeks give a
        // stride of 3 and labels on weeks 0, 3, ..., 27.
        if (c.Weeks.size() <= 12 || i % ((c.Weeks.size() + 11) / 12) == 0)
            out += text(cx, kH - kBottom + 16, day(w.Start));
    }
    out += text((kLeft + kW) / 2, kH - 6, "week starting (UTC)", "middle", "muted");
    return out + "</svg>";
}

std::string legend() {
    std::string out = R"(<p class="legend">)";
    // Swatch colours follow the same index as the bar segments.
    for (size_t k = 0; k < Charts::kOutcomes.size(); ++k)
        out += fmt::format(R"(<span><i style="background:{}"></i>{}</span>)", kColours[k], Charts::kOutcomes[k]);
    return out + "</p>";
}

std::string beliefChart(const Charts& c) {
    if (c.Belief.empty()) return noData("reliability of the belief");
    const Scale x{0, 1, kLeft, kW - kRight};
    const Scale y{0, 1, kH - kBottom, kTop};
    std::string out = svgOpen("stated belief against the share of applied changes that survived") + yAxis(y, false);
    out += line(x(0), y(0), x(1), y(1), "diagonal");
    // Ticks fall at every tenth of the belief axis, matching the bin edges i / 10 set in belief.
    for (int i = 0; i <= 10; ++i) out += text(x(i / 10.0), kH - kBottom + 16, fmt::format("{:.1f}", i / 10.0));
    int64_t most = 1;
    for (const auto& b : c.Belief) most = std::max(most, b.N);
    for (const auto& b : c.Belief) {
        // The bin's count as a faint bar, the observed share as a dot.
        const double h = (y(0) - y(1)) * 0.25 * static_cast<double>(b.N) / static_cast<double>(most);
        out += fmt::format(R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" class="count"/>)", x(b.Lo) + 2,
                           y(0) - h, x(b.Hi) - x(b.Lo) - 4, h);
        out += fmt::format(R"(<circle cx="{:.1f}" cy="{:.1f}" r="5" class="dot"><title>stated {:.2f}, survived {:.2f}, n={}</title></circle>)",
                           x(b.Stated), y(b.Survived), b.Stated, b.Survived, b.N);
        // The label above each dot reads like "75% of 8": the surviving share and the bin's count.
        out += text(x(b.Stated), y(b.Survived) - 9, fmt::format("{:.0f}% of {}", b.Survived * 100, b.N));
    }
    out += text((kLeft + kW) / 2, kH - 6, "stated belief (applied changes with a known outcome)", "middle", "muted");
    return out + "</svg>";
}

// The class names here match those passed to line, text and the chart markup.
constexpr const char* kStyle = R"(
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #212121; margin: 24px auto;
       max-width: 800px; padding: 0 16px; background: #fff; }
h1 { font-size: 22px; margin-bottom: 4px; } h2 { font-size: 17px; margin: 28px 0 6px; }
.muted, .note { fill: #757575; color: #757575; font-size: 13px; }
.warn { background: #fff8e1; border-left: 4px solid #f9a825; padding: 6px 10px; font-size: 14px; }
table { border-collapse: collapse; font-size: 14px; } td, th { padding: 4px 12px; border-bottom: 1px solid #e0e0e0; text-align: right; }
td:first-child, th:first-child { text-align: left; }
svg text { font-size: 11px; fill: #424242; }
.axis { stroke: #9e9e9e; } .grid { stroke: #eeeeee; } .zero { stroke: #616161; stroke-dasharray: 4 3; }
.band { fill: #90caf9; fill-opacity: 0.45; stroke: none; } .net { fill: none; stroke: #1565c0; stroke-width: 2; }
.dot { fill: #1565c0; } .diagonal { stroke: #9e9e9e; stroke-dasharray: 5 4; } .count { fill: #bbdefb; }
.legend span { margin-right: 14px; font-size: 13px; white-space: nowrap; }
.legend i { display: inline-block; width: 11px; height: 11px; margin-right: 5px; vertical-align: -1px; }
)";

}  // namespace

// Assembles one self-contained page from figures already computed; it reads nothing else, so the
// same Report and Charts give the same text.
std::string Html(const Report& r, const Charts& c) {
    const Method1& m = r.Method1;
    const Delegation& d = r.Delegation;
    std::string out = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>kov-mcp report</title><style>)";
    out += kStyle;
    out += "</style></head><body>\n<h1>kov-mcp report</h1>\n";
    out += "<p class=\"note\">Generated " + esc(r.Generated) + ".</p>\n";
    if (!r.PricesVerified)
        out += "<p class=\"warn\">Preliminary: <code>.kov/prices.yaml</code> is not verified; every dollar figure uses "
               "template prices.</p>\n";
    if (!r.HostJournal)
        out += "<p class=\"warn\">No host journal was metered: run <code>kov-mcp meter</code>.</p>\n";
    out += "<table><tr><th></th><th>k = 1 (lower bound)</th><th>k from data</th></tr>\n";
    // An empty optional, where the data gave no k, prints "no data" instead of an amount.
    auto opt = [](const std::optional<double>& v) { return v ? money(*v) : std::string("no data"); };
    out += fmt::format("<tr><td>Net saving, method 1</td><td><b>{}</b></td><td>{}</td></tr>\n", money(m.Net), opt(m.NetKData));
    out += fmt::format("<tr><td>Saved</td><td>{}</td><td>{}</td></tr>\n", money(m.Saved), opt(m.SavedKData));
    out += fmt::format("<tr><td>Spent</td><td>{}</td><td>{}</td></tr></table>\n", money(m.Spent), money(m.Spent));
    // Delegation counts are printed as the report gives them; the page recomputes none of them.
    out += fmt::format("<p class=\"note\">Routes: {} self, {} delegated. Applied {}, escalated {}, undone {}; survived "
                       "{}, not survived {}. Gonka {}.</p>\n",
                       d.Self, d.Delegated, d.Applied, d.Escalated, d.Undone, d.Survived, d.NotSurvived,
                       money(d.GonkaUSD));

    out += "<h2>Cumulative net saving of applied changes</h2>\n";
    out += "<p class=\"note\">k = 1: each surviving patch saves its own tokens at the host's output price, less the "
           "cost of reviewing it; the band is a 95% bootstrap interval over the changes. Check savings and the "
           "other costs are in the totals above.</p>\n";
    // The charts follow in a fixed order: saving, weekly outcomes with their legend, then belief
    // reliability. Each draws a "no data yet" panel when its series is empty.
    out += savingChart(c) + "\n";
    out += "<h2>Delegations per week</h2>\n" + legend() + weeksChart(c) + "\n";
    out += "<h2>Does 0.8 mean 80%?</h2>\n";
    out += "<p class=\"note\">Each dot is a bin of stated beliefs: across, the mean belief; up, the share of those "
           "applied changes that survived. A calibrated belief lies on the dashed line; bars show how many changes "
           "each bin holds.</p>\n";
    out += beliefChart(c) + "\n</body></html>\n";
    return out;
}

}  // namespace kov::report
