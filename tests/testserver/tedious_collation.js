// Runs SQL batches through tedious against the loopback test server and
// prints, as one JSON document, each result's rows and the collation that
// tedious read from each column's metadata (with the code page it decodes by).
// Usage: node tedious_collation.js PORT USER PASSWORD SQL...
'use strict';
const path = require('path');
const { Connection, Request } = require(path.join(__dirname, 'node', 'node_modules', 'tedious'));

const [port, user, password, ...batches] = process.argv.slice(2);
const conn = new Connection({
  server: '127.0.0.1',
  authentication: { type: 'default', options: { userName: user, password } },
  options: { port: Number(port), encrypt: false, database: 'master', connectTimeout: 10000, requestTimeout: 10000 },
});

function run(sql) {
  return new Promise((resolve, reject) => {
    const result = { columns: [], rows: [] };
    const req = new Request(sql, (err) => (err ? reject(err) : resolve(result)));
    req.on('columnMetadata', (cols) => {
      result.columns = cols.map((c) => ({
        name: c.colName,
        collation: c.collation ? {
          bytes: Buffer.from(c.collation.toBuffer()).toString('hex'), lcid: c.collation.lcid,
          flags: c.collation.flags, version: c.collation.version, sortId: c.collation.sortId,
          codepage: c.collation.codepage,
        } : null,
      }));
    });
    req.on('row', (cols) => result.rows.push(cols.map((c) => c.value)));
    conn.execSqlBatch(req);
  });
}

conn.on('connect', async (err) => {
  const out = { results: [] };
  if (err) {
    out.error = err.message;
  } else {
    try {
      for (const sql of batches) out.results.push(await run(sql));
    } catch (e) {
      out.error = e.message;
      out.number = e.number;
    }
  }
  process.stdout.write(JSON.stringify(out));
  conn.close();
  process.exitCode = out.error ? 1 : 0;
});
conn.connect();
