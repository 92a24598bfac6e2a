#!/usr/bin/env python3
"""Writes the canned memory of the emulated Mares M2 (src/native/DeviceMaresEmuData.inc).

The image holds 41 dives from 2006 to 2010 in the M2's memory layout: the serial number
(BE16 at 0x0008), the end-of-profile pointer (BE16 at 0x008A) and the newest logbook slot
(0x008C), 50 logbook slots of 52 bytes from 0x0100, and the profile ring from 0x0B30 holding
the 2-byte depth samples of all dives, one dive after the other. Every dive has a descent, a bottom phase that drifts shallower,
an ascent, a safety stop at about 5 m when it is long enough, and a last sample near the
surface; each header's maximum depth is the deepest of its samples. The output is fully
determined by this script (no random module), so running it again gives the same file.

Usage: python3 scripts/gen_mares_emu_data.py > src/native/DeviceMaresEmuData.inc
"""

HEADER_BASE = 0x0100
SLOT_SIZE = 52
SLOTS = 50
PROFILE_BASE = 0x0B30
BLOCK2_SIZE = 6000  # 0x0B30 .. 0x229F
BLOCK3_SIZE = 2000  # 0x22A0 .. 0x2A6F
TOTAL_SAMPLES = 3997
FIRST_SAMPLES = 26
SERIAL = 8013
SERIAL_ADDRESS = 0x0008
END_POINTER_ADDRESS = 0x008A
NEWEST_INDEX_ADDRESS = 0x008C

# Trips: (date, [start times]); 41 dives in all, in the order the computer stored them.
TRIPS = [
    ("2006-04-02", ["00:05", "11:20", "15:45"]),
    ("2006-04-03", ["09:10", "14:30"]),
    ("2006-08-12", ["10:05", "14:50"]),
    ("2006-08-13", ["09:40", "13:55"]),
    ("2006-08-14", ["10:15"]),
    ("2007-05-19", ["11:00", "15:10"]),
    ("2007-05-20", ["09:30", "14:05"]),
    ("2007-09-08", ["10:45"]),
    ("2007-09-09", ["09:15", "13:40", "17:30"]),
    ("2008-02-23", ["08:50", "12:35", "16:20"]),
    ("2008-02-24", ["09:05", "13:15"]),
    ("2008-07-05", ["10:20", "14:45"]),
    ("2008-07-06", ["09:55"]),
    ("2009-03-14", ["11:30", "15:05"]),
    ("2009-03-15", ["10:00"]),
    ("2009-08-22", ["09:25", "13:50"]),
    ("2009-08-23", ["10:10", "14:20", "17:05"]),
    ("2010-06-27", ["09:45", "14:00"]),
    ("2010-06-28", ["09:35", "13:45", "17:10"]),
    ("2010-06-29", ["09:20", "14:14"]),
]

# Water temperature by month, whole degrees (a temperate sea, warmer in summer).
TEMP_BY_MONTH = {2: 13, 3: 14, 4: 16, 5: 18, 6: 22, 7: 24, 8: 25, 9: 23}


class Lcg:
    """A small fixed pseudo-random sequence so the data never depends on a library's generator."""

    def __init__(self, seed):
        self.state = seed

    def next(self, lo, hi):
        self.state = (self.state * 1103515245 + 12345) % (1 << 31)
        return lo + (self.state >> 8) % (hi - lo + 1)


def sample_counts(rng, dives):
    counts = [FIRST_SAMPLES] + [rng.next(55, 150) for _ in range(dives - 1)]
    # Spread the difference to the wanted total over the later dives.
    i = 1
    while sum(counts) != TOTAL_SAMPLES:
        step = 1 if sum(counts) < TOTAL_SAMPLES else -1
        counts[i] += step
        i = i + 1 if i + 1 < dives else 1
    assert all(20 <= c <= 255 for c in counts)
    return counts


