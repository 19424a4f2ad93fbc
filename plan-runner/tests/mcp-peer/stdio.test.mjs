import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { BIN, BUILTIN_NAMES, DEPLOY_YAML, SIMPLE_YAML, tempDir, textOf, withTimeout } from './harness.mjs';

let dir, client, transport;
const errors = [];

async function connect(args, cwd, errs) {
  const t = new StdioClientTransport({ command: BIN, args, cwd, env: { PATH: process.env.PATH, PEER_VAR: 'from-peer' }, stderr: 'pipe' });
  const c = new Client({ name: 'peer-test', version: '1.0.0' });
  c.onerror = (e) => errs.push(e);
  await withTimeout(c.connect(t), 10000, 'connect');
  return { c, t };
}

before(async () => {
  dir = tempDir({
    'plans/a.yaml': DEPLOY_YAML,
    'plans/b.yml': 'name: skipped\nsteps:\n  - id: s\n    run: echo\n',
    'simple.yaml': SIMPLE_YAML,
    'env.yaml': 'name: env\nsteps:\n  - id: e\n    action: env.get\n    with:\n      name: PEER_VAR\n',
  });
  ({ c: client, t: transport } = await connect(['mcp', '--plans', 'plans'], dir, errors));
});

after(async () => {
  await client?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('lists the built-ins, then one tool per .yaml plan', async () => {
  const { tools } = await withTimeout(client.listTools(), 10000, 'listTools');
  assert.deepEqual(tools.map((t) => t.name), [...BUILTIN_NAMES, 'deploy']);
  assert.deepEqual(tools[3].inputSchema, {
    type: 'object',
    properties: { approve: { type: 'boolean' }, file: { type: 'string' }, inputs: { type: 'object' } },
    required: ['file'],
  });
  assert.deepEqual(tools[4].inputSchema, { type: 'object', properties: {} });
  assert.equal(tools[5].description, 'Execute the deploy plan');
  assert.deepEqual(tools[5].inputSchema, {
    type: 'object',
    properties: { env: { type: 'string', default: 'dev', description: 'target env' } },
    required: ['env'],
  });
});

test('without --plans only the built-ins are listed', async () => {
  const errs = [];
  const { c } = await connect(['mcp'], dir, errs);
  try {
    const { tools } = await withTimeout(c.listTools(), 10000, 'listTools');
    assert.deepEqual(tools.map((t) => t.name), BUILTIN_NAMES);
    assert.deepEqual(errs.map((e) => e.name), ['ZodError']);
  } finally {
    await c.close();
  }
});

test('each built-in tool answers with one text', async () => {
  const call = async (name, args) => textOf(await withTimeout(client.callTool({ name, arguments: args }), 20000, name));

  assert.equal(await call('plan.validate', { file: 'simple.yaml' }), 'Plan is valid.');
  assert.match(await call('plan.validate', { file: 'missing.yaml' }), /^reading plan file: /);

  const explained = JSON.parse(await call('plan.explain', { file: 'simple.yaml' }));
  assert.equal(explained.steps[0].status, 'explain');
  assert.equal(explained.steps[0].dry_run_info, `Would write 2 bytes to ${path.join(dir, 'c.txt')}`);

  const dry = JSON.parse(await call('plan.dry_run', { file: path.join(dir, 'plans/a.yaml'), inputs: { env: 'qa' } }));
  assert.deepEqual(dry.steps.map((s) => s.status), ['dry-run', 'blocked']);

  const ran = JSON.parse(await call('plan.run', { file: 'plans/a.yaml', approve: true }));
  assert.equal(ran.success, true);
  assert.equal(ran.steps[0].stdout_ref, 'deploying dev\n');
  assert.ok(fs.existsSync(path.join(dir, 'wiped')));
  fs.rmSync(path.join(dir, 'wiped'));

  const env = JSON.parse(await call('plan.run', { file: 'env.yaml' }));
  assert.equal(env.success, true, JSON.stringify(env));

  const schema = await call('plan.schema', {});
  assert.equal(Buffer.byteLength(schema), 665);
  assert.ok(schema.startsWith('Plan YAML Schema:\n'));
});

test('a plan tool is never approved, even when asked to', async () => {
  const doc = JSON.parse(textOf(await withTimeout(
    client.callTool({ name: 'deploy', arguments: { env: 'prod', approve: true } }), 20000, 'deploy')));
  assert.equal(doc.success, false);
  assert.equal(doc.steps[0].stdout_ref, 'deploying prod\n');
  assert.equal(doc.steps[1].status, 'blocked');
  assert.equal(doc.errors[0].type, 'SIDE_EFFECT_BLOCKED');
  assert.ok(!fs.existsSync(path.join(dir, 'wiped')));
});

test('an unknown tool is a JSON-RPC error', async () => {
  await assert.rejects(client.callTool({ name: 'nope', arguments: {} }), (e) => {
    assert.ok(e instanceof McpError);
    assert.equal(e.code, -32602);
    assert.equal(e.message, 'MCP error -32602: Unknown tool: nope');
    return true;
  });
});

test('only the answer to the initialized notification upset the client', async () => {
  // stdout held nothing but protocol messages, and stderr stayed empty.
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  await client.ping();
  assert.equal(stderr, '');
  // The SDK's schema refuses {"id":null,"result":{}}; that is the only complaint.
  assert.deepEqual(errors.map((e) => e.name), ['ZodError'], errors.map(String).join('\n'));
});
