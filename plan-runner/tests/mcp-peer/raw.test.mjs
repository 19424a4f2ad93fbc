// Plain HTTP against the SSE transport: the guard, the fixed error bodies.
// node:http is used because fetch drops a Host header.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { startSse, stopServer, tempDir, withTimeout } from './harness.mjs';

let dir, server;

before(async () => {
  dir = tempDir({});
  server = await startSse(dir);
});

after(async () => {
  await stopServer(server);
  fs.rmSync(dir, { recursive: true, force: true });
});

function request({ method = 'GET', path = '/health', headers = {}, body } = {}) {
  return withTimeout(new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: server.port, method, path, headers, agent: false }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => {
        data += d;
        // An accepted stream never ends on its own: stop at the first event.
        if (path === '/sse' && data.includes('\n\n')) { res.destroy(); resolve({ status: res.statusCode, headers: res.headers, body: data }); }
      });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  }), 10000, `${method} ${path}`);
}

test('Host and Origin must name this server', async () => {
  const own = `127.0.0.1:${server.port}`;
  const refused = [
    { Host: `evil.example:${server.port}` },
    { Host: `127.0.0.1:${server.port + 1}` },
    { Host: own, Origin: 'http://evil.example' },
    { Host: own, Origin: `https://127.0.0.1:${server.port}` },
  ];
  for (const headers of refused) {
    for (const path of ['/health', '/sse', '/message']) {
      const res = await request({ method: path === '/message' ? 'POST' : 'GET', path, headers, body: path === '/message' ? '{}' : undefined });
      assert.equal(res.status, 403, `${path} ${JSON.stringify(headers)}`);
      assert.equal(res.body, 'Forbidden\n');
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
    }
  }
  const allowed = await request({ headers: { Host: `LOCALHOST:${server.port}`, Origin: `http://localhost:${server.port}` } });
  assert.equal(allowed.status, 200);
  assert.equal(allowed.body, '{"connectedAgents":0,"status":"ok"}\n');

  // The endpoint echoes the Host that was sent.
  const stream = await request({ path: '/sse', headers: { Host: `localhost:${server.port}` } });
  assert.equal(stream.status, 200);
  assert.match(stream.body, new RegExp(`^event: endpoint\ndata: http://localhost:${server.port}/message\\?sessionId=client-\\d+\n\n$`));
  assert.equal(stream.headers['content-type'], 'text/event-stream');
});

test('fixed answers of the message endpoint', async () => {
  for (const method of ['GET', 'PUT', 'DELETE', 'PATCH', 'OPTIONS']) {
    const res = await request({ method, path: '/message' });
    assert.equal(res.status, 405, method);
    assert.equal(res.body, 'Method not allowed\n');
  }
  const bad = await request({ method: 'POST', path: '/message', headers: { 'content-type': 'application/json' }, body: '{"id":' });
  assert.equal(bad.status, 400);
  assert.equal(bad.headers['content-type'], 'application/json');
  assert.equal(bad.body, '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}\n');

  const ok = await request({ method: 'POST', path: '/message?sessionId=nobody', body: '{"jsonrpc":"2.0","id":"x","method":"initialize"}' });
  assert.equal(ok.status, 200);
  assert.equal(ok.body, '{"jsonrpc":"2.0","id":"x","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"pelvane","version":"0.2.0"}}}');

  const missing = await request({ path: '/nowhere' });
  assert.equal(missing.status, 404);
});
