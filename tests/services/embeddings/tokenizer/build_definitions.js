// Builds small tokenizer definitions with the Hugging Face library itself
// (trained on a fixed text, then adjusted through its own API) and saves them
// as tokenizer.json files into the folder given as the first argument.
'use strict';
const fs = require('fs');
const path = require('path');

const [libraryPath, outDir] = process.argv.slice(2);
const T = require(libraryPath);

const trainingText = [
    'The quick brown fox jumps over the lazy dog. The dog sleeps; the fox runs!',
    'Hello world, hello again: this is a small training text for tokenizers.',
    'Caf\u00e9 cr\u00e8me br\u00fbl\u00e9e, na\u00efve fa\u00e7ade, se\u00f1or, \u00fcber, \u00c5ngstr\u00f6m.',
    '\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3068\u4e2d\u6587\u6587\u672c\u3002 \ud55c\uad6d\uc5b4 \ud14d\uc2a4\ud2b8.',
    'Numbers 12345 and 3.14159, dates 2024-05-01, code x = f(y) + 42;',
    'Emoji \ud83d\ude00 \ud83d\udc4d\ud83c\udffd and symbols \u00a9 \u2122 \u20ac 100 \u2192 200.',
    'tokenization tokenizer tokenized tokens token retokenize untokenizable',
    'internationalization internationally international nationalization',
].join('\n');
const trainingFile = path.join(outDir, 'training.txt');
fs.mkdirSync(outDir, { recursive: true });
fs.writeFileSync(trainingFile, (trainingText + '\n').repeat(20));

function trained(model, setup) {
    const tokenizer = new T.Tokenizer(model);
    setup(tokenizer);
    tokenizer.train([trainingFile]);
    return JSON.parse(saveText(tokenizer));
}

function saveText(tokenizer) {
    const file = path.join(outDir, '.scratch.json');
    tokenizer.save(file);
    const text = fs.readFileSync(file, 'utf8');
    fs.unlinkSync(file);
    return text;
}

function withVocabEntries(definition, tokens) {
    const vocab = definition.model.vocab;
    let next = Math.max(-1, ...Object.values(vocab)) + 1;
    for (const token of tokens) if (!(token in vocab)) vocab[token] = next++;
    return definition;
}

function byteTokens() {
    const tokens = [];
    for (let b = 0; b < 256; ++b) tokens.push('<0x' + b.toString(16).toUpperCase().padStart(2, '0') + '>');
    return tokens;
}

// Loads an edited definition back into the library and saves what it makes of it.
function save(name, definition, adjust) {
    const tokenizer = T.Tokenizer.fromString(JSON.stringify(definition));
    if (adjust) adjust(tokenizer);
    tokenizer.save(path.join(outDir, name + '.json'), true);
}

function id(definition, token) {
    return definition.model.vocab[token];
}

// WordPiece in the BERT style.
{
    const base = trained(T.WordPiece.empty(), (t) => {
        t.setNormalizer(T.bertNormalizer());
        t.setPreTokenizer(T.bertPreTokenizer());
    });
    withVocabEntries(base, ['[UNK]', '[CLS]', '[SEP]', '[PAD]', '[MASK]']);
    save('wordpiece', base, (t) => {
        t.addSpecialTokens(['[UNK]', '[CLS]', '[SEP]', '[PAD]', '[MASK]']);
        t.addAddedTokens([
            new T.AddedToken('<mark>', false, { leftStrip: true, rightStrip: true }),
            new T.AddedToken('fox', false, { singleWord: true }),
        ]);
        t.setPostProcessor(T.bertProcessing(['[SEP]', id(base, '[SEP]')], ['[CLS]', id(base, '[CLS]')]));
    });
}

// Byte-level BPE in the GPT-2/RoBERTa style.
{
    const base = trained(T.BPE.empty(), (t) => {
        t.setNormalizer(T.nfcNormalizer());
        t.setPreTokenizer(T.byteLevelPreTokenizer(true, true));
    });
    withVocabEntries(base, T.byteLevelAlphabet());
    withVocabEntries(base, ['<s>', '</s>', '<pad>', '<mask>']);
    save('bytelevel_bpe', base, (t) => {
        t.addSpecialTokens(['<s>', '</s>', '<pad>']);
        t.addAddedTokens([new T.AddedToken('<mask>', true, { leftStrip: true, normalized: false })]);
        t.setPostProcessor(T.robertaProcessing(['</s>', id(base, '</s>')], ['<s>', id(base, '<s>')]));
    });
}

