"""Variables, SET, USE, messages, transactions, IF, EXEC and procedure calls (methods of Engine)."""
import contextlib
import re
from decimal import Decimal, ROUND_DOWN, ROUND_HALF_UP

from . import sqltypes as st, languages, variant, tokens as tk
from .sqltypes import to_storage
from .lexer import tokenize, split_statements, kw
from .errors import SqlError
from .sqlcommon import Scope, TableType, _syntax, _name, _object_name, _object_schema, _database_part, _Return, _Abort, \
    SYSTEM_PROCEDURES


# DROP <kind> IF EXISTS: the IF of these is no statement
_DROPPED = ('TABLE', 'VIEW', 'PROC', 'PROCEDURE', 'TYPE', 'INDEX', 'SYNONYM', 'FUNCTION', 'TRIGGER', 'SCHEMA',
            'SEQUENCE', 'DATABASE')


class SessionStatements:
    def do_declare(self, toks, scope):
        for d in self._split_commas(toks[1:]):
            if d[0][0] != 'var':
                raise _syntax(d[0])
            j = 1
            if j < len(d) and kw(d[j], 'AS'):
                j += 1
            t, j = self.declared_type(d, j)
            if isinstance(t, TableType):
                if j < len(d):
                    raise _syntax(d[j])
                scope.vars[d[0][1]] = [t, self.materialize(t, None)]      # an empty table of the type
                continue
            value = None
            if j < len(d) and d[j][1] == '=':
                expr = d[j + 1:] if t.name != 'sql_variant' else variant.held_as_variant(d[j + 1:])
                scope.vars[d[0][1]] = [t, None]
                self._assign(scope, d[0][1], self.eval_exprs([expr], scope)[0], expr)
                continue
            scope.vars[d[0][1]] = [t, value]

    def do_set(self, toks, scope):
        if len(toks) >= 3 and toks[1][0] == 'var':
            var = toks[1][1]
            if var not in scope.vars:
                raise SqlError(137, 15, 'Must declare the scalar variable "@%s".' % var, abort_batch=True)
            op = toks[2][1]
            expr = toks[3:]
            if op in ('+', '-', '*', '/') and len(toks) > 3 and toks[3][1] == '=':
                expr = [toks[1], ('op', op, 0)] + toks[4:]
            elif op != '=':
                raise _syntax(toks[2])
            if getattr(scope.vars[var][0], 'name', None) == 'sql_variant':
                expr = variant.held_as_variant(expr)
            self._assign(scope, var, self.eval_exprs([expr], scope)[0], expr)
            return
        words = [t[1] for t in toks[1:]]
        if len(words) >= 4 and [w.upper() for w in words[:3]] == ['TRANSACTION', 'ISOLATION', 'LEVEL']:
            self.settings['transaction isolation level'] = ' '.join(words[3:]).lower()
            return
        if not words:
            raise _syntax(toks[0])
        key = words[0].lower()
        value = ' '.join(words[1:])
        if key == 'identity_insert' and len(words) >= 3:
            self._set_identity_insert(toks)
            return
        if key == 'language':
            self._set_language(toks, scope)
            return
        self.settings[key] = value
        if key == 'nocount':
            self.nocount = value.upper() == 'ON'
        if key == 'fmtonly':
            self.fmtonly = value.upper() == 'ON'
        self.out.record_set(key, value)

    def _set_identity_insert(self, toks):
        """SET IDENTITY_INSERT [[db.]schema.]table ON|OFF: on for one table of the session at a time."""
        name, i = _object_name(toks, 2)
        if i != len(toks) - 1 or not kw(toks[i], 'ON', 'OFF'):
            raise _syntax(toks[i] if i < len(toks) else toks[-1])
        on = kw(toks[i], 'ON')
        tab = self.table(name, required=False)
        if tab is None:
            raise SqlError(1088, 16, 'Cannot find the object "%s" because it does not exist or you do not have '
                           'permissions.' % name)
        if not any(c.identity for c in tab.columns):
            raise SqlError(8106, 16, "Table '%s' does not have the identity property. Cannot perform SET "
                           "operation." % tab.name)
        current = self.settings.get('identity_insert')
        if on:
            if isinstance(current, str) and current != tab.name.lower():
                raise SqlError(8107, 16, "IDENTITY_INSERT is already ON for table '%s.dbo.%s'. Cannot perform "
                               "SET operation for table '%s'." % (self.database, current, tab.name))
            self.settings['identity_insert'] = tab.name.lower()
        elif current is True or current == tab.name.lower():
            self.settings.pop('identity_insert', None)

    def _set_language(self, toks, scope):
        """SET LANGUAGE name | 'name' | @variable: a language of sys.syslanguages by name or alias."""
        if len(toks) != 3:
            raise _syntax(toks[3] if len(toks) > 3 else toks[-1])
        word = self.eval_exprs([toks[2:]], scope)[0] if toks[2][0] == 'var' else toks[2][1]
        name = languages.lookup(str(word or ''))
        old, self.language = self.language, name
        st.SESSION.english = name == languages.DEFAULT
        self.settings['language'] = name
        self.out.env_language(name, old)
        self.out.info(5703, 'Changed language setting to %s.' % name, 0, 1)
        self.out.record_set('language', name)

    def identity_insert_on(self, tab):
        """IDENTITY_INSERT is on for the table (a bulk load keeping identities sets True)."""
        current = self.settings.get('identity_insert')
        return current is True or (isinstance(current, str) and current == tab.name.lower())

    def do_use(self, toks, scope):
        name = _name(toks[1] if len(toks) > 1 else None)
        self.change_database(name)

    def change_database(self, name):
        if name.lower() not in [d.lower() for d in self.db.databases]:
            raise SqlError(911, 16, "Database '%s' does not exist. Make sure that the name is entered correctly."
                           % name)
        old, self.database = self.database, name
        self.out.env_database(name, old)
        self.out.info(5701, "Changed database context to '%s'." % name, 0, 1)

    def do_print(self, toks, scope):
        expr = toks[1:]
        t = self.expr_type(expr, scope, self.ctx_tables)
        if t is not None and t.name in ('datetime', 'smalldatetime'):
            # PRINT converts to varchar as CAST does: style 0, 'Jan  1 1900 12:00AM'
            line = toks[0][2]
            expr = [('ident', 'CONVERT', line), ('op', '(', line), ('ident', 'varchar', line), ('op', '(', line),
                    ('num', '30', line), ('op', ')', line), ('op', ',', line), ('op', '(', line)] + expr + \
                [('op', ')', line), ('op', ',', line), ('num', '0', line), ('op', ')', line)]
        v = self.eval_exprs([expr], scope)[0]
        v = self.number_to_target(st.SqlType('varchar', 8000), toks[1:], v, scope)
        self.out.info(0, '' if v is None else str(v), 0, 1, line=toks[0][2], proc=scope.proc)

    def do_raiserror(self, toks, scope):
        """RAISERROR (msg | number, severity, state [, arguments]) [WITH LOG | NOWAIT | SETERROR]."""
        body = toks[1:]
        options = set()
        at = next((k for k in range(len(body) - 1, 0, -1) if kw(body[k], 'WITH')), None)
        if at is not None:
            options = {t[1].upper() for t in body[at + 1:] if t[0] == 'ident'}
            if not options or not options <= {'LOG', 'NOWAIT', 'SETERROR'}:
                raise _syntax(body[-1])
            body = body[:at]
        if body and body[0][1] == '(':
            end = self._close_paren(body, 0)
            args = self._split_commas(body[1:end])
        else:
            args = self._split_commas(body)
        if len(args) < 3:
            raise _syntax(toks[0])
        vals = self.eval_exprs(args, scope)
        msg, severity, state = vals[0], int(vals[1]), int(vals[2])
        # a state below 0 is read as 1; one above 255 is refused by an error of its own
        if state < 0:
            state = 1
        elif state > 255:
            raise SqlError(2756, 16, 'Invalid value %d for state. Valid range is from 0 to 255.' % state)
        if severity > 18 and 'LOG' not in options:
            raise SqlError(2754, 16, 'Error severity levels greater than 18 can only be specified by members of '
                           'the sysadmin role, using the WITH LOG option.')
        if isinstance(msg, int):
            number = msg
            msg = ("Error %d, severity %d, state %d was raised, but no message with that error number was found "
                   "in sys.messages. If error is larger than 50000, make sure the user-defined message is added "
                   "using sp_addmessage." % (number, severity, state))
            number = 18054
        else:
            number = 50000
            msg = raiserror_text(str(msg), vals[3:])
        if severity <= 10:
            self.out.info(number, msg, severity, state, line=toks[0][2], proc=scope.proc)
        else:
            e = SqlError(number, min(severity, 25), msg, state=state)
            e.raised = True          # XACT_ABORT leaves the batch and the transaction alone
            if severity >= 20:
                # a fatal error: SQL Server ends the connection (and with it the batch and the transaction)
                e.fatal = True
                e.abort_batch = True
            e.line = toks[0][2]
            e.proc = scope.proc
            raise e

    def do_begin(self, toks, scope):
        self.begin(self._tran_name(toks, scope))

    def _tran_name(self, toks, scope):
        """The name in BEGIN/ROLLBACK TRAN name (a variable holds it), else None."""
        if len(toks) < 3 or not kw(toks[1], 'TRAN', 'TRANSACTION'):
            return None
        if toks[2][0] == 'var':
            return self.eval_exprs([toks[2:3]], scope)[0]
        return toks[2][1]

    def do_commit(self, toks, scope):
        self.commit()

    def do_rollback(self, toks, scope):
        self.rollback(self._tran_name(toks, scope))

    def do_save(self, toks, scope):
        name = self._tran_name(toks, scope)         # SAVE TRAN @v saves under the variable's value
        if name is None:
            raise _syntax(toks[-1])
        self.save(str(name))

    def do_return(self, toks, scope):
        value = self.eval_exprs([toks[1:]], scope)[0] if len(toks) > 1 else 0
        if isinstance(value, str):
            try:
                value = int(value.strip() or 0)
            except ValueError:
                raise SqlError(245, 16, "Conversion failed when converting the varchar value '%s' to data type int."
                               % value, abort_batch=True)
        scope.return_status = int(value or 0)
        raise _Return()

    def do_if(self, toks, scope):
        """IF condition statement-or-block [ELSE statement-or-block]."""
        test, rest = self._if_condition(toks, 0)
        branches = self._if_branches(rest)
        value = self.eval_exprs([test], scope)[0]
        chosen = branches[0] if value else (branches[1] if len(branches) > 1 else [])
        if chosen:
            self.run_statements(split_statements(chosen), scope, nested=True)

    def _if_condition(self, toks, line):
        """Splits 'IF condition statement...' before the first statement keyword outside parentheses: the
        condition as the expression 'CASE WHEN condition THEN 1 ELSE 0 END' (its added tokens on Line) and
        the tokens after it. A missing condition or statement is a syntax error."""
        from .lexer import STARTERS
        depth = 0
        j = 1
        while j < len(toks):
            t = toks[j]
            if t[0] == 'op' and t[1] == '(':
                depth += 1
            elif t[0] == 'op' and t[1] == ')':
                depth -= 1
            elif depth == 0 and t[0] == 'ident' and t[1].upper() in STARTERS:
                break
            j += 1
        cond = toks[1:j]
        if not cond or j >= len(toks):
            raise _syntax(toks[j] if j < len(toks) else None)
        test = ([('ident', 'CASE', line), ('ident', 'WHEN', line)] + cond +
                [('ident', 'THEN', line), ('num', '1', line), ('ident', 'ELSE', line), ('num', '0', line),
                 ('ident', 'END', line)])
        return test, toks[j:]

    def _if_branches(self, toks):
        """Splits 'branch [ELSE branch]'; a BEGIN ... END branch loses its BEGIN and END. An ELSE after
        an IF inside the first branch (not in a block) is that IF's own."""
        depth = case_depth = block = inner = 0
        for j, t in enumerate(toks):
            up = t[1].upper() if t[0] == 'ident' else None
            if t[0] == 'op' and t[1] == '(':
                depth += 1
            elif t[0] == 'op' and t[1] == ')':
                depth -= 1
            elif depth == 0 and up == 'CASE':
                case_depth += 1
            elif depth == 0 and up == 'BEGIN' and not kw(toks[j + 1] if j + 1 < len(toks) else None,
                                                          'TRAN', 'TRANSACTION', 'DISTRIBUTED'):
                block += 1
            elif depth == 0 and up == 'END':
                if case_depth:
                    case_depth -= 1
                else:
                    block -= 1
            elif depth == 0 and up == 'IF' and block == 0 and not (j and kw(toks[j - 1], *_DROPPED)):
                inner += 1
            elif depth == 0 and up == 'ELSE' and not case_depth and block == 0 and inner:
                inner -= 1
            elif depth == 0 and up == 'ELSE' and not case_depth and block == 0:
                return [toks[:j], toks[j + 1:]]
        return [toks]

    def do_waitfor(self, toks, scope):
        if len(toks) < 3 or not kw(toks[1], 'DELAY'):
            raise _syntax(toks[1] if len(toks) > 1 else None)
        v = self.eval_exprs([toks[2:]], scope)[0]
        _, ticks, _ = st.parse_temporal(str(v))
        self.out.sleep(ticks / 1e7)

    def do_exec(self, toks, scope):
        i = 1
        ret_var = None
        if i + 1 < len(toks) and toks[i][0] == 'var' and toks[i + 1][1] == '=':
            ret_var, i = toks[i][1], i + 2
        schema, written = _object_schema(toks, i), i
        name, i = _object_name(toks, i)
        args = []
        for a in self._split_commas(toks[i:]):
            pname = None
            if len(a) > 2 and a[0][0] == 'var' and a[1][1] == '=':
                pname, a = a[0][1], a[2:]
            output = bool(a) and kw(a[-1], 'OUTPUT', 'OUT')
            if output:
                a = a[:-1]
            args.append((pname, a, output))
        if name.lower() == 'sp_executesql':
            if not args:
                raise SqlError(201, 16, "Procedure or function 'sp_executesql' expects parameter '@statement', "
                               "which was not supplied.")
            for (pname, a, _), what in zip(args, ('statement', 'params')):
                t = self.expr_type(a, scope, self.ctx_tables)
                if t is not None and t.name in ('char', 'varchar', 'text'):
                    raise SqlError(214, 16, "Procedure expects parameter '@%s' of type 'ntext/nchar/nvarchar'."
                                   % what)
            stmt = self.eval_exprs([args[0][1]], scope)[0]
            decl = self.eval_exprs([args[1][1]], scope)[0] if len(args) > 1 else None
            rest = args[2:]
            values = [(pname, self._argument_type(a, scope), self.argument_value(a, scope), output)
                      for pname, a, output in rest]
            self.call_failed = False
            database = _database_part(toks, written)
            with self._statements_in_procedure(), self._ended_call(), self.in_database(database):
                status, outs = self.executesql(stmt, decl, values)
            failed = self.call_failed
            decls = self.parse_declarations(decl)
            by_name = {n: v for n, _, v in outs}
            for k, (pname, a, output) in enumerate(rest):
                key = pname if pname else (decls[k][0] if k < len(decls) else None)
                if output and a and a[0][0] == 'var' and key in by_name:
                    self._assign(scope, a[0][1], by_name[key])
            self.out.proc_done(status or 0, [], failed)
            return
        system = getattr(self.out, 'system_procedure', None)
        if name.lower() in SYSTEM_PROCEDURES and system is not None:
            self._exec_system(system, name, args, ret_var, scope)
            return
        proc = self.procedure(name)
        if proc is None or not self.schema_holds(schema, name):
            # the name as written (its parts without their quotes)
            raise SqlError(2812, 16, "Could not find stored procedure '%s'." % ''.join(
                t[1] for t in toks[written:i]))
        values = []
        for pname, a, output in args:
            if len(a) == 1 and kw(a[0], 'DEFAULT'):
                if not pname:
                    from .allowlist import unsupported
                    raise unsupported('DEFAULT as an argument by position')
                continue        # @name = DEFAULT: the parameter keeps its default
            v = self.argument_value(a, scope)
            values.append((pname, self._argument_type(a, scope), v, a[0][1] if output and a[0][0] == 'var' else None,
                           output))
        self.call_failed = False
        with self._statements_in_procedure(), self._ended_call():
            status, outs = self.call_procedure(proc, [(p, t, v, o) for p, t, v, _, o in values])
        failed = self.call_failed
        by_name = {o[0]: o for o in outs}
        # write back OUTPUT arguments that name variables
        for k, (pname, _, _, target, _) in enumerate(values):
            if target is None:
                continue
            pdef = proc.params[k] if pname is None else next((p for p in proc.params if p[0] == pname), None)
            if pdef and pdef[0] in by_name:
                self._assign(scope, target, by_name[pdef[0]][2])
        if ret_var and status is not None:
            self._assign(scope, ret_var, status)       # a call an error ended leaves the variable as it was
        self.out.proc_done(status or 0, [], failed)

    @contextlib.contextmanager
    def _ended_call(self):
        """A call that an error passed up by a call inside it ended still ends with its RETURNSTATUS and
        DONEPROC (with the error bit) before the batch ends."""
        try:
            yield
        except _Abort:
            self.out.proc_done(0, [], True)
            raise

    @contextlib.contextmanager
    def _own_set_options(self):
        """The SET options a procedure or sp_executesql sets are its own: SQL Server restores the caller's
        when the call returns (SET LANGUAGE, which the client learns of by an ENVCHANGE, stays)."""
        settings, nocount, fmtonly = dict(self.settings), self.nocount, self.fmtonly
        try:
            yield
        finally:
            language = self.settings.get('language')
            self.settings, self.nocount, self.fmtonly = settings, nocount, fmtonly
            if language is not None:
                self.settings['language'] = language

    @contextlib.contextmanager
    def in_database(self, name):
        """A database's sp_executesql (db.sys.sp_executesql) runs its statement in that database, which the
        call leaves as it ends, without telling the client of either change (no ENVCHANGE, no 5701)."""
        if name is None:
            yield
            return
        match = [d for d in self.db.databases if d.lower() == name.lower()]
        if not match:
            raise SqlError(911, 16, "Database '%s' does not exist. Make sure that the name is entered correctly."
                           % name)
        database, self.database = self.database, match[0]
        try:
            yield
        finally:
            self.database = database

    @contextlib.contextmanager
    def _own_database(self):
        """A USE inside sp_executesql (sp_prepexec, sp_execute) holds until the call ends: SQL Server then
        returns to the caller's database and tells the client so (an ENVCHANGE, without message 5701)."""
        database = self.database
        try:
            yield
        finally:
            if self.database != database:
                old, self.database = self.database, database
                self.out.env_database(database, old)

    @contextlib.contextmanager
    def _statements_in_procedure(self):
        """The statements of a procedure an EXEC in a batch runs (sp_executesql's too) end with DONEINPROC,
        as SQL Server ends them (MS-TDS 2.2.7.7: DONEINPROC is the completion of a statement within a stored
        procedure), not with the DONE of the batch's own statements."""
        saved = getattr(self.out, 'done_token', None)
        if saved is not None:
            self.out.done_token = tk.TOK_DONEINPROC
        try:
            yield
        finally:
            if saved is not None:
                self.out.done_token = saved

    @staticmethod
    def _argument_type(toks, scope):
        """The type of an EXEC argument that is a variable (None for another)."""
        if len(toks) == 1 and toks[0][0] == 'var' and toks[0][1] in scope.vars:
            return scope.vars[toks[0][1]][0]
        return None

    def argument_value(self, toks, scope):
        """The value of an EXEC argument; a table variable passes its rows."""
        if len(toks) == 1 and toks[0][0] == 'var' and isinstance(scope.vars.get(toks[0][1], [None])[0], TableType):
            t, temp = scope.vars[toks[0][1]]
            return {'table_variable': temp, 'type': t.name}
        return self.eval_exprs([toks], scope)[0]

    def _exec_system(self, system, name, args, ret_var, scope):
        """EXEC of one of the server's own procedures (the cursor, prepare and
        catalog procedures) in a batch: arguments are passed as an RPC passes
        them, outputs go to the variables named."""
        params = []
        for pname, a, output in args:
            if not a:
                raise _syntax(None)
            value = self.eval_exprs([a], scope)[0]
            t = self.expr_type(a, scope, [])
            params.append({'name': '@' + pname if pname else '', 'status': 1 if output else 0,
                           'type': t if t is not None else st.infer_type([value]), 'value': value,
                           'output': output})
        status, returns = system(name.lower(), params, name)
        for ordinal, _, t, value in returns:
            a = args[ordinal][1] if ordinal < len(args) else None
            if a and a[0][0] == 'var' and args[ordinal][2]:
                self._assign(scope, a[0][1], value)
        if ret_var:
            self._assign(scope, ret_var, status)
        self.out.proc_done(status, [])

    # ---- procedures and sp_executesql ---------------------------------------------------

    def parse_declarations(self, text):
        """'@a int, @b nvarchar(10) OUTPUT' -> [(name, SqlType, output)]."""
        out = []
        if not text:
            return out
        for d in self._split_commas(tokenize(text)):
            if d[0][0] != 'var':
                raise SqlError(8178, 16, "The parameterized query expects a parameter declaration.",
                               abort_batch=True)
            t, j = self.declared_type(d, 1)
            output = any(kw(x, 'OUTPUT', 'OUT') for x in d[j:])
            if getattr(t, 'is_table', False) and not any(kw(x, 'READONLY') for x in d[j:]):
                raise SqlError(352, 15, 'The table-valued parameter "@%s" must be declared with the READONLY '
                               'option.' % d[0][1], abort_batch=True)
            out.append((d[0][1], t, output))
        return out

    def executesql(self, stmt, decl_text, args, proc_name=''):
        """args: [(name or None, SqlType or None, storage value)] bound by name or position.

        Returns (status, [(name, SqlType, value) of each OUTPUT declaration]); status None when an error ended
        the statements (see _call_ended)."""
        decls = self.parse_declarations(decl_text)
        scope = Scope(proc_name)
        for name, t, _ in decls:
            scope.vars[name] = [t, None]
        mark = len(self.temp_tables)
        temps = self.local_temp_names()
        before = self.trancount
        try:
            with self._own_set_options(), self._own_database():
                bound = self._bind(scope, decls, args, 'sp_executesql')
                for name, t, _ in decls:
                    if name not in bound and not isinstance(t, TableType):
                        raise SqlError(8178, 16, "The parameterized query '(%s)%s' expects the parameter '@%s', "
                                       "which was not supplied." % (decl_text, stmt or '', name))
                self.execute_batch('' if stmt is None else str(stmt), scope)
        finally:
            self.drop_temp_tables(mark)
            self.drop_local_temps_since(temps)
        if scope.batch_ended:
            return self._call_ended(scope)
        # a procedure's 266 inside is that call's; sp_executesql (and sp_prepexec and sp_execute, which run
        # through here) is a procedure call of its own, so SQL Server tells a count it changed the same way,
        # at line 0 and without a procedure's name, and the caller goes on
        self.call_failed = self.trancount != before
        if self.call_failed:
            self._tell_trancount_changed(before, '')
        outs = [(n, t, scope.vars[n][1]) for n, t, o in decls if o]
        return 0, outs

    def _bind(self, scope, decls, args, where):
        """Binds arguments to the parameters in scope; returns the names given a value.

        decls: [(name, SqlType, declared OUTPUT)]; args: [(name or None, SqlType or None, value[, OUTPUT asked])],
        a value DEFAULT_ARGUMENT leaving the parameter its default."""
        pos, bound, named, defaulted = 0, set(), False, set()
        for number, arg in enumerate(args, 1):
            name, arg_type, v = arg[:3]
            if name:
                key = name.lstrip('@').lower()
                if key not in scope.vars:
                    raise SqlError(8145, 16, "@%s is not a parameter for procedure %s." % (key, where))
                if key in bound:
                    raise SqlError(8143, 16, "Parameter '@%s' was supplied multiple times." % key)
                named = True
            else:
                if named:
                    raise SqlError(119, 15, "Must pass parameter number %d and subsequent parameters as '@name = "
                                   "value'. After the form '@name = value' has been used, all subsequent parameters "
                                   "must be passed in the form '@name = value'." % number)
                if pos >= len(decls):
                    raise SqlError(8144, 16, "Procedure or function %s has too many arguments specified." % where)
                key = decls[pos][0]
                pos += 1
            bound.add(key)
            if len(arg) > 3 and arg[3] and not next((d[2] for d in decls if d[0] == key), True):
                raise SqlError(8162, 16, 'The formal parameter "@%s" was not declared as an OUTPUT parameter, but '
                               'the actual parameter passed in requested output.' % key)
            if v is DEFAULT_ARGUMENT:
                defaulted.add(key)      # the parameter keeps its default (a required one stays missing)
                continue
            t = scope.vars[key][0]
            if t.name in st.INT_RANGES and getattr(arg_type, 'name', None) in _EXACT_NUMERIC and v is not None:
                # as an assignment converts: decimal and numeric truncate, money rounds
                v = int(Decimal(str(v)).to_integral_value(_EXACT_NUMERIC[arg_type.name]))
            if isinstance(t, TableType):
                scope.vars[key][1] = self.materialize(t, v)
            elif isinstance(v, dict) and ('rows' in v or 'table_variable' in v):
                raise SqlError(206, 16, 'Operand type clash: table type %s is incompatible with %s'
                               % (v.get('type'), t.sql()))
            else:
                try:
                    scope.vars[key][1] = to_storage(t, v)
                except SqlError as e:
                    if e.number != 245:
                        raise
                    # an argument that does not convert to its parameter's type
                    raise SqlError(8114, 16, 'Error converting data type %s to %s.'
                                   % (getattr(arg_type, 'name', None) or 'varchar', t.name))
        # a table-valued parameter that was not passed is an empty table
        for key, (t, v) in scope.vars.items():
            if isinstance(t, TableType) and v is None:
                scope.vars[key][1] = self.materialize(t, None)
        return bound - defaulted

    def _call_ended(self, scope):
        """A procedure or sp_executesql call that an error ended (reported where it happened). One that SQL
        Server passes up (conversion, nesting, XACT_ABORT) ends every caller up to the request's batch;
        another (a missing table or column met at run time, a dynamic batch that does not compile) ends the
        call alone: the caller goes on with @@ERROR set to it, the call has no return value and no OUTPUT
        values, and its DONEPROC carries the error bit. Returns (None, []) for the latter."""
        if scope.passed_up:
            raise _Abort(True, scope.ending_error)
        self.call_failed = True
        self.call_error = scope.ending_error
        return None, []

    def _tell_trancount_changed(self, before, proc_name):
        """Error 266 (state 2, line 0) for a call that ran to its end with another @@TRANCOUNT than it began
        with; proc_name: the procedure's, '' for sp_executesql's (SQL Server names none)."""
        e = SqlError(266, 16, 'Transaction count after EXECUTE indicates a mismatching number of BEGIN and '
                     'COMMIT statements. Previous count = %d, current count = %d.' % (before, self.trancount),
                     state=2)
        e.proc, e.line = proc_name, 0
        self.error_number = e.number
        self.out.error(e, done=False)

    # procedures called from procedures: SQL Server runs 32 levels at most
    NESTING_LIMIT = 32

    def call_procedure(self, proc, args):
        if getattr(self, 'nesting', 0) >= self.NESTING_LIMIT:
            raise SqlError(217, 16, 'Maximum stored procedure, function, trigger, or view nesting level exceeded '
                           '(limit %d).' % self.NESTING_LIMIT, abort_batch=True)
        self.nesting = getattr(self, 'nesting', 0) + 1
        try:
            return self._call_procedure(proc, args)
        finally:
            self.nesting -= 1

    def _call_procedure(self, proc, args):
        scope = Scope(proc.name)
        for name, t, output, default in proc.params:
            scope.vars[name] = [t, to_storage(t, default) if default is not None else None]
        mark = len(self.temp_tables)
        temps = self.local_temp_names()
        try:
            try:
                bound = self._bind(scope, [p[:3] for p in proc.params], args, proc.name)
                missing = [name for name in getattr(proc, 'required', ()) if name not in bound]
                if missing:
                    raise SqlError(201, 16, "Procedure or function '%s' expects parameter '@%s', which was not "
                                   "supplied." % (proc.name, proc.spelled.get(missing[0], missing[0])), state=4)
            except SqlError as e:
                # an argument the procedure refuses: SQL Server names the procedure, at its line 0, and the
                # procedure does not run
                e.proc, e.line, e.not_run = proc.name, 0, True
                raise
            body = [tuple(t) for t in proc.body]
            before = self.trancount
            with self._own_set_options():
                ran = self.run_statements(split_statements(body), scope)
            if not ran:
                # the procedure did not come to its end, so no 266 is told
                return self._call_ended(scope)
            self.call_failed = self.trancount != before      # the call's DONEPROC then carries the error bit
            if self.trancount != before:
                # the procedure ran to its end: SQL Server names it, at line 0, and it still returns its status
                # (RETURNSTATUS, DONEPROC) and OUTPUT values; the batch goes on
                self._tell_trancount_changed(before, proc.name)
        finally:
            self.drop_temp_tables(mark)
            self.drop_local_temps_since(temps)
        outs = [(p[0], p[1], scope.vars[p[0]][1]) for p in proc.params if p[2]]
        return scope.return_status or 0, outs


