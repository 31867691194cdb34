// Cancels a streaming result again and again from tedious: each round starts a
// 100,000-row query, cancels it after a random number of rows (or right away),
// then checks that the connection answers a plain query. Prints one JSON
// document. Usage: node tedious_cancel.js PORT USER PASSWORD ROUNDS SEED
'use strict';
const path = require('path');
const { Connection, Request } = require(path.join(__dirname, 'node', 'node_modules', 'tedious'));

const [port, user, password, rounds, seed] = process.argv.slice(2);
let state = Number(seed) >>> 0 || 1;
function random(n) {            // xorshift32: a repeatable sequence for a given seed
  state ^= state << 13; state >>>= 0; state ^= state >>> 17; state ^= state << 5; state >>>= 0;
  return state % n;
}

const conn = new Connection({
  server: '127.0.0.1',
  authentication: { type: 'default', options: { userName: user, password } },
  options: { port: Number(port), encrypt: false, database: 'master', connectTimeout: 10000, requestTimeout: 30000 },
});

function round(i) {
  return new Promise((resolve) => {
    const stopAt = random(4) === 0 ? 0 : random(3000);
    const pad = 'x'.repeat(1 + random(3000));
    let rows = 0;
    let cancelled = false;
    const req = new Request(`SELECT a.n, b.n, c.n, e.n, f.n, N'${pad}' FROM d a, d b, d c, d e, d f`, (err) => {
      resolve({ round: i, rows, error: err ? err.code || String(err.message) : null });
    });
    req.on('row', () => {
      rows += 1;
      if (!cancelled && rows >= stopAt) { cancelled = true; conn.cancel(); }
    });
    conn.execSqlBatch(req);
    if (stopAt === 0) { cancelled = true; setTimeout(() => conn.cancel(), random(20)); }
  });
}

function check() {
  return new Promise((resolve) => {
    const got = [];
    const req = new Request('SELECT 5', (err) => resolve(err ? String(err.message) : JSON.stringify(got)));
    req.on('row', (cols) => got.push(cols[0].value));
    conn.execSqlBatch(req);
  });
}

async function main() {
  const out = { rounds: 0, cancelled: 0, failures: [] };
  for (let i = 0; i < Number(rounds); i++) {
    const r = await round(i);
    out.rounds += 1;
    if (r.error === 'ECANCEL') out.cancelled += 1;
    else if (r.error !== null) out.failures.push(r);
    const after = await check();
    if (after !== '[5]') out.failures.push({ round: i, after });
  }
  return out;
}

conn.on('connect', (err) => {
  if (err) { console.log(JSON.stringify({ error: String(err.message) })); process.exit(2); }
  main().then((out) => { console.log(JSON.stringify(out)); conn.close(); })
    .catch((e) => { console.log(JSON.stringify({ error: String(e && e.message) })); process.exit(3); });
});
conn.on('error', (e) => { console.log(JSON.stringify({ error: String(e && e.message) })); process.exit(4); });
conn.connect();
