"""Bulk load: INSERT BULK, then a BULKLOAD (0x07) message of COLMETADATA, rows and DONE (methods of Session).

`INSERT BULK table (column type, ...) [WITH (option, ...)]` arrives as a SQL
batch and is answered with a DONE; the server then waits for the rows. The
options CHECK_CONSTRAINTS, FIRE_TRIGGERS, TABLOCK, KEEP_NULLS, KEEP_IDENTITY,
ROWS_PER_BATCH, KILOBYTES_PER_BATCH and ORDER are accepted; KEEP_NULLS keeps a
NULL where the column has a default (else the default fills it), KEEP_IDENTITY
(or SET IDENTITY_INSERT ON) keeps the identity values sent (else the server
numbers the rows). All rows go in as one statement: all or none."""
import re
import sqlite3

from . import sqltypes as st
from . import tokens as tk
from .errors import ProtocolError, SqlError
from .lexer import tokenize, kw
from .sqlcommon import _object_name
from .typeinfo import Reader, read_type_info, read_value

INSERT_BULK = re.compile(r'^\s*insert\s+bulk\s', re.I)
OPTIONS = {'CHECK_CONSTRAINTS', 'FIRE_TRIGGERS', 'TABLOCK', 'KEEP_NULLS', 'KEEP_IDENTITY', 'ROWS_PER_BATCH',
           'KILOBYTES_PER_BATCH', 'ORDER'}
TOK_ROW, TOK_NBCROW, TOK_COLMETADATA = 0xD1, 0xD2, 0x81
TOK_DONE = 0xFD
MAX_COLUMNS = 4096


class BulkHandling:
    def insert_bulk(self, text):
        """The INSERT BULK statement: remembers the table, columns and options."""
        toks = tokenize(text)
        name, i = _object_name(toks, 2)
        tab = self.engine.table(name, required=False)
        if tab is None:
            raise SqlError(208, 16, "Invalid object name '%s'." % name)
        names = []
        if i < len(toks) and toks[i][1] == '(':
            end = self.engine._close_paren(toks, i)
            for part in self.engine._split_commas(toks[i + 1:end]):
                cname = part[0][1]
                if tab.column(cname) is None:
                    raise SqlError(207, 16, "Invalid column name '%s'." % cname)
                names.append(tab.column(cname).name)
            i = end + 1
        options = set()
        if i < len(toks) and kw(toks[i], 'WITH'):
            if i + 1 >= len(toks) or toks[i + 1][1] != '(':
                raise SqlError(102, 15, "Incorrect syntax near 'WITH'.")
            end = self.engine._close_paren(toks, i + 1)
            for part in self.engine._split_commas(toks[i + 2:end]):
                opt = part[0][1].upper()
                if opt not in OPTIONS:
                    raise SqlError(102, 15, "Incorrect syntax near '%s'." % part[0][1])
                options.add(opt)
            i = end + 1
        if i < len(toks):
            raise SqlError(102, 15, "Incorrect syntax near '%s'." % toks[i][1])
        self.bulk = {'table': tab, 'columns': names or [c.name for c in tab.columns], 'options': sorted(options)}
        self.log('insert_bulk', table=tab.name, columns=self.bulk['columns'], options=self.bulk['options'])
        self.response.done(tk.TOK_DONE, 0, 0, 0)

    def on_bulk(self, payload):
        pending, self.bulk = getattr(self, 'bulk', None), None
        if pending is None:
            raise ProtocolError('BULKLOAD message without INSERT BULK before it')
        infos, names, rows = self.parse_bulk(payload)
        self.log('bulk', table=pending['table'].name, columns=names, rows=len(rows))
        tab = pending['table']
        for n in names:
            if tab.column(n) is None:
                self.error(SqlError(207, 16, "Invalid column name '%s'." % n))
                return
        options = set(pending['options'])
        e = self.engine
        keep_identity = 'KEEP_IDENTITY' in options or e.identity_insert_on(tab)

        def load(_toks, _scope):
            saved = e.settings.get('identity_insert')
            e.settings['identity_insert'] = keep_identity
            # CHECK constraints hold for a bulk load only when it asks for them (CHECK_CONSTRAINTS)
            e.con.execute('PRAGMA ignore_check_constraints = %s' % ('OFF' if 'CHECK_CONSTRAINTS' in options
                                                                     else 'ON'))
            try:
                for row in rows:
                    cols, values = [], []
                    for n, v in zip(names, row):
                        c = tab.column(n)
                        if c.identity and not keep_identity:
                            continue                 # numbered by the server
                        if v is None and c.default is not None and 'KEEP_NULLS' not in options:
                            continue                 # the default fills it
                        cols.append(c.name)
                        values.append(v)
                    e._insert_rows(tab, cols, [values])
            finally:
                e.con.execute('PRAGMA ignore_check_constraints = OFF')
                if saved is None:
                    e.settings.pop('identity_insert', None)
                else:
                    e.settings['identity_insert'] = saved

        try:
            e.statement_tokens = None          # an INSERT, whatever the batch before held
            try:
                e.run_write(load, None, None)
            except sqlite3.Error as err:
                raise e._sqlite_error(err)      # a duplicate key, a CHECK: the error SQL Server gives
        except SqlError as err:
            self.error(err)
            return
        e.rowcount = len(rows)
        self.response.done(tk.TOK_DONE, tk.DONE_COUNT, 0, len(rows))

    def parse_bulk(self, payload):
        """COLMETADATA, ROW/NBCROW tokens and the closing DONE of a BULKLOAD message;
        the DONE may be left out (FreeTDS sends none): the rows then end the message."""
        r = Reader(payload)
        if r.u8() != TOK_COLMETADATA:
            raise ProtocolError('BULKLOAD message does not start with COLMETADATA')
        count = r.u16()
        if not 1 <= count <= MAX_COLUMNS:
            raise ProtocolError('BULKLOAD COLMETADATA with %d columns' % count)
        infos, names = [], []
        for _ in range(count):
            r.u32() if self.version >= st.TDS72 else r.u16()     # user type
            r.u16()                                              # flags
            info = read_type_info(r, nested=True)
            if info['code'] in (st.TEXT, st.NTEXT, st.IMAGE):
                for _ in range(r.u8()):                          # table name parts
                    r.us_varchar()
            infos.append(info)
            names.append(r.b_varchar())
        rows = []
        while r.remaining():
            token = r.u8()
            if token == TOK_ROW:
                rows.append([read_value(r, info, column=True) for info in infos])
            elif token == TOK_NBCROW:
                bitmap = r.take((count + 7) // 8)
                rows.append([None if bitmap[k // 8] >> (k % 8) & 1 else read_value(r, info, column=True)
                             for k, info in enumerate(infos)])
            elif token == TOK_DONE:
                r.take(12 if self.version >= st.TDS72 else 8)
                break
            else:
                raise ProtocolError('BULKLOAD token 0x%02X' % token)
        if r.remaining():
            raise ProtocolError('%d bytes after the BULKLOAD DONE' % r.remaining())
        return infos, names, rows
