// Times a reference tokenizer on a file, in the form kov-probe prints:
//   node tokens_node.cjs NODE_MODULES_DIR tiktoken|gpt-tokenizer FILE
// prints tokens=N bytes=B seconds=S, S covering the count only. The encoder is
// loaded and warmed up on other text first, so S is the steady-state cost.
"use strict";
const fs = require("fs");
const path = require("path");
const { createRequire } = require("module");

const [modulesDir, pkg, file] = process.argv.slice(2);
const requireFrom = createRequire(path.join(path.resolve(modulesDir), "index.js"));
const text = fs.readFileSync(file, "utf8");

let count;
if (pkg === "tiktoken") {
  const enc = requireFrom("tiktoken").get_encoding("cl100k_base");
  count = (t) => enc.encode_ordinary(t).length;
} else if (pkg === "gpt-tokenizer") {
  const gpt = requireFrom("gpt-tokenizer/encoding/cl100k_base");
  // Markers such as "<|endoftext|>" are plain text here, as in kov-probe.
  const plain = { allowedSpecial: new Set(), disallowedSpecial: new Set() };
  count = (t) => gpt.countTokens(t, plain);
} else {
  console.error(`unknown package ${pkg}`);
  process.exit(2);
}

let warm = "";
for (let i = 0; warm.length < 200000; i++) warm += `warm-up line ${i}: the quick brown fox, x_${i * 7} = f(${i});\n`;
count(warm);

const start = process.hrtime.bigint();
const tokens = count(text);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(`tokens=${tokens} bytes=${Buffer.byteLength(text, "utf8")} seconds=${seconds.toFixed(6)}`);
