"""The demo's raster-to-PNG step: a PWG raster's runs, literals, line repeats and end-of-line fills decoded to
the pixels the PNG holds, for 8-bit grey and 1-bit black rasters."""

import os
import struct
import tempfile
import unittest
import zlib

import demo_cloud


def pwg(width, height, bits_per_pixel, color_space, bytes_per_line, body):
    header = bytearray(1796)
    struct.pack_into(">8I", header, 372, width, height, 0, bits_per_pixel, bits_per_pixel, bytes_per_line, 0,
                     color_space)
    return b"RaS2" + bytes(header) + body


def png_rows(path):
    """The grey rows of an 8-bit grey PNG with one IDAT chunk and no filters."""
    with open(path, "rb") as png:
        data = png.read()
    width, height = struct.unpack(">II", data[16:24])
    at, idat = 8, b""
    while at < len(data):
        length = struct.unpack(">I", data[at:at + 4])[0]
        if data[at + 4:at + 8] == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width + 1
    return [list(raw[row * stride + 1:(row + 1) * stride]) for row in range(height)]


class PwgToPngTest(unittest.TestCase):
    def convert(self, raster):
        with tempfile.TemporaryDirectory() as folder:
            source, target = os.path.join(folder, "job-1.pwg"), os.path.join(folder, "job-1.png")
            with open(source, "wb") as out:
                out.write(raster)
            size = demo_cloud.pwg_to_png(source, target)
            return size, png_rows(target)

    def test_grey_runs_literals_repeats_and_fill(self):
        # Line 1, shown twice: 2 × black, then the literals 0x80 0x40, then white to the end (128).
        # Line 2: a run of 6 × 0x10.
        body = bytes([1, 1, 0x00, 255, 0x80, 0x40, 128]) + bytes([0, 5, 0x10])
        size, rows = self.convert(pwg(6, 3, 8, 18, 6, body))
        self.assertEqual(size, (6, 3))
        self.assertEqual(rows, [[0, 0, 0x80, 0x40, 255, 255], [0, 0, 0x80, 0x40, 255, 255], [0x10] * 6])

    def test_black_bits_become_black_pixels(self):
        # 10 pixels wide, 2 bytes a line: 0b10100000 0b01000000, then a line filled with no ink.
        body = bytes([0, 255, 0b10100000, 0b01000000]) + bytes([0, 128])
        size, rows = self.convert(pwg(10, 2, 1, 3, 2, body))
        self.assertEqual(size, (10, 2))
        self.assertEqual(rows, [[0, 255, 0, 255, 255, 255, 255, 255, 255, 0], [255] * 10])

    def test_other_files_are_refused(self):
        with self.assertRaises(ValueError):
            self.convert(b"%PDF-1.7\n")


if __name__ == "__main__":
    unittest.main()
