// Prints what the process layer handed over: the arguments after the script, the working
// directory and the environment variables named in ECHO_NAMES (comma-separated).
const names = (process.env.ECHO_NAMES ?? "").split(",").filter(Boolean);
const env = Object.fromEntries(names.map((n) => [n, process.env[n] ?? null]));
process.stdout.write(JSON.stringify({ argv: process.argv.slice(2), cwd: process.cwd(), env }));