# an argument that leaves its parameter the procedure's default (an RPC parameter flagged fDefaultValue)
DEFAULT_ARGUMENT = object()

# how an exact numeric argument of these types becomes an integer parameter's value
_EXACT_NUMERIC = {'decimal': ROUND_DOWN, 'numeric': ROUND_DOWN, 'money': ROUND_HALF_UP, 'smallmoney': ROUND_HALF_UP}


# a RAISERROR placeholder: % [flags] [width | *] [.precision | .*] [size] type
_PLACEHOLDER = re.compile(r'%([-+ 0#]*)(\*|\d+)?(?:\.(\*|\d*))?(?:I64|l|h)?([dsiuxXo%])')


def raiserror_text(fmt, args):
    """RAISERROR's message with its placeholders filled as printf fills them (width, precision, flags); a
    placeholder without its argument reads (null)."""
    args = list(args)

    def take():
        return args.pop(0) if args else None

    def fill(m):
        flags, width, precision, kind = m.groups()
        if kind == '%':
            return '%'
        width = take() if width == '*' else width
        precision = take() if precision == '*' else precision
        value = take()
        if value is None:
            return '(null)'
        conversion = '%' + flags.replace('#', '' if kind in 'di' else '#') + (str(int(width)) if width else '')
        if precision is not None and precision != '':
            conversion += '.' + str(int(precision))
        if kind == 's':
            return (conversion + 's') % str(value)
        try:
            number = int(value)
        except (TypeError, ValueError):
            return str(value)
        if kind in 'uxXo' and number < 0:
            number += 1 << (64 if m.group(0)[-4:-1] == 'I64' else 32)
        text = (conversion + ('d' if kind in 'diu' else kind)) % number
        return text.replace('0o', '0', 1) if kind == 'o' else text
    return _PLACEHOLDER.sub(fill, fmt)
