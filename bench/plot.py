"""Draws the benchmark figures as a bar chart (SVG, no plotting library).

    python bench/plot.py RESULTS.txt [RESULTS.txt ...] -o bench/results/throughput.svg

Each RESULTS.txt is the saved output of dispatch_bench.py or async_bench.py
(e.g. `python bench/dispatch_bench.py | tee bench/results/dispatch_bench.txt`).
Their rows of messages per second ("  64B  SyncDispatcher  573,000 (...)",
with a leading "asyncio"/"uvloop" in async_bench's) become one bar each, grouped
by message size; the figure's whisker spans the row's (min-max).
"""

import argparse
import html
import re
import sys

# "asyncio     64B  AsyncDispatcher   475,000 (470,000-480,000)" or
# "   64B  SyncDispatcher  573,000 (560,000-580,000)"
ROW = re.compile(r"^(?:(asyncio|uvloop)\s+)?\s*(\d+)B\s+(.+?)\s{2,}([\d,]+) \(([\d,]+)-([\d,]+)\)$")

BAR, GAP, LABEL_W, CHART_W, TITLE_H = 16, 6, 330, 420, 28
OURS = ("ThreadedDispatcher", "SyncDispatcher", "AsyncDispatcher", "AsyncQueue")


def rows_of(paths, exclude=None):
    """{size: [(label, rate, low, high)]} in the order the files give them."""
    by_size = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = ROW.match(line.rstrip())
                if not m:
                    continue
                loop, size, name, rate, low, high = m.groups()
                label = f"{name} ({loop})" if loop else name
                if exclude and re.search(exclude, label):
                    continue
                values = [int(v.replace(",", "")) for v in (rate, low, high)]
                by_size.setdefault(int(size), []).append((label, *values))
    return by_size


def svg(by_size, title):
    top = max(high for rows in by_size.values() for *_, high in rows)
    scale = CHART_W / top
    height = TITLE_H + sum(TITLE_H + len(rows) * (BAR + GAP) for rows in by_size.values()) + 30
    width = LABEL_W + CHART_W + 120
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="10" y="18" font-size="14" font-weight="bold">{html.escape(title)}</text>']
    y = TITLE_H
    for size, rows in by_size.items():
        out.append(f'<text x="10" y="{y + 18}" font-weight="bold">{size}-byte messages</text>')
        y += TITLE_H
        for label, rate, low, high in rows:
            w = rate * scale
            out.append(f'<text x="{LABEL_W - 8}" y="{y + BAR - 4}" text-anchor="end">'
                       f'{html.escape(label)}</text>')
            fill = "#4878a8" if label.startswith(OURS) else "#a8a8a8"
            out.append(f'<rect x="{LABEL_W}" y="{y}" width="{w:.1f}" height="{BAR}" '
                       f'fill="{fill}"/>')
            cy = y + BAR / 2
            out.append(f'<line x1="{LABEL_W + low * scale:.1f}" x2="{LABEL_W + high * scale:.1f}" '
                       f'y1="{cy}" y2="{cy}" stroke="black"/>')
            out.append(f'<text x="{LABEL_W + max(w, high * scale) + 6:.1f}" y="{y + BAR - 4}">'
                       f'{rate / 1e6:.2f} M/s</text>')
            y += BAR + GAP
    out.append(f'<text x="{LABEL_W}" y="{height - 8}" fill="#555">messages per second, median '
               'of the runs; the line spans their range; grey: the peers</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("results", nargs="+", help="saved output of the benchmark scripts")
    ap.add_argument("-o", "--output", required=True, help="the SVG file to write")
    ap.add_argument("--title", default="From a native producer to a Python callback")
    # Rows that are not deliveries (a producer's pushes alone) or are a
    # peer's rather than ours are left out unless asked for.
    ap.add_argument("--exclude", default="reader busy|producer alone",
                    help="leave out rows whose label matches this regular expression")
    args = ap.parse_args(argv)
    by_size = rows_of(args.results, args.exclude)
    if not by_size:
        print("no rows of messages per second in " + ", ".join(args.results), file=sys.stderr)
        return 1
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(svg(by_size, args.title))
    return 0


if __name__ == "__main__":
    sys.exit(main())
