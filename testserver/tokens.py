"""Builders for the tokens of a server response (MS-TDS 2.2.7)."""
import struct

from . import sqltypes as st
from .typeinfo import _b_varchar, _us_varchar

DONE_FINAL, DONE_MORE, DONE_ERROR, DONE_INXACT, DONE_COUNT, DONE_ATTN, DONE_SRVERROR = 0, 1, 2, 4, 0x10, 0x20, 0x100
TOK_DONE, TOK_DONEPROC, TOK_DONEINPROC = 0xFD, 0xFE, 0xFF

CMD_SELECT, CMD_INSERT, CMD_DELETE, CMD_UPDATE = 0xC1, 0xC3, 0xC4, 0xC5
CMD_OTHER = 0


def done(status=0, cmd=0, count=0, version=st.TDS74, token=TOK_DONE):
    if version >= st.TDS72:
        return struct.pack('<BHHQ', token, status, cmd, count)
    return struct.pack('<BHHL', token, status, cmd, count & 0xFFFFFFFF)


def _varlen(token, body):
    return struct.pack('<BH', token, len(body)) + body


def loginack(version, prog_name, prog_version):
    major, minor, build = prog_version
    body = b'\x01' + struct.pack('>L', version) + _b_varchar(prog_name) + bytes([major, minor, build >> 8, build & 0xFF])
    return _varlen(0xAD, body)


def envchange(kind, new, old):
    """ENVCHANGE with B_VARCHAR values for text kinds, bytes values otherwise."""
    def val(v):
        if isinstance(v, str):
            return _b_varchar(v)
        return bytes([len(v)]) + v
    return _varlen(0xE3, bytes([kind]) + val(new) + val(old))


def message(is_error, number, state, severity, text, server, proc='', line=1, version=st.TDS74):
    body = struct.pack('<lBB', number, state, severity) + _us_varchar(text) + _b_varchar(server) + _b_varchar(proc)
    body += struct.pack('<l', line) if version >= st.TDS72 else struct.pack('<H', line & 0xFFFF)
    return _varlen(0xAA if is_error else 0xAB, body)


def return_status(value):
    return struct.pack('<Bl', 0x79, value)


def user_type_bytes(wt, version):
    usertype = getattr(wt, 'user_type', 0)
    return struct.pack('<L', usertype) if version >= st.TDS72 else struct.pack('<H', usertype)


def colmetadata(columns, version):
    """columns: list of (name, WireType, flags)."""
    out = [struct.pack('<BH', 0x81, len(columns))]
    for name, wt, flags in columns:
        out.append(user_type_bytes(wt, version) + struct.pack('<H', flags) + wt.type_info())
        out.append(_b_varchar(name[:128]))
    return b''.join(out)


def row(wts, values):
    return b'\xd1' + b''.join(wt.encode(v) for wt, v in zip(wts, values))


def nbcrow(wts, values):
    bitmap = bytearray((len(values) + 7) // 8)
    body = []
    for i, (wt, v) in enumerate(zip(wts, values)):
        if v is None:
            bitmap[i // 8] |= 1 << (i % 8)
        else:
            body.append(wt.encode(v))
    return b'\xd2' + bytes(bitmap) + b''.join(body)


def return_value(ordinal, name, wt, value, version, udf=False):
    body = struct.pack('<H', ordinal) + _b_varchar(name) + bytes([0x02 if udf else 0x01])
    body += user_type_bytes(wt, version) + struct.pack('<H', 0x01) + wt.type_info(with_table=False) + wt.encode(value)
    return b'\xac' + body