// Unigram in the SentencePiece style, with and without byte fallback.
{
    const base = trained(T.Unigram.empty(), (t) => {
        t.setNormalizer(T.nfkcNormalizer());
        t.setPreTokenizer(T.metaspacePreTokenizer());
    });
    const minimum = Math.min(...base.model.vocab.map((entry) => entry[1]));
    base.model.vocab.unshift(['<unk>', 0.0], ['<s>', 0.0], ['</s>', 0.0]);
    base.model.unk_id = 0;
    const template = (t) => {
        t.addSpecialTokens(['<unk>', '<s>', '</s>']);
        t.setPostProcessor(T.templateProcessing('<s> $A </s>', '<s> $A </s> </s> $B </s>', [['<s>', 1], ['</s>', 2]]));
    };
    save('unigram', base, template);
    const fallback = JSON.parse(JSON.stringify(base));
    for (const token of byteTokens()) fallback.model.vocab.push([token, minimum - 1]);
    fallback.model.byte_fallback = true;
    fallback.pre_tokenizer = { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'first', split: true };
    save('unigram_byte_fallback', fallback, template);
    const unsplit = JSON.parse(JSON.stringify(base));
    unsplit.pre_tokenizer = { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'never', split: false };
    save('unigram_metaspace_unsplit', unsplit, template);
}

// WordLevel on lower-cased whitespace-separated words.
{
    const base = trained(T.WordLevel.empty(), (t) => {
        t.setNormalizer(T.lowercase());
        t.setPreTokenizer(T.whitespacePreTokenizer());
    });
    withVocabEntries(base, ['<unk>']);
    save('wordlevel', base);
}

// A small character BPE with its own merges, for the BPE options.
function characterBpe(prefix, suffix, merges) {
    const words = trainingText.toLowerCase().split(/[\s.,;:!?()=+\-]+/u).filter((w) => w.length > 0);
    const counts = new Map();
    for (const w of words) counts.set(w, (counts.get(w) || 0) + 1);
    let corpus = [...counts].map(([w, n]) => {
        const chars = [...w];
        return { symbols: chars.map((c, i) => (i > 0 ? prefix : '') + c + (i === chars.length - 1 ? suffix : '')), n };
    });
    const vocab = { '<unk>': 0 };
    const add = (token) => { if (!(token in vocab)) vocab[token] = Object.keys(vocab).length; };
    for (const { symbols } of corpus) symbols.forEach(add);
    const mergeList = [];
    for (let round = 0; round < merges; ++round) {
        const pairs = new Map();
        for (const { symbols, n } of corpus) {
            for (let i = 0; i + 1 < symbols.length; ++i) {
                const key = symbols[i] + '\u0000' + symbols[i + 1];
                pairs.set(key, (pairs.get(key) || 0) + n);
            }
        }
        let best = null;
        for (const [key, n] of pairs) if (!best || n > best[1] || (n === best[1] && key < best[0])) best = [key, n];
        if (!best) break;
        const [a, b] = best[0].split('\u0000');
        const merged = a + b.slice(prefix.length);
        mergeList.push([a, b]);
        add(merged);
        corpus = corpus.map(({ symbols, n }) => {
            const out = [];
            for (let i = 0; i < symbols.length; ++i) {
                if (i + 1 < symbols.length && symbols[i] === a && symbols[i + 1] === b) { out.push(merged); ++i; } else out.push(symbols[i]);
            }
            return { symbols: out, n };
        });
    }
    return { vocab, merges: mergeList };
}

{
    const { vocab, merges } = characterBpe('##', '</w>', 120);
    const model = T.BPE.init(vocab, merges, { unkToken: '<unk>', continuingSubwordPrefix: '##', endOfWordSuffix: '</w>', fuseUnk: false });
    const t = new T.Tokenizer(model);
    t.setNormalizer(T.sequenceNormalizer([T.nfkdNormalizer(), T.stripAccentsNormalizer(), T.lowercase()]));
    t.setPreTokenizer(T.sequencePreTokenizer([T.whitespaceSplitPreTokenizer(), T.punctuationPreTokenizer(), T.digitsPreTokenizer(true)]));
    t.save(path.join(outDir, 'bpe_subword.json'), true);
}

