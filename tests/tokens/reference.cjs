// Reference token ranks for the tokens tests: reads a JSON array of texts and
// prints, as one JSON array, each text's cl100k_base ranks (encoded as
// ordinary text) from the npm package named on the command line.
//
//   node reference.cjs NODE_MODULES_DIR tiktoken|gpt-tokenizer TEXTS.json
"use strict";
const fs = require("fs");
const path = require("path");
const { createRequire } = require("module");

const [modulesDir, encoder, inputPath] = process.argv.slice(2);
const requireFrom = createRequire(path.join(path.resolve(modulesDir), "index.js"));
const texts = JSON.parse(fs.readFileSync(inputPath, "utf8"));

let encode;
if (encoder === "tiktoken") {
  const enc = requireFrom("tiktoken").get_encoding("cl100k_base");
  encode = (text) => Array.from(enc.encode_ordinary(text));
} else if (encoder === "gpt-tokenizer") {
  const gpt = requireFrom("gpt-tokenizer/encoding/cl100k_base");
  encode = (text) => gpt.encode(text, { allowedSpecial: new Set(), disallowedSpecial: new Set() });
} else {
  console.error(`unknown encoder ${encoder}`);
  process.exit(2);
}
process.stdout.write(JSON.stringify(texts.map(encode)));
