// Table-valued parameters and bulk load through tedious against the loopback
// test server; prints what it got as one JSON document on stdout.
// Usage: node tedious_tvp_bulk.js PORT USER PASSWORD
'use strict';
const path = require('path');
const { Connection, Request, TYPES } = require(path.join(__dirname, 'node', 'node_modules', 'tedious'));

const [port, user, password] = process.argv.slice(2);
const conn = new Connection({
  server: '127.0.0.1',
  authentication: { type: 'default', options: { userName: user, password } },
  options: {
    port: Number(port), encrypt: false, database: 'master', useUTC: true, connectTimeout: 10000,
    requestTimeout: 10000, rowCollectionOnRequestCompletion: true,
  },
});

function convert(v) {
  if (v instanceof Date) return v.toISOString();
  return v === undefined ? null : v;
}

function run(req, kind) {
  return new Promise((resolve, reject) => {
    const rows = [];
    const result = { rows, returnStatus: null };
    req.callback = (err) => (err ? reject(err) : resolve(result));
    req.on('row', (cols) => rows.push(cols.map((c) => convert(c.value))));
    req.on('doneProc', (rowCount, more, returnStatus) => { if (returnStatus !== undefined) result.returnStatus = returnStatus; });
    conn[kind](req);
  });
}

function exec(sql, params, kind) {
  const req = new Request(sql, () => {});
  for (const [name, type, value] of params || []) req.addParameter(name, TYPES[type], value);
  return run(req, kind || (params ? 'execSql' : 'execSqlBatch'));
}

function items(rows) {
  return {
    name: 'Items', schema: 'dbo',
    columns: [{ name: 'id', type: TYPES.Int }, { name: 'name', type: TYPES.NVarChar, length: 50 },
      { name: 'price', type: TYPES.Decimal, precision: 10, scale: 2 }],
    rows,
  };
}

function bulk(table, options, columns, rows) {
  return new Promise((resolve) => {
    const load = conn.newBulkLoad(table, options, (err, rowCount) => resolve(err ? { error: err.message, number: err.number } : { rowCount }));
    for (const [name, type, opts] of columns) load.addColumn(name, TYPES[type], opts);
    conn.execBulkLoad(load, rows);
  });
}

const out = {};
async function main() {
  const tvpRows = [[1, 'one', 1.5], [2, null, null], [3, 'dr\u00e9i', -3.25]];
  out.tvpQuery = await exec('SELECT t.id, t.name, t.price FROM @t AS t ORDER BY t.id DESC', [['t', 'TVP', items(tvpRows)]]);
  const proc = new Request('keep_items', () => {});
  proc.addParameter('items', TYPES.TVP, items(tvpRows));
  proc.addParameter('skip', TYPES.Int, 2);
  out.tvpProc = await run(proc, 'callProcedure');
  out.kept = await exec('SELECT id, name, price FROM items_kept ORDER BY id');
  out.bulk = await bulk('bulk_target', { keepNulls: false, checkConstraints: true, fireTriggers: true, lockTable: true },
    [['code', 'Int', { nullable: false }], ['label', 'NVarChar', { length: 40, nullable: true }],
      ['note', 'VarChar', { length: 20, nullable: true }], ['at', 'DateTime2', { nullable: true, scale: 3 }]],
    [[1, 'first', null, new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 123))], [2, null, 'n2', null],
      { code: 3, label: 'dritt\u00e9', note: 'n3', at: null }]);
  out.keepNulls = await bulk('bulk_target', { keepNulls: true },
    [['code', 'Int', { nullable: false }], ['note', 'VarChar', { length: 20, nullable: true }]], [[4, null]]);
  out.badBulk = await bulk('bulk_target', {}, [['code', 'Int', { nullable: true }]], [[null]]);
  out.missingTable = await bulk('no_such_table', {}, [['code', 'Int', { nullable: true }]], [[1]]);
  out.after = await exec('SELECT id, code, label, note, at FROM bulk_target ORDER BY code');
}

conn.on('connect', (err) => {
  if (err) { console.log(JSON.stringify({ error: String(err && err.message) })); process.exit(2); }
  main().then(() => {
    console.log(JSON.stringify(out));
    conn.close();
  }).catch((e) => {
    console.log(JSON.stringify({ error: String(e && e.message), partial: out }));
    conn.close();
    process.exitCode = 3;
  });
});
conn.connect();
