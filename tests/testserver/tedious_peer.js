// Drives tedious against the loopback test server and prints what it decoded
// as one JSON document on stdout. Usage: node tedious_peer.js PORT USER PASSWORD ENCRYPT(0|1)
'use strict';
const path = require('path');
const { Connection, Request, TYPES } = require(path.join(__dirname, 'node', 'node_modules', 'tedious'));

const [port, user, password, encrypt] = process.argv.slice(2);

function convert(v) {
  if (v === null || v === undefined) return null;
  if (Buffer.isBuffer(v)) return { hex: v.toString('hex') };
  if (v instanceof Date) return { date: v.toISOString(), ns: v.nanosecondsDelta === undefined ? null : v.nanosecondsDelta };
  if (typeof v === 'bigint') return v.toString();
  return v;
}

const conn = new Connection({
  server: '127.0.0.1',
  authentication: { type: 'default', options: { userName: user, password } },
  options: {
    port: Number(port), encrypt: encrypt === '1', trustServerCertificate: true, database: 'master',
    useUTC: true, connectTimeout: 10000, requestTimeout: 10000, rowCollectionOnRequestCompletion: true,
  },
});

const out = { steps: [] };
function step(name, fn) { return () => new Promise((resolve, reject) => fn(resolve, reject)).then((r) => { out.steps.push({ name, result: r }); }); }

function exec(sql, params) {
  return new Promise((resolve, reject) => {
    const rows = [];
    const req = new Request(sql, (err, rowCount) => (err ? reject(err) : resolve({ rows, rowCount })));
    req.on('row', (cols) => rows.push(cols.map((c) => convert(c.value))));
    req.on('columnMetadata', (cols) => {
      out.lastColumns = cols.map ? cols.map((c) => c.colName) : Object.keys(cols);
      out.lastTypes = cols.map ? cols.map((c) => c.type.name) : [];
    });
    for (const [name, type, value, opts] of params || []) req.addParameter(name, TYPES[type], value, opts);
    if (params) conn.execSql(req); else conn.execSqlBatch(req);
  });
}

function callProc(name, inputs, outputs) {
  return new Promise((resolve, reject) => {
    const result = { outputs: {}, returnStatus: null, rows: [] };
    const req = new Request(name, (err) => (err ? reject(err) : resolve(result)));
    req.on('returnValue', (pname, value) => { result.outputs[pname] = convert(value); });
    req.on('doneProc', (rowCount, more, returnStatus) => { if (returnStatus !== undefined) result.returnStatus = returnStatus; });
    req.on('row', (cols) => result.rows.push(cols.map((c) => convert(c.value))));
    for (const [n, t, v] of inputs) req.addParameter(n, TYPES[t], v);
    for (const [n, t] of outputs) req.addOutputParameter(n, TYPES[t]);
    conn.callProcedure(req);
  });
}

function tx(method, ...args) {
  return new Promise((resolve, reject) => conn[method]((err) => (err ? reject(err) : resolve(true)), ...args));
}

async function main() {
  out.allTypes = await exec('SELECT * FROM peer_types ORDER BY id');
  out.param = await exec('SELECT id, i, nvc FROM peer_types WHERE id = @id AND nvc = @s',
    [['id', 'Int', 1], ['s', 'NVarChar', 'gr\u00fc\u00dfe \u20ac']]);
  out.typedParams = await exec('INSERT INTO peer_params VALUES (@a, @b, @c, @d, @e, @f)', [
    ['a', 'Int', 7], ['b', 'NVarChar', 'tedious'], ['c', 'Decimal', 12.5, { precision: 10, scale: 2 }], ['d', 'VarBinary', Buffer.from([1, 2, 3])],
    ['e', 'Bit', true], ['f', 'Float', 2.25]]);
  out.proc = await callProc('peer_double', [['a', 'Int', 21]], [['b', 'Int']]);
  // a parameter comes back with its own type; errors of ANSI_WARNINGS ON (tedious sets it)
  out.paramTypes = await exec('SELECT @a AS a, @b AS b, @c AS c, @d AS d, @e AS e, @f AS f', [
    ['a', 'Decimal', 12.5, { precision: 10, scale: 2 }], ['b', 'Money', 1.25], ['c', 'Date', new Date(Date.UTC(2024, 1, 29))],
    ['d', 'DateTime2', new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 123))], ['e', 'UniqueIdentifier', '6F9619FF-8B86-D011-B42D-00C04FC964FF'],
    ['f', 'Bit', true]]);
  out.paramTypes.types = out.lastTypes;
  out.errors = [];
  for (const sql of ["INSERT INTO peer_params (b) VALUES (N'123456789012345678901')", 'SELECT 1 / 0', 'SELECT 2147483647 + 1']) {
    out.errors.push(await exec(sql).then(() => null, (e) => e.number));
  }
  await tx('beginTransaction', 'tx1');
  await exec("INSERT INTO peer_tx VALUES (1)");
  await tx('commitTransaction');
  await tx('beginTransaction', 'tx2');
  await exec("INSERT INTO peer_tx VALUES (2)");
  await tx('saveTransaction', 'sp1');
  await exec("INSERT INTO peer_tx VALUES (3)");
  await tx('rollbackTransaction', 'sp1');
  await tx('rollbackTransaction');
  out.tx = await exec('SELECT a FROM peer_tx ORDER BY a');
  // cancel a running request: tedious sends an attention and waits for its DONE
  out.cancel = await new Promise((resolve) => {
    const req = new Request("WAITFOR DELAY '00:00:10'", (err) => resolve(err ? err.code : null));
    conn.execSqlBatch(req);
    setTimeout(() => conn.cancel(), 200);
  });
  out.afterCancel = await exec('SELECT 5');
}

conn.on('connect', (err) => {
  if (err) { console.log(JSON.stringify({ error: String(err && err.message) })); process.exit(2); }
  main().then(() => {
    console.log(JSON.stringify(out, (k, v) => (typeof v === 'bigint' ? v.toString() : v)));
    conn.close();
  }).catch((e) => {
    console.log(JSON.stringify({ error: String(e && e.message), partial: out }));
    conn.close();
    process.exitCode = 3;
  });
});
conn.connect();
