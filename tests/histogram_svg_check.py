#!/usr/bin/env python3
"""Checks a histogram SVG: usage histogram_svg_check.py FILE [flat], with the
expected title in VANTORELL_TEST_TITLE. The file must parse as XML, its title
must read that title, and it must carry the words
of the legend and axes and the seven dashed flat lines (legend and six panels).
With "flat", every value of the image occurs equally often, so each panel's bars
must end exactly on its flat line."""
import os
import re
import sys
import xml.etree.ElementTree as ET

NS = "{http://www.w3.org/2000/svg}"


def main():
    path, title = sys.argv[1], os.environ["VANTORELL_TEST_TITLE"]
    flat = len(sys.argv) > 2
    root = ET.parse(path).getroot()  # raises on malformed XML or bad UTF-8
    failures = []
    svg_title = root.find(NS + "title")
    if svg_title is None or title not in svg_title.text.replace("\u2009", ""):
        failures.append(f"title {svg_title.text if svg_title is not None else None!r}")
    texts = [t.text or "" for t in root.iter(NS + "text")]
    if not any(title in t.replace("\u2009", "") for t in texts):
        failures.append("no visible title")
    words = set(w for t in texts for w in re.findall(r"[\w/]+", t))
    for word in ("plain", "cipher", "R", "G", "B", "value", "count", "N/256", "0", "255"):
        if word not in words:
            failures.append(f"no word {word!r}")
    dashed = [line for line in root.iter(NS + "line") if line.get("stroke-dasharray")]
    if len(dashed) != 7:
        failures.append(f"{len(dashed)} dashed lines")
    if flat:
        bars = [p for p in root.iter(NS + "path") if p.get("fill") not in (None, "none")]
        if len(bars) != 6:
            failures.append(f"{len(bars)} bar outlines")
        for bar in bars:
            left, bottom = map(float, re.match(r"M([\d.]+) ([\d.]+)", bar.get("d")).groups())
            heights = set(float(v) for v in re.findall(r"V([\d.]+)H", bar.get("d")))
            # The panel's flat line: same left edge, the nearest above the bottom.
            line = [d for d in dashed if float(d.get("x1")) == left and float(d.get("y1")) <= bottom]
            line = sorted(line, key=lambda d: bottom - float(d.get("y1")))[:1]
            if len(heights) != 1 or len(line) != 1 or float(line[0].get("y1")) != heights.pop():
                failures.append(f"panel at {left}: the bars are not on the flat line")
    for failure in failures:
        print(f"{path}: {failure}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
