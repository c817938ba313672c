#pragma once
// An independent reference for sun times: NOAA's solar calculator (the Meeus-based spreadsheet
// formulas), run by Debian's Python. "E y m d lat lon zone" prints the local
// hours of sunrise and sunset on that local date ("up"/"down" for a day without
// the event, "none" when the event falls on a neighbouring date); "A epoch lat
// lon" prints the sun's altitude in degrees.
namespace tuvotest {
inline const char* const kNoaaScript = R"PY(
import sys, math
from datetime import datetime, timezone, timedelta
R = math.radians; D = math.degrees
def sun(jd):
    jc = (jd - 2451545.0) / 36525.0
    L0 = (280.46646 + jc * (36000.76983 + jc * 0.0003032)) % 360
    M = 357.52911 + jc * (35999.05029 - 0.0001537 * jc)
    e = 0.016708634 - jc * (0.000042037 + 0.0000001267 * jc)
    C = (math.sin(R(M)) * (1.914602 - jc * (0.004817 + 0.000014 * jc)) + math.sin(R(2 * M)) * (0.019993 - 0.000101 * jc)
         + math.sin(R(3 * M)) * 0.000289)
    app = L0 + C - 0.00569 - 0.00478 * math.sin(R(125.04 - 1934.136 * jc))
    obl = 23 + (26 + (21.448 - jc * (46.815 + jc * (0.00059 - jc * 0.001813))) / 60) / 60
    obl += 0.00256 * math.cos(R(125.04 - 1934.136 * jc))
    decl = math.asin(math.sin(R(obl)) * math.sin(R(app)))
    y = math.tan(R(obl / 2)) ** 2
    eqt = 4 * D(y * math.sin(2 * R(L0)) - 2 * e * math.sin(R(M)) + 4 * e * y * math.sin(R(M)) * math.cos(2 * R(L0))
                - 0.5 * y * y * math.sin(4 * R(L0)) - 1.25 * e * e * math.sin(2 * R(M)))
    return decl, eqt
def jd_of(ts): return ts / 86400.0 + 2440587.5
def event(day_ts, lat, lon, rise):
    # day_ts: UTC midnight of the solar day; returns UTC seconds of the event or 'up'/'down'
    t = day_ts + (12 - lon / 15) * 3600
    for _ in range(5):
        decl, eqt = sun(jd_of(t))
        c = math.cos(R(90.833)) / (math.cos(R(lat)) * math.cos(decl)) - math.tan(R(lat)) * math.tan(decl)
        if c >= 1: return 'down'
        if c <= -1: return 'up'
        ha = D(math.acos(c))
        mins = 720 - 4 * (lon + (ha if rise else -ha)) - eqt
        t = day_ts + mins * 60
    return t
for line in sys.stdin:
    f = line.split()
    if not f: continue
    if f[0] == 'E':
        y, m, d = int(f[1]), int(f[2]), int(f[3]); lat, lon, zone = float(f[4]), float(f[5]), float(f[6])
        base = datetime(y, m, d, tzinfo=timezone.utc).timestamp()
        lo, hi = base - zone * 3600, base - zone * 3600 + 86400
        out = []
        for rise in (1, 0):
            mid = event(base, lat, lon, rise)
            if isinstance(mid, str): out.append(mid); continue
            found = None
            for k in (-1, 0, 1):
                ev = event(base + k * 86400, lat, lon, rise)
                if not isinstance(ev, str) and lo <= ev < hi: found = ev
            out.append('none' if found is None else '%.6f' % ((found - lo) / 3600.0))
        print(*out)
    elif f[0] == 'A':
        ts, lat, lon = float(f[1]), float(f[2]), float(f[3])
        decl, eqt = sun(jd_of(ts))
        tst = ((ts % 86400) / 60 + eqt + 4 * lon) % 1440
        ha = tst / 4 - 180
        z = math.acos(math.sin(R(lat)) * math.sin(decl) + math.cos(R(lat)) * math.cos(decl) * math.cos(R(ha)))
        print('%.6f' % (90 - D(z)))
)PY";
}  // namespace tuvotest
