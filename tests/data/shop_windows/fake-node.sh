#!/bin/sh
# A stand-in for the Node.js runtime of a code root: appends what it was given as one
# JSON line to $FAKE_SHOP_RECORD (through the real Node.js, which writes JSON properly)
# and exits with $FAKE_SHOP_EXIT.
node -e '
  const fs = require("node:fs");
  fs.appendFileSync(process.env.FAKE_SHOP_RECORD, JSON.stringify({
    script: "node", argv: process.argv.slice(1), cwd: process.cwd(),
    codeRoot: process.env.AMBREL_CODE_ROOT ?? null }) + "\n");
' -- "$@"
exit "${FAKE_SHOP_EXIT:-0}"
