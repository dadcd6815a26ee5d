"""Reader and writer of the network weight container (.qvnw).

The format is described in data/quorvane_weights_format.md. Tables are
(name, numpy float32 array) pairs kept in the model's order.
"""
import struct
import zlib

import numpy as np

MAGIC = b"QVNW"
VERSION = 1


def write(path, model, tables):
    """Writes the (name, array) pairs of `tables` as a weight file of `model`."""
    out = bytearray()
    out += MAGIC
    out += struct.pack("<I", VERSION)
    name = model.encode("ascii")
    out += struct.pack("<I", len(name)) + name
    out += struct.pack("<I", len(tables))
    for table_name, values in tables:
        values = np.ascontiguousarray(values, dtype="<f4")
        if not np.all(np.isfinite(values)):
            raise ValueError(f"{table_name} holds non-finite values")
        encoded = table_name.encode("ascii")
        out += struct.pack("<I", len(encoded)) + encoded
        out += struct.pack("<I", values.ndim)
        out += struct.pack(f"<{values.ndim}I", *values.shape)
        out += values.tobytes()
    out += struct.pack("<I", zlib.crc32(bytes(out)) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(out)


def read(path):
    """Returns (model, [(name, array)]) of a weight file, checking the checksum."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 20 or data[:4] != MAGIC:
        raise ValueError("not a weight file")
    (crc,) = struct.unpack_from("<I", data, len(data) - 4)
    if zlib.crc32(data[:-4]) & 0xFFFFFFFF != crc:
        raise ValueError("checksum mismatch")
    pos = 4
    (version,) = struct.unpack_from("<I", data, pos)
    pos += 4
    if version != VERSION:
        raise ValueError(f"format version {version}")
    (n,) = struct.unpack_from("<I", data, pos)
    pos += 4
    model = data[pos:pos + n].decode("ascii")
    pos += n
    (count,) = struct.unpack_from("<I", data, pos)
    pos += 4
    tables = []
    for _ in range(count):
        (n,) = struct.unpack_from("<I", data, pos)
        pos += 4
        name = data[pos:pos + n].decode("ascii")
        pos += n
        (rank,) = struct.unpack_from("<I", data, pos)
        pos += 4
        shape = struct.unpack_from(f"<{rank}I", data, pos)
        pos += 4 * rank
        size = int(np.prod(shape))
        values = np.frombuffer(data, dtype="<f4", count=size, offset=pos).reshape(shape)
        pos += 4 * size
        tables.append((name, values.copy()))
    if pos != len(data) - 4:
        raise ValueError("trailing bytes")
    return model, tables
