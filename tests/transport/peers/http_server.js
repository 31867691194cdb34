// HTTP/1.1 test server on 127.0.0.1 (Node.js http) for the HTTP client
// tests: the same routes and log as http_server.py.
'use strict';
const http = require('http');
const fs = require('fs');

const log = process.argv[2];
let retried = false;

const server = http.createServer((req, res) => {
  fs.appendFileSync(log, req.socket.remotePort + ' ' + req.method + ' ' + req.url + '\n');
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const send = (status, text, headers) => {
      const b = Buffer.isBuffer(text) ? text : Buffer.from(text);
      res.writeHead(status, Object.assign({ 'Content-Length': b.length }, headers || {}));
      res.end(b);
    };
    const raw = (bytes) => {
      req.socket.end(bytes);
    };
    const p = req.url;
    if (req.method === 'POST' && p === '/echo') return send(200, body);
    if (req.method === 'PUT' && p === '/upload') return send(200, body);
    if (p === '/hello') return send(200, 'hello world');
    if (p === '/trailer') {
      res.writeHead(200, { 'Transfer-Encoding': 'chunked', Trailer: 'X-Checksum' });
      res.write('chunked');
      res.write(' body!');
      res.addTrailers({ 'X-Checksum': '13' });
      return res.end();
    }
    if (p === '/dir/redirect') return send(302, '', { Location: 'hello?from=redirect' });
    if (p.startsWith('/dir/hello')) return send(200, 'redirected');
    if (p === '/retry') {
      if (!retried) {
        retried = true;
        return send(503, 'busy', { 'Retry-After': '1' });
      }
      return send(200, 'recovered');
    }
    if (p === '/missing') return send(404, 'no such thing');
    if (p === '/hostile/header')
      return raw('HTTP/1.1 200 OK\r\nX-Huge: ' + 'h'.repeat(100000) + '\r\nContent-Length: 0\r\n\r\n');
    if (p === '/hostile/chunk')
      return raw('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabcde\r\n0\r\n\r\n');
    if (p === '/hostile/long') return raw('HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789');
    return send(404, 'unknown route');
  });
});
server.keepAliveTimeout = 30000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write('PORT ' + server.address().port + '\n');
});