{
    const { vocab, merges } = characterBpe('', '', 150);
    const plain = JSON.parse(saveText(new T.Tokenizer(T.BPE.init(vocab, merges, { unkToken: '<unk>', fuseUnk: true }))));
    plain.normalizer = {
        type: 'Sequence',
        normalizers: [
            { type: 'Strip', strip_left: true, strip_right: true },
            { type: 'Replace', pattern: { Regex: '\\s+' }, content: ' ' },
            { type: 'Replace', pattern: { String: ' ' }, content: '\u2581' },
            { type: 'Prepend', prepend: '\u2581' },
            { type: 'NFKC' },
        ],
    };
    plain.pre_tokenizer = { type: 'Split', pattern: { String: '\u2581' }, behavior: 'MergedWithNext', invert: false };
    plain.model.ignore_merges = true;
    save('bpe_fuse_unk', plain);

    const fallback = JSON.parse(JSON.stringify(plain));
    withVocabEntries(fallback, byteTokens());
    fallback.model.byte_fallback = true;
    fallback.model.ignore_merges = false;
    fallback.normalizer = { type: 'NFD' };
    fallback.pre_tokenizer = { type: 'Whitespace' };
    save('bpe_byte_fallback', fallback);

    const behaviors = [
        ['Removed', false], ['Isolated', false], ['MergedWithPrevious', false],
        ['MergedWithNext', false], ['Contiguous', false], ['Removed', true], ['Isolated', true],
    ];
    for (const [behavior, invert] of behaviors) {
        const variant = JSON.parse(JSON.stringify(fallback));
        variant.normalizer = { type: 'Lowercase' };
        variant.pre_tokenizer = {
            type: 'Sequence',
            pretokenizers: [
                { type: 'Split', pattern: { Regex: "\\s+|[0-9]+|(?:'s|'t)\\b" }, behavior, invert },
                { type: 'Digits', individual_digits: false },
            ],
        };
        save('split_' + behavior + (invert ? '_inverted' : ''), variant);
    }
}
// Variants of saved definitions, each read back and saved by the library.
function variant(from, name, change) {
    const definition = JSON.parse(fs.readFileSync(path.join(outDir, from + '.json'), 'utf8'));
    change(definition);
    save(name, definition);
}

variant('bytelevel_bpe', 'bytelevel_bpe_sequence_post', (d) => {
    d.pre_tokenizer = { type: 'ByteLevel', add_prefix_space: false, trim_offsets: true, use_regex: true };
    d.post_processor = {
        type: 'Sequence',
        processors: [
            { type: 'ByteLevel', add_prefix_space: true, trim_offsets: false, use_regex: true },
            {
                type: 'TemplateProcessing',
                single: [{ SpecialToken: { id: '<s>', type_id: 0 } }, { Sequence: { id: 'A', type_id: 0 } }],
                pair: [{ SpecialToken: { id: '<s>', type_id: 0 } }, { Sequence: { id: 'A', type_id: 0 } },
                    { SpecialToken: { id: '<s>', type_id: 1 } }, { Sequence: { id: 'B', type_id: 1 } }],
                special_tokens: { '<s>': { id: '<s>', ids: [d.model.vocab['<s>']], tokens: ['<s>'] } },
            },
        ],
    };
});
variant('bytelevel_bpe', 'bytelevel_bpe_no_regex', (d) => {
    d.pre_tokenizer = { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: false };
});
variant('wordpiece', 'wordpiece_cased', (d) => {
    d.normalizer = { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: false, strip_accents: false, lowercase: false };
});
variant('wordpiece', 'wordpiece_stripped_accents', (d) => {
    d.normalizer = { type: 'BertNormalizer', clean_text: false, handle_chinese_chars: true, strip_accents: true, lowercase: false };
});
variant('bpe_subword', 'bpe_subword_punctuation_merged', (d) => {
    d.pre_tokenizer = {
        type: 'Sequence',
        pretokenizers: [
            { type: 'WhitespaceSplit' },
            { type: 'Punctuation', behavior: 'MergedWithPrevious' },
            { type: 'Digits', individual_digits: false },
        ],
    };
});

fs.unlinkSync(trainingFile);
