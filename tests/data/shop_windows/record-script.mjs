// A stand-in for the worker script and the stand-alone shop-window scripts: appends what
// it was given as one JSON line to $FAKE_SHOP_RECORD, waits $FAKE_SHOP_SLEEP_MS, writes
// the bytes of $FAKE_SHOP_STDERR_HEX to standard error and exits with $FAKE_SHOP_EXIT.
import { appendFileSync } from "node:fs";
import { basename } from "node:path";
import { fileURLToPath } from "node:url";

const env = process.env;
appendFileSync(
  env.FAKE_SHOP_RECORD,
  JSON.stringify({
    script: basename(fileURLToPath(import.meta.url)),
    argv: process.argv.slice(2),
    cwd: process.cwd(),
    codeRoot: env.AMBREL_CODE_ROOT ?? null,
  }) + "\n",
);
const sleep = Number(env.FAKE_SHOP_SLEEP_MS ?? 0);
if (sleep > 0) await new Promise((resolve) => setTimeout(resolve, sleep));
if (env.FAKE_SHOP_STDERR_HEX) process.stderr.write(Buffer.from(env.FAKE_SHOP_STDERR_HEX, "hex"));
process.exitCode = Number(env.FAKE_SHOP_EXIT ?? 0);