def profile(rng, n, target):
    """Depths in tenths of a metre, one per 20 s sample."""
    for depth in range(target, 20, -10):
        descent_rate = rng.next(35, 55)   # 10.5 to 16.5 m/min
        ascent_rate = 25                  # 7.5 m/min
        stop = 9 if n >= 60 else 0        # 3 minutes at 5 m
        descent = -(-(depth - 12) // descent_rate)
        bottom_end = max(depth * 7 // 10, 60)
        ascent = -(-(bottom_end - 50) // ascent_rate)
        final = 2
        bottom = n - 1 - descent - ascent - stop - final
        if bottom >= 2:
            break
    else:
        raise SystemExit("dive too short for its depth")
    d = [12]
    for k in range(1, descent + 1):
        d.append(min(depth, 12 + k * descent_rate))
    # Bottom phase: drifting up from the deepest point, with small swell.
    for k in range(bottom):
        base = depth - (depth - bottom_end) * (k + 1) // bottom
        d.append(max(20, min(depth, base + rng.next(-4, 4))))
    for k in range(1, ascent + 1):
        d.append(max(50, bottom_end - k * ascent_rate))
    for _ in range(stop):
        d.append(50 + rng.next(-2, 2))
    d.append(28)
    d.append(rng.next(4, 9))
    assert len(d) == n, (len(d), n)
    return d


def encode_sample(depth, alarm=0, flags=0):
    assert 0 <= depth < 1024 and 0 <= alarm < 16 and flags in (0, 4, 8, 12)
    return bytes([depth & 0xFF, (alarm << 4) | flags | (depth >> 8)])


def main():
    rng = Lcg(20060402)
    dives = [(date, time) for date, times in TRIPS for time in times]
    assert len(dives) == 41
    counts = sample_counts(rng, len(dives))

    headers = bytearray(b"\xff" * (SLOTS * SLOT_SIZE))
    profile_bytes = bytearray()
    notes = []
    for i, ((date, time), n) in enumerate(zip(dives, counts)):
        year, month, day = (int(x) for x in date.split("-"))
        hour, minute = (int(x) for x in time.split(":"))
        target = 64 if i == 0 else rng.next(120, 380)
        depths = profile(rng, n, target)
        samples = [encode_sample(x) for x in depths]
        # A few events: an ascent-rate alarm and the two flag bits on single samples.
        if i in (7, 22, 35):
            k = n - 13
            samples[k] = encode_sample(depths[k], alarm=1)
        if i == 16:
            samples[n // 2] = encode_sample(depths[n // 2], flags=8)
        if i == 30:
            samples[n // 3] = encode_sample(depths[n // 3], flags=4)
        temp = TEMP_BY_MONTH[month] + (rng.next(-1, 1) if i else 0)
        pressure = [200, 210, 220, 230][rng.next(0, 3)]
        max_depth = max(depths)

        slot = bytearray(SLOT_SIZE)
        slot[0:2] = (year).to_bytes(2, "big")
        slot[2] = month
        slot[3] = day
        slot[4] = hour
        slot[5] = minute
        slot[7] = n
        slot[8:10] = max_depth.to_bytes(2, "big")
        slot[10] = temp
        slot[27:29] = pressure.to_bytes(2, "big")
        headers[i * SLOT_SIZE:(i + 1) * SLOT_SIZE] = slot
        notes.append((len(profile_bytes), f"dive {i + 1}: {date} {time}, {n} samples, "
                      f"max {max_depth / 10:.1f} m, {temp} C"))
        for s in samples:
            profile_bytes += s

    assert len(profile_bytes) == 2 * TOTAL_SAMPLES
    system = bytearray(b"\xff" * HEADER_BASE)
    system[SERIAL_ADDRESS:SERIAL_ADDRESS + 2] = SERIAL.to_bytes(2, "big")
    system[END_POINTER_ADDRESS:END_POINTER_ADDRESS + 2] = (PROFILE_BASE + len(profile_bytes)).to_bytes(2, "big")
    system[NEWEST_INDEX_ADDRESS] = len(dives) - 1
    profile_bytes += b"\xff" * (BLOCK2_SIZE + BLOCK3_SIZE - len(profile_bytes))

    out = []
    out.append("// Canned memory of the emulated Mares M2, written by scripts/gen_mares_emu_data.py;")
    out.append("// edit the script, not this file. Uppercase hexadecimal text, two characters per byte.")
    out.append("")
    out.append(f"// 0x0000-0x00FF: serial number {SERIAL} at 0x{SERIAL_ADDRESS:04X}, end of the newest profile")
    out.append(f"// 0x{PROFILE_BASE + 2 * TOTAL_SAMPLES:04X} at 0x{END_POINTER_ADDRESS:04X}, newest logbook slot {len(dives) - 1} at 0x{NEWEST_INDEX_ADDRESS:04X}.")
    out.append("static const char* const MARES_EMU_SYSTEM =")
    for k in range(0, HEADER_BASE, 32):
        out.append(f'    "{system[k:k + 32].hex().upper()}"')
    out.append("    ;")
    out.append("")
    out.append("// 0x0100-0x0B27: 50 header slots of 52 bytes (year, month, day, hour, minute, -,")
    out.append("// samples, max depth in 0.1 m, temperature, ..., start pressure at byte 27).")
    out.append("static const char* const MARES_EMU_HEADERS =")
    for k in range(SLOTS):
        text = headers[k * SLOT_SIZE:(k + 1) * SLOT_SIZE].hex().upper()
        label = notes[k][1] if k < len(notes) else "empty slot"
        out.append(f'    "{text}"  // {label}')
    out.append("    ;")
    starts = {off: label for off, label in notes}

    def block(name, first, size, title):
        out.append("")
        out.append(f"// {title}")
        out.append(f"static const char* const {name} =")
        line = ""
        for off in range(first, first + size, 2):
            if off in starts or off == first:
                if line:
                    out.append(f'    "{line}"')
                    line = ""
                if off in starts:
                    out.append(f"    // {starts[off]}")
                elif off < len(profile_bytes) and profile_bytes[off] != 0xFF:
                    out.append("    // (continued)")
            line += profile_bytes[off:off + 2].hex().upper()
            if len(line) == 80:
                out.append(f'    "{line}"')
                line = ""
        if line:
            out.append(f'    "{line}"')
        out.append("    ;")

    block("MARES_EMU_PROFILE_1", 0, BLOCK2_SIZE,
          "0x0B30-0x229F: depth samples, 20 s apart, 2 bytes each (depth in 0.1 m, alarm, flags).")
    block("MARES_EMU_PROFILE_2", BLOCK2_SIZE, BLOCK3_SIZE, "0x22A0-0x2A6F: the samples continued.")
    print("\n".join(out))


if __name__ == "__main__":
    main()
