// A stand-in worker for the runner's tests, started as the real one is:
//   node worker.mjs worker --task PATH
// What it does is steered by the task document's own "fake" object:
//   note       file: written with {argv, cwd, env: {AMBREL_DATA_ROOT, AMBREL_CODE_ROOT}}
//   stdout     text written to standard output as it is (stdoutHex: raw bytes in hex)
//   stderr     text written to standard error (stderrRepeat: how often; stderrHex: bytes)
//   sleepMs    time to wait before ending (with "tree": after starting the tree)
//   tree       file: start a child and a grandchild that both ignore SIGTERM, the
//              grandchild in a session and process group of its own (on Windows a
//              child and a detached grandchild, both Node.js); their pids and the
//              worker's own go into the file, one a line
//   exit       the exit code (default 0)
//   stamp      file: the monotonic clock in nanoseconds, written just before exiting
import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";

const args = process.argv.slice(2);
// The shop-window verbs (shop-open, shop-close) have nothing to open here.
if (args[0] !== "worker") process.exit(0);
const taskPath = args[args.indexOf("--task") + 1];
const task = JSON.parse(readFileSync(taskPath, "utf8"));
const fake = task.fake ?? {};

if (fake.note) {
  writeFileSync(
    fake.note,
    JSON.stringify({
      argv: process.argv.slice(1),
      cwd: process.cwd(),
      env: { AMBREL_DATA_ROOT: process.env.AMBREL_DATA_ROOT, AMBREL_CODE_ROOT: process.env.AMBREL_CODE_ROOT },
    }),
  );
}

function write(stream, data) {
  return new Promise((resolve) => stream.write(data, resolve));
}

// Windows has no shell to stand in for: Node.js itself is the child, which starts the
// grandchild detached (a process group of its own, no console); both only wait.
function startTreeWithNode(file) {
  // One line each: the scripts travel on command lines.
  const grandchild =
    'require("node:fs").appendFileSync(process.argv[1], process.pid + "\\n"); setInterval(() => {}, 1000);';
  const child =
    `require("node:child_process").spawn(process.execPath, ["-e", ${JSON.stringify(grandchild)}, process.argv[1]], ` +
    '{ detached: true, stdio: ["ignore", "inherit", "inherit"] }); ' +
    'require("node:fs").appendFileSync(process.argv[1], process.pid + "\\n"); setInterval(() => {}, 1000);';
  writeFileSync(file, `${process.pid}\n`);
  spawn(process.execPath, ["-e", child, file], { stdio: ["ignore", "inherit", "inherit"] });
}

function startTree(file) {
  if (process.platform === "win32") return startTreeWithNode(file);
  // The child ignores SIGTERM and starts the grandchild, which also ignores it and
  // leaves for a session (and process group) of its own.
  const script = `
    trap '' TERM
    setsid sh -c 'trap "" TERM; echo $$ >> "$1"; exec sleep 1000' grandchild "$1" </dev/null &
    echo $$ >> "$1"
    exec sleep 1000`;
  writeFileSync(file, `${process.pid}\n`);
  spawn("sh", ["-c", script, "child", file], { stdio: ["ignore", "inherit", "inherit"] });
}

if (fake.tree) startTree(fake.tree);
if (fake.stdoutHex) await write(process.stdout, Buffer.from(fake.stdoutHex, "hex"));
if (fake.stdout) await write(process.stdout, fake.stdout);
if (fake.stderrHex) await write(process.stderr, Buffer.from(fake.stderrHex, "hex"));
if (fake.stderr) await write(process.stderr, fake.stderr.repeat(fake.stderrRepeat ?? 1));
if (fake.sleepMs) await new Promise((resolve) => setTimeout(resolve, fake.sleepMs));
if (fake.stamp) writeFileSync(fake.stamp, String(process.hrtime.bigint()));
process.exit(fake.exit ?? 0);
