"""ALL_HEADERS, SQL batches, RPC and transaction manager requests (methods of Session)."""
import struct

from . import sqltypes as st
from . import tokens as tk
from .errors import SqlError, ProtocolError
from .typeinfo import Reader, read_type_info, read_value
from .protocol import PROC_IDS
from .catalog import table_type_columns, procedure_params, describe_undeclared
from .bulk import INSERT_BULK
from .sqlcommon import SYSTEM_PROCEDURES, own_name, own_schema, own_database, _Abort
from .statements_session import DEFAULT_ARGUMENT



class RequestHandling:
    def read_headers(self, r):
        headers = {}
        if self.version < st.TDS72:
            return headers
        start = r.pos
        total = r.u32()
        if total < 4 or total > r.remaining() + 4:
            raise ProtocolError('ALL_HEADERS length %d' % total)
        end = start + total
        while r.pos < end:
            hlen = r.u32()
            if hlen < 6 or r.pos - 4 + hlen > end:
                raise ProtocolError('header length %d' % hlen)
            htype = r.u16()
            body = Reader(r.take(hlen - 6))
            if htype == 2:
                headers['transaction_descriptor'] = struct.unpack('<q', body.take(8))[0]
                headers['outstanding_requests'] = body.u32()
            elif htype == 1:
                headers['notification_id'] = body.take(body.u16()).decode('utf-16-le', 'replace')
                headers['ssb_deployment'] = body.take(body.u16()).decode('utf-16-le', 'replace')
                if body.remaining() >= 4:
                    headers['notify_timeout'] = body.u32()
            elif htype == 3:
                headers['trace_activity'] = body.take(body.remaining()).hex()
            else:
                headers['header_%d' % htype] = body.take(body.remaining()).hex()
        r.pos = end
        return headers

    def check_descriptor(self, headers):
        if not self.cfg.check_descriptor or 'transaction_descriptor' not in headers:
            return
        got = headers['transaction_descriptor']
        if self.engine.trancount and got != self.engine.tran_desc:
            self.log('descriptor_mismatch', got=got, expected=self.engine.tran_desc)
            raise SqlError(3989, 16, 'New request is not allowed to start because it should come with valid '
                           'transaction descriptor.')

    # ---- SQL batch ---------------------------------------------------------------------------------

    def on_batch(self, payload):
        r = Reader(payload)
        headers = self.read_headers(r)
        raw = r.take(r.remaining())
        if len(raw) % 2:
            raise ProtocolError('SQL batch text has an odd byte count')
        text = raw.decode('utf-16-le', 'replace')
        self.log('batch', text=text, headers=headers, raw=payload)
        self.done_token = tk.TOK_DONE
        try:
            self.check_descriptor(headers)
            if INSERT_BULK.match(text):
                self.insert_bulk(text)
                return
        except SqlError as e:
            self.error(e)
            return
        scope = self.engine.execute_batch(text)
        # a batch answer always ends in a DONE of its own; with the error bit when an error that a call passed
        # up ended the batch (that of an error in the batch's own statements came with it)
        if self.response.pending is None or self.response.pending[0] != tk.TOK_DONE:
            self.response.done(tk.TOK_DONE, tk.DONE_ERROR if scope.batch_ended else 0, 0, 0)

    # ---- RPC -----------------------------------------------------------------------------------------

    def on_rpc(self, payload):
        r = Reader(payload)
        headers = self.read_headers(r)
        calls = []
        while True:
            n = r.u16()
            if n == 0xFFFF:
                procid = r.u16()
                name = PROC_IDS.get(procid, '')
            else:
                if n > 1024:
                    raise ProtocolError('procedure name of %d characters' % n)
                procid = None
                name = r.take(n * 2).decode('utf-16-le', 'replace')
            flags = r.u16()
            params = []
            while r.remaining():
                b = r.data[r.pos]
                if (self.version >= st.TDS72 and b in (0xFF, 0xFE)) or (self.version < st.TDS72 and b == 0x80):
                    break
                pname = r.b_varchar()
                status = r.u8()
                info = read_type_info(r)
                value = read_value(r, info)
                params.append({'name': pname, 'status': status, 'type': info['type'], 'type_info': info['raw'],
                               'value': value, 'output': bool(status & 1)})
            calls.append((procid, name, flags, params))
            if r.remaining():
                r.u8()
                if not r.remaining():
                    break
            else:
                break
        for procid, name, flags, params in calls:
            self.log('rpc', procid=procid, name=name, flags=flags, headers=headers,
                     params=[{'name': p['name'], 'status': p['status'], 'type': p['type'].sql(),
                              'type_info': p['type_info'].hex(), 'value': p['value']} for p in params],
                     raw=payload)
        try:
            self.check_descriptor(headers)
        except SqlError as e:
            self.error(e)
            return
        for procid, name, flags, params in calls:
            self.rpc_flags = flags
            self.run_rpc(name, params)

    def run_rpc(self, name, params):
        self.done_token = tk.TOK_DONEINPROC
        lname = own_name(name).lower()
        status = 0
        returns = []     # (ordinal, name, SqlType, value)
        self.engine.call_failed = False
        try:
            if lname in SYSTEM_PROCEDURES:
                status, returns = self.system_procedure(lname, params, name)
            else:
                proc = self.engine.procedure(lname)
                if proc is None or not self.engine.schema_holds(own_schema(name), lname):
                    e = SqlError(2812, 16, "Could not find stored procedure '%s'." % name)
                    e.not_run = True
                    raise e
                args = [(p['name'] or None, p['type'], DEFAULT_ARGUMENT if p['status'] & 2 else p['value'],
                         p['output']) for p in params]
                status, outs = self.engine.call_procedure(proc, args)
                for k, p in enumerate(params):
                    if not p['output']:
                        continue
                    key = p['name'].lstrip('@').lower() if p['name'] else (proc.params[k][0] if k < len(proc.params) else None)
                    for oname, ot, ov in outs:
                        if oname == key:
                            returns.append((k, '@' + proc.spelled.get(oname, oname), ot, ov))
        except _Abort:
            # an error inside the procedure that SQL Server passes up ended the call (the error and its
            # statement's DONEINPROC told of it): the call's RETURNSTATUS (an RPC that ran has one) and DONEPROC
            # with the error bit, no OUTPUT values
            status, returns = 0, []
            self.engine.call_failed = True
        except SqlError as e:
            e.proc = e.proc or name
            if getattr(e, 'not_run', False):
                # a procedure that is not found or refuses its arguments does not run: no return status, and
                # the call's DONEPROC tells of the error (a return status is sent for a procedure that ran)
                self.error(e, done=False)
                self.response.done(tk.TOK_DONEPROC, tk.DONE_ERROR, 0, 0)
                self.done_token = tk.TOK_DONE
                return
            self.error(e)
            status = status or 0
        self.response.add(tk.return_status(status or 0))     # None: a call an error ended (see _call_ended)
        for ordinal, pname, t, value in returns:
            self.response.add(tk.return_value(ordinal, pname, self.wire(t, True), value, self.version))
        self.response.done(tk.TOK_DONEPROC, tk.DONE_ERROR if self.engine.call_failed else 0, 0, 0)
        self.done_token = tk.TOK_DONE

    def system_procedure(self, lname, params, name):
        """Runs one of SYSTEM_PROCEDURES, called by RPC or by EXEC in a batch; params
        as an RPC carries them. Returns (status, [(ordinal, name, SqlType, value) of outputs])."""
        status = 0
        returns = []
        if lname == 'sp_executesql':
            if not params:
                raise SqlError(201, 16, "Procedure or function 'sp_executesql' expects parameter '@statement', "
                               "which was not supplied.")
            for p, what in zip(params, ('statement', 'params')):
                if getattr(p['type'], 'name', None) in ('char', 'varchar', 'text'):
                    raise SqlError(214, 16, "Procedure expects parameter '@%s' of type 'ntext/nchar/nvarchar'."
                                   % what)
            stmt = params[0]['value']
            decl = params[1]['value'] if len(params) > 1 else None
            args = params[2:]
            with self.engine.in_database(own_database(name)):
                status, returns = self._exec_with_decls(stmt, decl, args, 2)
        elif lname == 'sp_prepare':
            self._need(params, 3, name)
            h = self._prepare(params[1]['value'], params[2]['value'])
            returns.append((0, params[0]['name'], st.SqlType('int'), h))
        elif lname == 'sp_prepexec':
            self._need(params, 3, name)
            h = self._prepare(params[1]['value'], params[2]['value'])
            returns.append((0, params[0]['name'], st.SqlType('int'), h))
            status, outs = self._exec_with_decls(params[2]['value'], params[1]['value'], params[3:], 3)
            returns += outs
        elif lname == 'sp_execute':
            self._need(params, 1, name)
            h = params[0]['value']
            if h not in self.prepared:
                raise SqlError(8179, 16, 'Could not find prepared statement with handle %s.' % h)
            decl, stmt = self.prepared[h]
            status, returns = self._exec_with_decls(stmt, decl, params[1:], 1)
        elif lname == 'sp_unprepare':
            self._need(params, 1, name)
            self.prepared.pop(params[0]['value'], None)
        elif lname == 'sp_table_type_columns_100':
            args = self._catalog_args(params, ['table_name', 'table_owner', 'table_qualifier', 'column_name',
                                               'odbcver', 'fusepattern'], name)
            columns, rows = table_type_columns(self.engine, args.get('table_name'), args.get('table_owner'))
            self.result(columns, rows)
            self.statement_done(tk.CMD_SELECT, len(rows))
        elif lname == 'sp_procedure_params_rowset':
            args = self._catalog_args(params, ['procedure_name', 'group_number', 'procedure_schema',
                                               'parameter_name'], name)
            columns, rows = procedure_params(self.engine, args.get('procedure_name'), args.get('group_number'),
                                             args.get('procedure_schema'), args.get('parameter_name'))
            self.result(columns, rows)
            self.statement_done(tk.CMD_SELECT, len(rows))
        elif lname == 'sp_describe_undeclared_parameters':
            args = self._catalog_args(params, ['tsql', 'params'], name)
            if args.get('tsql') is None:
                raise SqlError(201, 16, "Procedure or function 'sp_describe_undeclared_parameters' expects "
                               "parameter '@tsql', which was not supplied.")
            columns, rows = describe_undeclared(self.engine, args['tsql'], args.get('params'))
            self.result(columns, rows)
            self.statement_done(tk.CMD_SELECT, len(rows))
        elif lname.startswith('sp_cursor'):
            status, returns = self.cursor_rpc(lname, params, name)
        return status, returns

    @staticmethod
    def _catalog_args(params, names, proc):
        """Arguments of a catalog procedure by name or position: {name: value}."""
        out = {}
        for k, p in enumerate(params):
            key = p['name'].lstrip('@').lower() if p['name'] else (names[k] if k < len(names) else None)
            if key not in names:
                raise SqlError(8145, 16, '%s is not a parameter for procedure %s.' % (p['name'] or '@%d' % k, proc))
            out[key] = p['value']
        return out

    @staticmethod
    def _need(params, n, name):
        if len(params) < n:
            raise SqlError(201, 16, "Procedure or function '%s' expects %d parameters." % (name, n))

    def _prepare(self, decl, stmt):
        self.engine.parse_declarations(decl)
        h = self.next_handle
        self.next_handle += 1
        self.prepared[h] = (decl, stmt)
        return h

    def _exec_with_decls(self, stmt, decl, args, first_ordinal):
        decls = self.engine.parse_declarations(decl)
        bound = [(p['name'] or None, p['type'], DEFAULT_ARGUMENT if p['status'] & 2 else p['value'], p['output'])
                 for p in args]
        status, outs = self.engine.executesql(stmt, decl, bound)
        out_by_name = {n: (t, v) for n, t, v in outs}
        returns = []
        for k, p in enumerate(args):
            if not p['output']:
                continue
            key = p['name'].lstrip('@').lower() if p['name'] else (decls[k][0] if k < len(decls) else None)
            if key in out_by_name:
                t, v = out_by_name[key]
                # the name as the call spelled it, else as the declaration did
                returns.append((first_ordinal + k, p['name'] or '@' + getattr(key, 'spelled', key), t, v))
        return status, returns

    # ---- transaction manager --------------------------------------------------------------------

    @staticmethod
    def _b_varbyte_text(r):
        raw = r.take(r.u8())
        if len(raw) % 2:
            raise ProtocolError('transaction name of odd byte length %d' % len(raw))
        return raw.decode('utf-16-le', 'replace')

    def on_tm(self, payload):
        r = Reader(payload)
        headers = self.read_headers(r)
        req = r.u16()
        entry = {'request': req, 'headers': headers}
        e = self.engine
        try:
            if req == 5:
                iso = r.u8()
                name = self._b_varbyte_text(r)
                entry.update(isolation=iso, name=name)
                self.log('tm', **entry)
                self.check_descriptor(headers)
                e.settings['transaction isolation level'] = iso
                e.begin(name)
            elif req in (7, 8):
                name = self._b_varbyte_text(r)
                flags = r.u8()
                entry.update(name=name, flags=flags)
                new_iso = new_name = None
                if flags & 1:
                    new_iso = r.u8()
                    new_name = self._b_varbyte_text(r)
                    entry.update(new_isolation=new_iso, new_name=new_name)
                self.log('tm', **entry)
                self.check_descriptor(headers)
                if req == 7:
                    if e.trancount == 0:
                        raise SqlError(3902, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN "
                                       "TRANSACTION.")
                    e.commit()
                    to_savepoint = False
                else:
                    to_savepoint = bool(name) and name.lower() in e.savepoints
                    e.rollback(name or None)
                if flags & 1 and not to_savepoint:
                    e.begin(new_name)
            elif req == 9:
                name = self._b_varbyte_text(r)
                entry.update(name=name)
                self.log('tm', **entry)
                self.check_descriptor(headers)
                e.save(name)
            else:
                self.log('tm', **entry)
                raise SqlError(8522, 16, 'Transaction manager request %d is not supported by this server.' % req)
        except SqlError as err:
            self.error(err)
            return
        self.response.done(tk.TOK_DONE, 0, 0, 0)

