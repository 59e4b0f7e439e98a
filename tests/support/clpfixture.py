"""The testing library's file builders for Python (as clpfixture.h is for
C++): clipboard files from a list of entries, DIB headers and payloads, PNG
chunks. The clpimage tests and the hostile-cost benchmarks build their
inputs with these; each field is packed as the format stores it.
"""

import struct
import zlib

CLP_MAGIC = 0xC350
ENTRY_SIZE = 89  # format, dataLength, dataOffset, formatName[79]


def clp(*entries):
    """A clipboard file of (format, payload[, name[, length[, offset]]])
    entries, the payloads in order behind the directory. `length` and
    `offset`, where given and not None, are stored in place of the payload's
    own (to claim what the file does not hold); both wrap to 32 bits."""
    at = 4 + ENTRY_SIZE * len(entries)
    head = struct.pack("<HH", CLP_MAGIC, len(entries))
    body = b""
    for e in entries:
        fmt, payload, name, length, offset = tuple(e) + (b"", None, None)[len(e) - 2:]
        length = len(payload) if length is None else length
        offset = at + len(body) if offset is None else offset
        head += struct.pack("<HII79s", fmt, length & 0xFFFFFFFF, offset & 0xFFFFFFFF, name)
        body += payload
    return head + body


def dib_header(width, height, bpp, compression=0, size_image=0, resolution=(0, 0), clr_used=0, size=40):
    """The 40 bytes of a BITMAPINFOHEADER (biSize `size`), one plane."""
    return struct.pack("<IiiHHIIiiII", size, width, height, 1, bpp, compression, size_image,
                       resolution[0], resolution[1], clr_used, 0)


def dib(width, height, bpp, rows, palette=(), compression=0, masks=b""):
    """A CF_DIB payload: BITMAPINFOHEADER (3780 pixels per metre, the table's
    length as biClrUsed), masks, colour table (r, g, b), rows (bottom row
    first for a positive height), each padded to 32 bits."""
    stride = (width * bpp + 31) // 32 * 4
    data = b"".join(bytes(r).ljust(stride, b"\0") for r in rows)
    header = dib_header(width, height, bpp, compression, len(data), (3780, 3780), len(palette))
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + masks + table + data


def png_chunk(kind, data):
    """A PNG chunk: length, type, data, CRC of type and data."""
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
