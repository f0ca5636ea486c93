// Encodes texts with the Hugging Face library. Input (a JSON file, first
// argument after the library path): {"definition": path, "texts": [...],
// "padding": {...} | null, "truncation": {...} | null, "add_special_tokens": bool}.
// Prints {"ids": [[...]], "attention_mask": [[...]], "load_ms": n, "encode_ms": n}.
'use strict';
const fs = require('fs');

async function main() {
    const [libraryPath, requestPath] = process.argv.slice(2);
    const request = JSON.parse(fs.readFileSync(requestPath, 'utf8'));
    // Loading the binding itself is not part of reading a definition.
    const { Tokenizer } = require(libraryPath);
    const loadStart = process.hrtime.bigint();
    const tokenizer = Tokenizer.fromFile(request.definition);
    const loadMs = Number(process.hrtime.bigint() - loadStart) / 1e6;
    // The binding spells directions in lower case.
    const lowerDirection = (options) => (options.direction ? { ...options, direction: options.direction.toLowerCase() } : options);
    if (request.padding) tokenizer.setPadding(lowerDirection(request.padding));
    if (request.truncation) tokenizer.setTruncation(request.truncation.maxLength, lowerDirection(request.truncation));
    const ids = [];
    const masks = [];
    const encodeStart = process.hrtime.bigint();
    for (const text of request.texts) {
        const encoding = await tokenizer.encode(text, null, { addSpecialTokens: request.add_special_tokens !== false });
        if (!request.timing_only) {
            ids.push(encoding.getIds());
            masks.push(encoding.getAttentionMask());
        }
    }
    const encodeMs = Number(process.hrtime.bigint() - encodeStart) / 1e6;
    process.stdout.write(JSON.stringify({ ids, attention_mask: masks, load_ms: loadMs, encode_ms: encodeMs }));
}

main().catch((error) => {
    process.stderr.write(String(error && error.stack ? error.stack : error) + '\n');
    process.exit(1);
});
