# The frame buffer's drawing rules, written again from their description, as
# an oracle for the C++ drawing code. One query per line: operations separated
# by ";" drawn into a fresh 128 x 64 buffer; the answer is its 1024 bytes in hex.
#   px x y c | h x y len c | v x y len c | line x0 y0 x1 y1 c | rect x y w h c
#   fill x y w h c | circle x y r c | fcircle x y r c | quads x y r q c
#   bar x y w h p c | page <json>   (a page without text, scroll 0, no focus)
import json
import sys

W, H = 128, 64


class Buf:
    def __init__(self):
        self.b = bytearray(1024)

    def px(self, x, y, c):
        if not (0 <= x < W and 0 <= y < H):
            return
        i, m = x + W * (y // 8), 1 << (y % 8)
        if c == 0:
            self.b[i] |= m
        elif c == 1:
            self.b[i] &= ~m & 0xFF
        elif c == 2:
            self.b[i] ^= m

    def h(self, x, y, n, c):
        for i in range(n):
            self.px(x + i, y, c)

    def v(self, x, y, n, c):
        for i in range(n):
            self.px(x, y + i, c)

    def line(self, x0, y0, x1, y1, c):
        steep = abs(y1 - y0) > abs(x1 - x0)
        if steep:
            x0, y0, x1, y1 = y0, x0, y1, x1
        if x0 > x1:
            x0, x1, y0, y1 = x1, x0, y1, y0
        dx, dy = x1 - x0, abs(y1 - y0)
        err = dx // 2
        step = 1 if y0 < y1 else -1
        y = y0
        for x in range(x0, x1 + 1):
            if steep:
                self.px(y, x, c)
            else:
                self.px(x, y, c)
            err -= dy
            if err < 0:
                y += step
                err += dx

    def rect(self, x, y, w, h, c):
        self.h(x, y, w, c)
        self.v(x, y, h, c)
        self.v(x + w - 1, y, h, c)
        self.h(x, y + h - 1, w, c)

    def fill(self, x, y, w, h, c):
        for i in range(w):
            self.v(x + i, y, h, c)

    @staticmethod
    def steps(r, first_always):
        # midpoint rule: (x, y) after each step
        x, y, d = 0, r, 1 - r
        out = []
        while True:
            if not first_always and not x < y:
                break
            x += 1
            if d < 0:
                d += 2 * x + 3
            else:
                y -= 1
                d += 2 * x - 2 * y + 5
            out.append((x, y))
            if first_always and not x < y:
                break
        return out

    def circle(self, x0, y0, r, c):
        for x, y in self.steps(r, True):
            for a, b in ((x, y), (-x, y), (x, -y), (-x, -y), (y, x), (-y, x), (y, -x), (-y, -x)):
                self.px(x0 + a, y0 + b, c)
        for a, b in ((r, 0), (0, r), (-r, 0), (0, -r)):
            self.px(x0 + a, y0 + b, c)

    def fcircle(self, x0, y0, r, c):
        for x, y in self.steps(r, True):
            self.h(x0 - x, y0 - y, 2 * x, c)
            self.h(x0 - x, y0 + y, 2 * x, c)
            self.h(x0 - y, y0 - x, 2 * y, c)
            self.h(x0 - y, y0 + x, 2 * y, c)
        self.h(x0 - r, y0, 2 * r, c)

    def quads(self, x0, y0, r, q, c):
        for x, y in self.steps(r, False):
            if q & 1:
                self.px(x0 + x, y0 - y, c); self.px(x0 + y, y0 - x, c)
            if q & 2:
                self.px(x0 - y, y0 - x, c); self.px(x0 - x, y0 - y, c)
            if q & 4:
                self.px(x0 - y, y0 + x, c); self.px(x0 - x, y0 + y, c)
            if q & 8:
                self.px(x0 + x, y0 + y, c); self.px(x0 + y, y0 + x, c)
        if q & 1 and q & 8: self.px(x0 + r, y0, c)
        if q & 4 and q & 8: self.px(x0, y0 + r, c)
        if q & 2 and q & 4: self.px(x0 - r, y0, c)
        if q & 1 and q & 2: self.px(x0, y0 - r, c)

    def bar(self, x, y, w, h, p, c):
        p = max(0, min(100, p))
        r = h // 2
        self.quads(x + r, y + r, r, 6, c)
        self.h(x + r, y, w - 2 * r + 1, c)
        self.h(x + r, y + h, w - 2 * r + 1, c)
        self.quads(x + w - r, y + r, r, 9, c)
        f = (w - 2 * r + 1) * p // 100
        self.fcircle(x + r, y + r, r - 2, c)
        self.fill(x + r + 1, y + 2, f, h - 3, c)
        self.fcircle(x + r + f, y + r, r - 2, c)

    def page(self, doc, scroll=0):
        lowest = 0
        for e in doc.get('elements', []):
            t = e.get('type', '')
            if not t:
                continue
            x, y = e.get('x', 0), e.get('y', 0)
            col = {'black': 1, 'inverse': 2}.get(e.get('color'), 0)
            sy = y - scroll
            if t == 'Line':
                x2, y2 = e.get('x2', x), e.get('y2', y)
                if y == y2:
                    self.h(min(x, x2), sy, abs(x2 - x) + 1, col)
                elif x == x2:
                    self.v(x, min(y, y2) - scroll, abs(y2 - y) + 1, col)
                else:
                    self.line(x, y - scroll, x2, y2 - scroll, col)
                lowest = max(lowest, min(y, y2) + abs(y2 - y) + 1)
            elif t == 'Rectangle':
                w, h = e.get('width', 0), e.get('height', 0)
                (self.fill if e.get('fill') else self.rect)(x, sy, w, h, col)
                lowest = max(lowest, y + h)
            elif t == 'Circle':
                r = e.get('radius', 0)
                (self.fcircle if e.get('fill') else self.circle)(x, sy, r, col)
                lowest = max(lowest, y - r + 2 * r)
        height = max(doc.get('canvas', doc.get('height', 64)), lowest)
        if height > 64:
            for yy in range(0, 63, 2):
                self.px(127, yy, 0)
            t = max(4, 4096 // height)
            top = max(0, scroll * 64 // height)
            if top + t > 64:
                top = 64 - t
            self.fill(126, top, 2, t, 0)


for line in sys.stdin:
    b = Buf()
    for op in line.strip().split(';'):
        op = op.strip()
        if not op:
            continue
        name, _, rest = op.partition(' ')
        if name == 'page':
            b.page(json.loads(rest))
            continue
        args = [int(v) for v in rest.split()]
        getattr(b, name)(*args)
    print(b.b.hex(), flush=True)
