// Reads the event-stream benchmark's stream (one event holding a 64 MiB base64 image, in 16 KiB
// pieces) the way the npm MCP SDK's client reads an answer: bytes decoded as UTF-8, events cut by
// eventsource-parser, the data parsed as JSON and checked as a JSON-RPC message. Prints the
// milliseconds per stream. Uses the peer tests' packages: run `npm ci` in tests/peers first.
// Run by hand: node sdk_sse_bench.mjs
const peers = new URL("../../tests/peers/node_modules/", import.meta.url);
const { EventSourceParserStream } = await import(new URL("eventsource-parser/dist/stream.js", peers));
const { JSONRPCMessageSchema } = await import(new URL("@modelcontextprotocol/sdk/dist/esm/types.js", peers));

const head = '{"id":2,"jsonrpc":"2.0","result":{"content":[{"type":"image","mimeType":"image/png","data":"';
const event = Buffer.concat([Buffer.from(`data: ${head}`), Buffer.alloc(64 << 20, "A"), Buffer.from('"}]}}\n\n')]);
const piece = 16 * 1024;

function pieces() {
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      if (at >= event.length) return controller.close();
      controller.enqueue(new Uint8Array(event.buffer, event.byteOffset + at, Math.min(piece, event.length - at)));
      at += piece;
    },
  });
}

async function readAnswer() {
  const reader = pieces().pipeThrough(new TextDecoderStream()).pipeThrough(new EventSourceParserStream()).getReader();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) throw new Error("no answer in the stream");
    const message = JSONRPCMessageSchema.parse(JSON.parse(value.data));
    if (message.id === 2) {
      await reader.cancel();
      return message;
    }
  }
}

await readAnswer();  // warm-up for the JIT
const runs = 5;
const start = process.hrtime.bigint();
for (let i = 0; i < runs; i += 1) await readAnswer();
console.log((Number(process.hrtime.bigint() - start) / runs / 1e6).toFixed(1));
