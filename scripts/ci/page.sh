#!/bin/sh
# The table's page as a vendor opens it: headless Chromium (Debian's package) renders PAGE into a
# screenshot, kept at PNG, and its DOM. Passes where the verdict's mark says VERDICT (worse, not
# worse, cannot tell yet) in its colour, where each chart is drawn (the judged build's and its
# baseline's colours painted in the screenshot; in the DOM a dot for each build's rate and for
# its crash-free printers, and dots for the days' rates, hours and printers) and where the builds'
# table on the page holds the figures of the text table (BUILDS: the output of
# korvelW618Failures --builds). Usage: sh scripts/ci/page.sh PAGE BUILDS PNG VERDICT
set -eu
page=$(realpath "$1") builds=$2 png=$3 verdict=$4
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
mkdir -p "$(dirname "$png")"
# As root, Chromium runs only without its sandbox; the profile is a scratch one.
browse() {
    timeout 120 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$profile" \
        --window-size=1280,2200 "$@" "file://$page" 2>>"$profile/chromium.log"
}
browse --screenshot="$png" >/dev/null || { cat "$profile/chromium.log"; exit 1; }
browse --dump-dom >"$profile/dom.html" || { cat "$profile/chromium.log"; exit 1; }
python3 - "$profile/dom.html" "$builds" "$png" "$verdict" <<'EOF_CHECK'
import html.parser, struct, sys, zlib

dom, builds_text, png, verdict = sys.argv[1:5]
CHARTS = ("rates", "crash-free", "daily-rates", "daily-hours", "daily-printers")


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.svg, self.cell, self.rows, self.marks, self.verdict = None, None, [], dict.fromkeys(CHARTS, 0), None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "svg":
            self.svg = attrs.get("id")
        elif tag == "circle" and self.svg in CHARTS and attrs.get("class") in ("value", "day"):
            self.marks[self.svg] += 1
        elif tag == "div" and attrs.get("id") == "verdict":
            self.verdict = attrs.get("class", "")
        elif tag == "tr":
            self.rows.append({})
        elif tag == "td" and self.rows:
            self.cell = attrs.get("class", "")
            self.rows[-1][self.cell] = ""

    def handle_endtag(self, tag):
        if tag == "svg":
            self.svg = None
        elif tag == "td":
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.rows[-1][self.cell] += data


page = Page()
page.feed(open(dom, encoding="utf-8").read())
# The text table's rows: the build-id last, the rate before its "[low, high]".
text = {}
for line in open(builds_text, encoding="utf-8"):
    words = line.split()
    for i, word in enumerate(words):
        if word.startswith("[") and i > 0 and words[i - 1][0].isdigit():
            text[words[-1]] = (words[i - 1], words[i] + " " + words[i + 1])
            break
shown = {row["text build-id"]: (row["rate"], row["rate-interval"]) for row in page.rows if "text build-id" in row}
if not text or shown != text:
    sys.exit("the page's rates %s are not the text table's %s" % (shown, text))
if page.marks["rates"] != len(text) or page.marks["crash-free"] != len(text) or 0 in page.marks.values():
    sys.exit("charts without their marks: %s" % page.marks)
mark = "verdict " + verdict.replace(" yet", "").replace(" ", "-")
if page.verdict != mark:
    sys.exit("the verdict's mark is %r, not %r" % (page.verdict, mark))


def pixels(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG"
    at, chunks, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, "a PNG of another kind: %s" % (header,)
    step = 3 if colour == 2 else 4
    raw, stride, rows, previous = zlib.decompress(chunks), width * step, [], bytearray(width * step)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - step] if x >= step else 0
            b = previous[x]
            c = previous[x - step] if x >= step else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return rows, step


rows, step = pixels(png)
# The judged build's and its baseline's colours, and the verdict's mark in its own.
background = {"worse": (0xF8, 0xD0, 0xD0), "not-worse": (0xD4, 0xEF, 0xD4), "cannot-tell": (0xFC, 0xEF, 0xC7)}
for colour in ((0xD9, 0x5F, 0x02), (0x1B, 0x6C, 0xA8), background[mark.split()[1]]):
    painted = sum(1 for row in rows for x in range(0, len(row), step) if tuple(row[x:x + 3]) == colour)
    if painted < 100:
        sys.exit("the colour %02x%02x%02x painted on %d pixels only: a chart or the mark not drawn" % (colour + (painted,)))
print("the page: %s, %d builds' rates as the text table's, dots drawn %s, screenshot in %s"
      % (mark, len(text), page.marks, png))
EOF_CHECK
