// Runs SQL batches through tedious against the loopback test server and prints,
// for each batch, the tokens' events in the order tedious raised them, as one
// JSON document on stdout.
// Usage: node tedious_batches.js PORT USER PASSWORD < batches.json (an array of texts)
'use strict';
const fs = require('fs');
const path = require('path');
const { Connection, Request } = require(path.join(__dirname, 'node', 'node_modules', 'tedious'));

const [port, user, password] = process.argv.slice(2);
const batches = JSON.parse(fs.readFileSync(0, 'utf8'));
const conn = new Connection({
  server: '127.0.0.1',
  authentication: { type: 'default', options: { userName: user, password } },
  options: { port: Number(port), encrypt: false, database: 'master', connectTimeout: 10000, requestTimeout: 10000 },
});

// [kind, ...] per event: ['done', rowCount or null], ['doneInProc', rowCount or null], ['doneProc', status],
// ['info', number, text], ['error', number, text], ['row', values...], ['end', error number or null]
function runBatch(sql) {
  return new Promise((resolve) => {
    const events = [];
    const count = (n) => (n === undefined ? null : n);
    const onInfo = (m) => events.push(['info', m.number, m.message]);
    const onError = (m) => events.push(['error', m.number, m.message]);
    conn.on('infoMessage', onInfo);
    conn.on('errorMessage', onError);
    const req = new Request(sql, (err) => {
      conn.removeListener('infoMessage', onInfo);
      conn.removeListener('errorMessage', onError);
      events.push(['end', err ? (err.number === undefined ? String(err.message) : err.number) : null]);
      resolve(events);
    });
    req.on('row', (cols) => events.push(['row'].concat(cols.map((c) => c.value))));
    req.on('done', (n) => events.push(['done', count(n)]));
    req.on('doneInProc', (n) => events.push(['doneInProc', count(n)]));
    req.on('doneProc', (n, more, status) => events.push(['doneProc', status === undefined ? null : status]));
    conn.execSqlBatch(req);
  });
}

conn.on('connect', async (err) => {
  if (err) { console.log(JSON.stringify({ error: String(err.message) })); process.exit(2); }
  const out = [];
  for (const sql of batches) out.push(await runBatch(sql));
  console.log(JSON.stringify(out));
  conn.close();
});
conn.connect();
