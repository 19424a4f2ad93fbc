// Shared set-up: temp dirs with plan fixtures, a server on a free port, and
// bounded waits. Every child is stopped through its own handle.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const BIN = process.env.PELVANE_BINARY;
if (!BIN) throw new Error('PELVANE_BINARY is not set');

export function tempDir(files = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelvane-peer-'));
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
  }
  return dir;
}

export const DEPLOY_YAML = `name: deploy
inputs:
  env:
    required: true
    default: dev
    description: target env
steps:
  - id: greet
    run: echo deploying \${{inputs.env}}
  - id: wipe
    run: touch wiped
    destructive: true
`;

export const SIMPLE_YAML = `name: simple
description: Writes a file
steps:
  - id: w
    action: file.write
    with:
      path: c.txt
      content: hi
`;

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms); }),
  ]);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts `pelvane mcp --transport sse` and waits for its listening line; a
// lost race for the port is retried once.
export async function startSse(cwd, extraArgs = []) {
  for (let attempt = 0; attempt < 2; attempt++) {
    const port = await freePort();
    const child = spawn(BIN, ['mcp', '--transport', 'sse', '--port', String(port), ...extraArgs],
      { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    const server = { child, port, stderr: '' };
    const ready = new Promise((resolve) => {
      child.stderr.on('data', (d) => {
        server.stderr += d;
        if (server.stderr.includes(`[Pelvane] SSE server listening on 127.0.0.1:${port}\n`)) {
          // The line is logged before binding: wait until the port answers.
          waitForHealth(port).then(() => resolve(true), () => resolve(false));
        }
      });
      child.on('exit', () => resolve(false));
    });
    if (await withTimeout(ready, 10000, 'server start').catch(() => false)) return server;
    child.kill();
  }
  throw new Error('SSE server did not start');
}

export async function waitForHealth(port) {
  for (let i = 0; i < 100; i++) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/health`);
      if (res.ok) return await res.json();
    } catch { /* not yet listening */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('no health answer');
}

export async function stopServer(server) {
  if (!server || server.child.exitCode !== null) return;
  const exited = new Promise((r) => server.child.once('exit', r));
  server.child.kill();
  await withTimeout(exited, 5000, 'server exit').catch(() => server.child.kill('SIGKILL'));
}

export function textOf(result) {
  assert(result.content.length === 1 && result.content[0].type === 'text', 'one text element');
  return result.content[0].text;
}

function assert(cond, msg) { if (!cond) throw new Error(msg); }

export const BUILTIN_NAMES = ['plan.validate', 'plan.explain', 'plan.dry_run', 'plan.run', 'plan.schema'];
