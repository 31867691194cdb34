"""Packet types, PRELOGIN options and other numbers of the wire protocol."""
from . import sqltypes as st

PT_BATCH, PT_RPC, PT_ATTENTION, PT_TM, PT_LOGIN7, PT_PRELOGIN, PT_REPLY = 1, 3, 6, 14, 16, 18, 4
PT_BULK = 7
PRELOGIN_NAMES = {0: 'VERSION', 1: 'ENCRYPTION', 2: 'INSTOPT', 3: 'THREADID', 4: 'MARS', 5: 'TRACEID',
                  6: 'FEDAUTHREQUIRED', 7: 'NONCEOPT'}
ENC_OFF, ENC_ON, ENC_NOT_SUP, ENC_REQ = 0, 1, 2, 3
VERSIONS = {'7.1': st.TDS71, '7.2': st.TDS72, '7.3A': st.TDS73A, '7.3': st.TDS73B, '7.3B': st.TDS73B,
            '7.4': st.TDS74}
PROC_IDS = {1: 'sp_cursor', 2: 'sp_cursoropen', 3: 'sp_cursorprepare', 4: 'sp_cursorexecute',
            5: 'sp_cursorprepexec', 6: 'sp_cursorunprepare', 7: 'sp_cursorfetch', 8: 'sp_cursoroption',
            9: 'sp_cursorclose', 10: 'sp_executesql', 11: 'sp_prepare', 12: 'sp_execute', 13: 'sp_prepexec',
            14: 'sp_prepexecrpc', 15: 'sp_unprepare'}


def deobfuscate(raw):
    return bytes((((b ^ 0xA5) << 4) & 0xF0) | (((b ^ 0xA5) >> 4) & 0x0F) for b in raw)

