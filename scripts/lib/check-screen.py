#!/usr/bin/env python3
# Checks a screenshot (binary PPM) of the station: both photos shown, each centred in its half of the
# window's real width, and nothing red.
#   check-screen.py SHOT.ppm ENTRANCE_RGB EXIT_RGB   (colours as six hexadecimal digits)
import sys
data = open(sys.argv[1], 'rb').read()
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos+1].isspace(): pos += 1
    if data[pos:pos+1] == b'#':
        pos = data.index(b'\n', pos); continue
    start = pos
    while not data[pos:pos+1].isspace(): pos += 1
    fields.append(data[start:pos])
pos += 1
width, height = int(fields[1]), int(fields[2])
pixels = data[pos:pos + width * height * 3]
def rgb(colour):
    return tuple(int(colour[i:i+2], 16) for i in (0, 2, 4))
class Box:
    def __init__(self): self.count, self.left, self.right = 0, width, -1
    def add(self, x):
        self.count += 1
        self.left, self.right = min(self.left, x), max(self.right, x)
    def centre(self): return (self.left + self.right) / 2
# The window's own grey, between the header band and the bottom bar, tells where the window really
# is on the screen, whatever size the station believes it has.
entrance_rgb, exit_rgb, grey = rgb(sys.argv[2]), rgb(sys.argv[3]), (0xE0, 0xE0, 0xE0)
entrance, exit_, window = Box(), Box(), Box()
red = 0
def near(r, g, b, target, tolerance):
    return abs(r - target[0]) < tolerance and abs(g - target[1]) < tolerance and abs(b - target[2]) < tolerance
# Every second row is plenty for boxes this size and keeps a look well inside the ten seconds a
# person stays in a pane.
for y in range(0, height, 2):
    row = pixels[y * width * 3:(y + 1) * width * 3]
    for x in range(width):
        r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
        if near(r, g, b, grey, 4):
            window.add(x)
        elif r > 200 and g < 60 and b < 60:
            red += 1
        elif near(r, g, b, entrance_rgb, 24):
            entrance.add(x)
        elif near(r, g, b, exit_rgb, 24):
            exit_.add(x)
window_width = window.right - window.left + 1
middle = window.left + window_width / 2
print(f"{width}x{height}: window x {window.left}..{window.right} ({window_width} px wide), "
      f"entrance photo {entrance.count} px at x {entrance.left}..{entrance.right}, "
      f"exit photo {exit_.count} px at x {exit_.left}..{exit_.right}, red {red} px")
checks = {
    'both photos shown': entrance.count > 1000 and exit_.count > 1000,
    'nothing red': red == 0,
    'the window spans the whole picture': window.left == 0 and window_width == width,
    'the entrance photo in the left half': entrance.right < middle,
    'the exit photo in the right half': exit_.left >= middle,
    'the entrance photo centred at a quarter': abs(entrance.centre() - (window.left + window_width / 4)) <= 3,
    'the exit photo centred at three quarters': abs(exit_.centre() - (window.left + window_width * 3 / 4)) <= 3,
}
failed = [what for what, ok in checks.items() if not ok]
if failed:
    print("not yet: " + "; ".join(failed))
sys.exit(1 if failed else 0)
