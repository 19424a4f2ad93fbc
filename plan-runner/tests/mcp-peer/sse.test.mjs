import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { BUILTIN_NAMES, DEPLOY_YAML, SIMPLE_YAML, startSse, stopServer, tempDir, textOf, waitForHealth, withTimeout } from './harness.mjs';

let dir, server;

before(async () => {
  dir = tempDir({ 'plans/a.yaml': DEPLOY_YAML, 'simple.yaml': SIMPLE_YAML });
  server = await startSse(dir, ['--plans', 'plans']);
});

after(async () => {
  await stopServer(server);
  fs.rmSync(dir, { recursive: true, force: true });
});

async function connect(errs) {
  const transport = new SSEClientTransport(new URL(`http://127.0.0.1:${server.port}/sse`));
  const client = new Client({ name: 'peer-test', version: '1.0.0' });
  client.onerror = (e) => errs.push(e);
  await withTimeout(client.connect(transport), 10000, 'connect');
  return { client, transport };
}

async function health() {
  const res = await fetch(`http://127.0.0.1:${server.port}/health`);
  assert.equal(res.headers.get('content-type'), 'application/json');
  return res.text();
}

const sessionOf = (transport) => new URL(transport._endpoint).searchParams.get('sessionId');

test('two agents at once, each with its own stream', async () => {
  const errsA = [], errsB = [];
  const a = await connect(errsA);
  const b = await connect(errsB);
  try {
    const ids = [sessionOf(a.transport), sessionOf(b.transport)];
    assert.match(ids[0], /^client-\d+$/);
    assert.notEqual(ids[0], ids[1]);
    assert.equal(await health(), '{"connectedAgents":2,"status":"ok"}\n');

    const [listA, listB] = await Promise.all([a.client.listTools(), b.client.listTools()]);
    assert.deepEqual(listA.tools.map((t) => t.name), [...BUILTIN_NAMES, 'deploy']);
    assert.deepEqual(listB.tools, listA.tools);

    const [valid, run] = await Promise.all([
      a.client.callTool({ name: 'plan.validate', arguments: { file: 'simple.yaml' } }),
      b.client.callTool({ name: 'deploy', arguments: { env: 'sse' } }),
    ]);
    assert.equal(textOf(valid), 'Plan is valid.');
    const doc = JSON.parse(textOf(run));
    assert.equal(doc.steps[0].stdout_ref, 'deploying sse\n');
    assert.equal(doc.steps[1].status, 'blocked');

    await assert.rejects(a.client.callTool({ name: 'nope' }), /Unknown tool: nope/);
  } finally {
    await a.client.close();
    await b.client.close();
  }
  // Only the id:null answer to the initialized notification, and the abort
  // of the stream on close.
  for (const errs of [errsA, errsB]) {
    assert.equal(errs.filter((e) => e.name === 'ZodError').length, 1, errs.map(String).join('\n'));
    assert.deepEqual(errs.filter((e) => e.name !== 'ZodError' && e.name !== 'AbortError' && !/AbortError/.test(String(e))), []);
  }
});

test('after a disconnect the next agent gets the next number', async () => {
  // Closed streams are noticed within about half a second.
  for (let i = 0; i < 50 && (await health()) !== '{"connectedAgents":0,"status":"ok"}\n'; i++)
    await new Promise((r) => setTimeout(r, 100));
  assert.equal(await health(), '{"connectedAgents":0,"status":"ok"}\n');

  const first = await connect([]);
  const n = Number(sessionOf(first.transport).slice('client-'.length));
  await first.client.close();
  const second = await connect([]);
  try {
    assert.equal(sessionOf(second.transport), `client-${n + 1}`);
    assert.equal((await second.client.callTool({ name: 'plan.schema', arguments: {} })).content[0].text.length, 665);
  } finally {
    await second.client.close();
  }
  assert.match(server.stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[Pelvane\] SSE client connected: client-1$/m);
  assert.match(server.stderr, /\[Pelvane\] SSE client disconnected: client-1\n/);
});
