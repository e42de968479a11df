#!/usr/bin/env python3
"""Helper of scripts/screenshots.sh: turns aha's HTML of a captured 80 x 25
screen into a page that shows it on an exact cell grid, and reads back the
page's own check of that grid.

    screenshots.py page FRAGMENT OUT.html TITLE   prints the window size "W,H"
    screenshots.py verify DOM                     exit 0 when the grid lined up

On the page every character outside ASCII sits in an inline box of exactly one
or two cells, as wide as the terminal drew it, so that a double-width Japanese
character takes two cells of the grid whatever the font does. A character that
a terminal may draw either way (the circles and arrows of the tools) gets the
one cell the capture gave it; the tools always leave a blank cell behind it,
and its glyph, two cells wide in the font, runs over that blank.

A script on the page measures where each of these boxes and each line end
landed and writes the result into a hidden element, which `verify` reads from
the DOM that the browser dumps.
"""

import html
import re
import sys
import unicodedata

COLUMNS = 80
ROWS = 25
CELL_W = 10  # pixels; the font's half-width advance at FONT_PX
CELL_H = 24
FONT_PX = 20
MARGIN = 16
FONT = "Noto Sans Mono CJK JP"

# The eight colours of the screen as the tools number them, in the pure
# digital tones of a DOS-era colour text screen. aha names them by these classes.
PALETTE = {
    "dimgray": "#000000",  # 0 black
    "blue": "#0000ff",  # 1
    "red": "#ff0000",  # 2
    "purple": "#ff00ff",  # 3 magenta
    "green": "#00ff00",  # 4
    "cyan": "#00ffff",  # 5
    "yellow": "#ffff00",  # 6
    "white": "#ffffff",  # 7
}

PAGE = """<!DOCTYPE html>
<html lang="ja">
<head>
<meta charset="utf-8">
<title>{title}</title>
<style>
html, body {{ margin: 0; background: #000; }}
body {{ padding: {margin}px; }}
#screen {{
  position: relative;
  width: {grid_w}px; height: {grid_h}px; overflow: hidden;
  font-family: '{font}'; font-size: {font_px}px; line-height: {cell_h}px;
  font-kerning: none; font-variant-ligatures: none; font-feature-settings: "palt" 0;
  white-space: pre; color: #fff; background: #000;
}}
#screen .w, #screen .n, #screen .e {{ display: inline-block; overflow: visible; vertical-align: baseline; }}
#screen .w {{ width: {wide_w}px; }}
#screen .n {{ width: {cell_w}px; }}
#screen .e {{ width: 0; }}
#probe {{ position: absolute; left: 0; top: 0; visibility: hidden; }}
{colours}
.underline {{ text-decoration: underline; }}
</style>
</head>
<body>
<div id="screen"><span id="probe">{probe}</span>{body}</div>
<pre id="check" hidden></pre>
<script>
(function () {{
  var screen = document.getElementById("screen");
  var origin = screen.getBoundingClientRect();
  var bad = [];
  var probe = document.getElementById("probe").getBoundingClientRect().width;
  if (Math.abs(probe - {grid_w}) > 0.01)
    bad.push("80 half-width cells are " + probe + "px, not {grid_w}px (is the font '{font}' installed?)");
  var marks = screen.querySelectorAll("[data-c]");
  for (var i = 0; i < marks.length && bad.length < 20; i++) {{
    var r = marks[i].getBoundingClientRect();
    var c = +marks[i].dataset.c, row = +marks[i].dataset.r;
    var x = r.left - origin.left, y = (r.top + r.bottom) / 2 - origin.top;
    if (Math.abs(x - c * {cell_w}) > 0.01 || Math.floor(y / {cell_h}) !== row)
      bad.push("row " + row + " column " + c + " drawn at x=" + x + " y=" + y + " (" + marks[i].className + ")");
  }}
  document.getElementById("check").textContent =
    bad.length ? "BAD " + bad.join("; ") : "OK " + marks.length + " cells checked";
}})();
</script>
</body>
</html>
"""

TOKEN = re.compile(r"(<[^>]*>|&#?\w+;)")


def cell_width(ch):
    """Cells the terminal gave the character (as glibc's wcwidth does in C.UTF-8)."""
    if unicodedata.combining(ch):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in "WF" else 1


def grid(fragment):
    """aha's fragment with every non-ASCII character boxed and every line end
    marked, each carrying the cell it must land on; fails when a row is wider
    than the screen or there are more rows than the screen has."""
    out = []
    row = col = 0

    def end_of_row():
        if col > COLUMNS:
            raise SystemExit("screenshots.py: row %d is %d cells wide, more than %d" % (row, col, COLUMNS))
        out.append('<span class="e" data-c="%d" data-r="%d"></span>' % (col, row))

    for token in TOKEN.split(fragment):
        if not token:
            continue
        if token.startswith("<"):
            out.append(token)
            continue
        if token.startswith("&"):
            out.append(token)
            col += 1
            continue
        for ch in token:
            if ch == "\n":
                end_of_row()
                out.append(ch)
                row += 1
                col = 0
            elif ord(ch) < 0x80:
                out.append(ch)
                col += 1
            else:
                w = cell_width(ch)
                if w == 0:
                    out.append(ch)
                else:
                    out.append('<span class="%s" data-c="%d" data-r="%d">%s</span>'
                               % ("w" if w == 2 else "n", col, row, html.escape(ch)))
                col += w
    if col:
        end_of_row()
        row += 1
    if row > ROWS:
        raise SystemExit("screenshots.py: the capture has %d rows, more than %d" % (row, ROWS))
    return "".join(out)


def page(fragment_path, out_path, title):
    with open(fragment_path, encoding="utf-8") as f:
        fragment = f.read()
    colours = "\n".join(".%s { color: %s; }\n.bg-%s { background-color: %s; }" % (name, value, name, value)
                        for name, value in PALETTE.items())
    colours += "\n.bg-black { background-color: #000; }"
    text = PAGE.format(title=html.escape(title), margin=MARGIN, grid_w=COLUMNS * CELL_W, grid_h=ROWS * CELL_H,
                       font=FONT, font_px=FONT_PX, cell_h=CELL_H, cell_w=CELL_W, wide_w=2 * CELL_W,
                       colours=colours, probe="0" * COLUMNS, body=grid(fragment))
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)
    print("%d,%d" % (COLUMNS * CELL_W + 2 * MARGIN, ROWS * CELL_H + 2 * MARGIN))


def verify(dom_path):
    with open(dom_path, encoding="utf-8", errors="replace") as f:
        dom = f.read()
    m = re.search(r'<pre id="check"[^>]*>([^<]*)</pre>', dom)
    if m is None:
        raise SystemExit("screenshots.py: the page did not run its grid check")
    result = html.unescape(m.group(1))
    if not result.startswith("OK"):
        raise SystemExit("screenshots.py: the grid does not line up: " + result)
    print(result)


def main(argv):
    if len(argv) == 5 and argv[1] == "page":
        page(argv[2], argv[3], argv[4])
    elif len(argv) == 3 and argv[1] == "verify":
        verify(argv[2])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
