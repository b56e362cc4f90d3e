// A generator server for the peer tests: the MCP SDK's own McpServer behind its Streamable HTTP
// transport, stateful (session ids), on loopback. It answers at /json with JSON bodies and at
// /sse with event streams, requires the header X-Api-Key, and serves plain files under /files/.
// /echo answers 500 with the key it was sent, as a careless service would.
import http from "node:http";
import { randomUUID } from "node:crypto";
import { z } from "zod";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { rgbPng } from "./png.mjs";

// A real RGB PNG of the given size, its pixels drawn from `seed`.
export function makePng(width, height, seed = 1) {
  return rgbPng(width, height, (x, y, c) => (x * 3 + c) * seed + y * 7);
}

// A minimal glTF binary: the header and one JSON chunk.
export function makeGlb() {
  let json = Buffer.from(JSON.stringify({ asset: { version: "2.0", generator: "peer test" }, scenes: [{ nodes: [] }] }));
  const padded = Buffer.concat([json, Buffer.alloc((4 - (json.length % 4)) % 4, 0x20)]);
  const header = Buffer.alloc(12);
  header.write("glTF", 0, "latin1");
  header.writeUInt32LE(2, 4);
  header.writeUInt32LE(12 + 8 + padded.length, 8);
  const chunkHeader = Buffer.alloc(8);
  chunkHeader.writeUInt32LE(padded.length, 0);
  chunkHeader.write("JSON", 4, "latin1");
  return Buffer.concat([header, chunkHeader, padded]);
}

function buildServer(state) {
  const server = new McpServer({ name: "fake-generator", version: "1.0.0" }, { capabilities: { logging: {} } });
  const prompt = { prompt: z.string().describe("what to draw"), size: z.number().optional() };
  server.registerTool("paint", { description: "Paints a picture", inputSchema: prompt }, async (args) => {
    state.calls.push({ tool: "paint", args });
    return { content: [{ type: "text", text: "here it is" }, { type: "image", data: makePng(8, 6, args.prompt.length).toString("base64"), mimeType: "image/png" }] };
  });
  server.registerTool("sculpt", { description: "Makes a model", inputSchema: prompt }, async (args) => {
    state.calls.push({ tool: "sculpt", args });
    return { content: [{ type: "resource", resource: { uri: "mem://model.glb", mimeType: "model/gltf-binary", blob: makeGlb().toString("base64") } }] };
  });
  server.registerTool("refuse", { inputSchema: prompt }, async () => ({ isError: true, content: [{ type: "text", text: "no credits left" }] }));
  server.registerTool("chatty", { inputSchema: prompt }, async (args, extra) => {
    await extra.sendNotification({ method: "notifications/message", params: { level: "info", data: "working on it" } });
    return { content: [{ type: "image", data: makePng(4, 4, 9).toString("base64"), mimeType: "image/png" }] };
  });
  server.registerTool("link", { inputSchema: prompt }, async () => ({
    content: [{ type: "text", text: `Your picture: ${state.base}/files/picture.png` }],
  }));
  server.registerTool("elsewhere", { inputSchema: prompt }, async () => ({
    content: [{ type: "text", text: `Your picture: ${state.otherBase}/files/picture.png` }],
  }));
  server.registerTool("slow", { inputSchema: prompt }, async () => {
    await new Promise((resolve) => setTimeout(resolve, 8000));
    return { content: [{ type: "image", data: makePng(2, 2).toString("base64") }] };
  });
  return server;
}

// Resolves with { base, state, close }; `state.calls` lists the tool calls received.
export async function startFakeGenerator(apiKey) {
  const state = { calls: [], base: "", otherBase: "" };
  const sessions = new Map();
  const picture = makePng(5, 5, 3);
  const listener = async (request, response) => {
    const url = new URL(request.url, "http://x");
    if (url.pathname === "/files/picture.png") {
      response.writeHead(200, { "content-type": "image/png" });
      response.end(picture);
      return;
    }
    if (url.pathname === "/echo") {
      response.writeHead(500, { "content-type": "text/plain" });
      response.end(`bad key ${request.headers["x-api-key"]}`);
      return;
    }
    const json = url.pathname === "/json";
    if (!json && url.pathname !== "/sse") {
      response.writeHead(404).end();
      return;
    }
    if (request.headers["x-api-key"] !== apiKey) {
      response.writeHead(401, { "content-type": "application/json" });
      response.end('{"error":"bad key"}');
      return;
    }
    let body = "";
    for await (const piece of request) body += piece;
    const message = body ? JSON.parse(body) : undefined;
    const sessionId = request.headers["mcp-session-id"];
    let transport = sessionId ? sessions.get(sessionId) : undefined;
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: json,
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      await buildServer(state).connect(transport);
    }
    await transport.handleRequest(request, response, message);
  };
  const server = http.createServer((request, response) => {
    listener(request, response).catch((error) => {
      if (!response.headersSent) response.writeHead(500);
      response.end(String(error));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  state.base = `http://127.0.0.1:${server.address().port}`;
  // Another loopback origin serving the same file: not the generator's own.
  const other = http.createServer((request, response) => {
    response.writeHead(200, { "content-type": "image/png" });
    response.end(picture);
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  state.otherBase = `http://127.0.0.1:${other.address().port}`;
  return {
    base: state.base,
    state,
    close: async () => {
      for (const s of [server, other]) {
        s.closeAllConnections();
        await new Promise((resolve) => s.close(resolve));
      }
    },
  };
}
